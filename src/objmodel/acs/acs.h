// Access control. For now only its part in Dbi_uncache: the remembered
// status code of the last component version, filled in with the checks.
#pragma once

// Empties the status-code cache.
void Acs_clear_status_cache();
