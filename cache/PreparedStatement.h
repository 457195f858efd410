// The one owner of a prepared statement: it is finalized when its handle goes.
#pragma once

#include <memory>
#include <sqlite3.h>

namespace lw {

struct CStatementFinalizer
{
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

using CPreparedStatement = std::unique_ptr<sqlite3_stmt, CStatementFinalizer>;

} // namespace lw
