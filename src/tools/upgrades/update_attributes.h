// The attribute repair of the schema update program: each component
// version's owner from its 'resolver' attribute, and its modify time raised
// to that of its newest attribute.
#pragma once

// 1 on success, 0 after the error pair. Each raised version is its own
// transaction, so a re-run finishes an interrupted repair.
int update_attributes();
