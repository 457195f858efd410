#include "tests/support/SqlProbe.h"

#include <gtest/gtest.h>

namespace lw::test {

CPreparedStatement PrepareSql(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
    return CPreparedStatement(statement);
}

std::string QueryValue(sqlite3* db, const std::string& sql)
{
    const CPreparedStatement statement = PrepareSql(db, sql);
    std::string value;
    if (sqlite3_step(statement.get()) == SQLITE_ROW && sqlite3_column_type(statement.get(), 0) != SQLITE_NULL)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    return value;
}

void ExecSql(sqlite3* db, const std::string& sql)
{
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

} // namespace lw::test
