// Placeholder of the compile driver: installs nothing, so the object
// model keeps its default method loader.
#include "pel/engine/amac/amac.h"

int amac_install() { return 1; }
