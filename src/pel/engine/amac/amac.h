// The compile driver for method attributes. Placeholder until the driver
// lands: the engine's start-up installs it with amac_install().
#pragma once

// Installs the driver as the object model's method loader. 1 on success.
int amac_install();
