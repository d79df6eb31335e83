#pragma once
// Running one statement on a leased connection: prepared once per
// connection and text, sent, and its results read within the query
// deadline; a statement past it is cancelled on the server and its
// connection given up. Server errors carry their SQLSTATE and a kind. A
// detail of db/pool.h.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/duration.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/param.h"
#include "db/rows.h"

namespace db::detail {

// Waits for the statement in flight, on the caller's executor and within
// the deadline; a statement past its deadline is cancelled and its
// connection given up.
// `justSent`: the statement was sent right now, so its answer cannot have
// arrived yet and the first read is skipped.
boost::asio::awaitable<core::Result<Rows>> finishWithin(Conn& c, core::Duration timeout, bool justSent = false);

// Runs `sql` with `params` on the connection within `timeout`.
boost::asio::awaitable<core::Result<Rows>> execute(Conn& c, std::string_view sql, std::span<const Param> params,
                                                   core::Duration timeout);

}  // namespace db::detail
