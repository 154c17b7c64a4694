// The binding-site manager. For now only its part in Dbi_uncache: the
// remembered type methods, filled in with the binding-site operations.
#pragma once

// Forgets the binding-site type whose methods were last looked up.
void Bsm_uncache_type_methods();
