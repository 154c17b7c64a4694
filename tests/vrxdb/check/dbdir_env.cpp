// The database directory tests' environment, compiled into this program as
// well: one fixture for every test that needs a database directory.
#include "vrxdb/dbdir/dbdir_fixture.cpp"  // NOLINT(bugprone-suspicious-include)
