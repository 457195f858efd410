// A second look at a cache file through SQLite itself, as another program would take it: what
// the tests check the product's writes with.
#pragma once

#include "cache/PreparedStatement.h"

#include <sqlite3.h>
#include <string>

namespace lw::test {

// A statement for `db`; one that does not compile fails the test (and is null).
CPreparedStatement PrepareSql(sqlite3* db, const std::string& sql);
// The first column of the first row as text; empty for no row or NULL. A statement that does
// not compile fails the test.
std::string QueryValue(sqlite3* db, const std::string& sql);
// Runs statements whose result is not wanted; a failure fails the test.
void ExecSql(sqlite3* db, const std::string& sql);

} // namespace lw::test
