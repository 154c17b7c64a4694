// The builder of one acceleration-key slot from the attribute values, as
// the object store keys them: the value cut to 255 bytes, an empty or null
// value under the null key, and values longer than the 64-byte strval read
// back from their textval.
#pragma once

// Builds slot k (compver.acc_key_k and the acckeys rows) for attribute
// `name`; 1 on success, 0 after the error pair. Work begins at whatever
// nesting level of the utility layer it finds; a failure cancels it.
int dbu_create_acc_keys(const char* name, int k);
