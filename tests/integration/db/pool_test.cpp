// The pool's behaviour against a real server: errors, transactions, lost
// connections, deadlines, sharing between threads, and the holder.

#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/postgres.h"
#include "support/database.h"

namespace {

namespace asio = boost::asio;
using testsupport::Await;

class PoolTest : public testsupport::DbTest {};

TEST_F(PoolTest, ExecCountsRowsAndErrorsKeepServerText) {
  auto t = Table("id int PRIMARY KEY, name text");
  auto ins = Await(pool->Exec("INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  ASSERT_TRUE(ins.has_value()) << ins.error().text;
  EXPECT_EQ(*ins, 3);
  EXPECT_EQ(Await(pool->Exec("UPDATE " + t + " SET name = $1 WHERE id >= $2", "z", 2)), 2);

  auto dup = Await(pool->Exec("INSERT INTO " + t + " VALUES ($1, 'again')", 1));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text,
            "ERROR: duplicate key value violates unique constraint \"" + t + "_pkey\" (SQLSTATE 23505)");
  // The code, the constraint and the kind come from the result's fields and
  // survive wrapping.
  core::Error wrapped = core::Wrap("insert row: ", dup.error());
  EXPECT_EQ(wrapped.sqlState, "23505");
  EXPECT_EQ(wrapped.constraint, t + "_pkey");
  EXPECT_EQ(wrapped.kind, core::ErrorKind::Conflict);

  auto syntax = Await(pool->Query("SELEC 1"));
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().sqlState, "42601");
  EXPECT_EQ(syntax.error().kind, core::ErrorKind::Internal);

  // A text that is not a UUID is bad input, not a server fault.
  auto notUUID = Await(pool->Query("SELECT $1::uuid", "nope"));
  ASSERT_FALSE(notUUID.has_value());
  EXPECT_EQ(notUUID.error().sqlState, "22P02");
  EXPECT_EQ(notUUID.error().kind, core::ErrorKind::Invalid);

  // An error leaves the connection fit for the next statement.
  EXPECT_TRUE(Await(pool->Ping()).has_value());
}

TEST_F(PoolTest, QueryRowWithoutRowHasTheNoRowsIdentity) {
  auto r = Await(pool->QueryRow("SELECT 1 WHERE $1::bool", false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "no rows in result set");
  EXPECT_EQ(r.error().kind, core::ErrorKind::NotFound);
  EXPECT_TRUE(core::Is(core::Wrap("get site: ", r.error()), core::kErrNoRows));

  auto other = Await(pool->QueryRow("SELECT 1/0"));
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(core::Is(other.error(), core::kErrNoRows));
}

TEST_F(PoolTest, TransactionCommitsOrRollsBackWhenDropped) {
  pool = MakePool({.max_conns = 1});  // the same connection serves every step
  auto t = Table("id int PRIMARY KEY");
  {
    auto tx = Await(pool->Begin());
    ASSERT_TRUE(tx.has_value()) << tx.error().text;
    EXPECT_EQ(Await(tx->Exec("INSERT INTO " + t + " VALUES (1)")), 1);
    auto commit = Await(tx->Commit());
    EXPECT_TRUE(commit.has_value()) << commit.error().text;
    EXPECT_FALSE(Await(tx->Commit()).has_value());  // once only
  }
  {
    auto tx = Await(pool->Begin());
    ASSERT_TRUE(tx.has_value()) << tx.error().text;
    EXPECT_EQ(Await(tx->Exec("INSERT INTO " + t + " VALUES (2)")), 1);
    auto inside = Await(tx->QueryRow("SELECT count(*) FROM " + t));
    ASSERT_TRUE(inside.has_value());
    // The transaction sees the committed row 1 and its own uncommitted row 2.
    EXPECT_EQ(inside->Int(0), 2);
  }  // dropped without Commit
  // The insert of row 2 gave its transaction an id, while a plain SELECT gets none. A NULL here
  // therefore shows that the connection left the dropped transaction before it was used again,
  // which the row count alone would not prove.
  auto after = Await(pool->QueryRow("SELECT count(*), pg_current_xact_id_if_assigned() IS NULL FROM " + t));
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(after->Int(0), 1);
  EXPECT_TRUE(after->Bool(1));  // not still inside the transaction that wrote row 2
  EXPECT_EQ(pool->OpenConns(), 1);

  auto rolled = Await(pool->Begin());
  ASSERT_TRUE(rolled.has_value());
  EXPECT_TRUE(Await(rolled->Exec("INSERT INTO " + t + " VALUES (3)")).has_value());
  EXPECT_TRUE(Await(rolled->Rollback()).has_value());
  // Row 3 went with the explicit rollback, so row 1 is still the only one.
  EXPECT_EQ(Await(pool->QueryRow("SELECT count(*) FROM " + t))->Int(0), 1);
}

TEST_F(PoolTest, DroppedTransactionReleasesItsLocksAtOnce) {
  auto t = Table("id int PRIMARY KEY");
  {
    auto tx = Await(pool->Begin());
    ASSERT_TRUE(tx.has_value()) << tx.error().text;
    EXPECT_TRUE(Await(tx->Exec("INSERT INTO " + t + " VALUES (1)")).has_value());
  }  // dropped; its connection now sits idle and nobody leases it again

  // Another session needs the table to itself; it would wait for good if the
  // dropped transaction were only rolled back on its connection's next use.
  auto other = MakePool();
  auto tx = Await(other->Begin());
  ASSERT_TRUE(tx.has_value()) << tx.error().text;
  // Turns a lock that is never released into a failed LOCK statement instead of a hung test. SET
  // LOCAL confines the setting to this transaction.
  EXPECT_TRUE(Await(tx->Exec("SET LOCAL lock_timeout = '20s'")).has_value());
  // An INSERT holds a table lock until its transaction ends, and ACCESS EXCLUSIVE conflicts with
  // every other lock mode, so this succeeds only once the dropped transaction is really over on
  // the server.
  auto lock = Await(tx->Exec("LOCK TABLE " + t + " IN ACCESS EXCLUSIVE MODE"));
  EXPECT_TRUE(lock.has_value()) << lock.error().text;
  EXPECT_TRUE(Await(tx->Rollback()).has_value());
  // Has to come after the Rollback above: even a plain SELECT from another session would wait
  // behind the exclusive lock.
  EXPECT_EQ(Await(pool->QueryRow("SELECT count(*) FROM " + t))->Int(0), 0);
}

TEST_F(PoolTest, CommitAfterFailedStatementIsAnError) {
  auto t = Table("id int PRIMARY KEY");
  auto tx = Await(pool->Begin());
  ASSERT_TRUE(tx.has_value());
  EXPECT_TRUE(Await(tx->Exec("INSERT INTO " + t + " VALUES (1)")).has_value());
  // The duplicate key aborts the whole transaction on the server, not just this statement.
  EXPECT_FALSE(Await(tx->Exec("INSERT INTO " + t + " VALUES (1)")).has_value());
  // PostgreSQL answers COMMIT in an aborted transaction with a rollback and raises no error.
  // Commit has to notice that itself, or the caller would believe the first insert was stored.
  auto commit = Await(tx->Commit());
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().text, "commit: transaction was rolled back");
  EXPECT_EQ(Await(pool->QueryRow("SELECT count(*) FROM " + t))->Int(0), 0);
}

TEST_F(PoolTest, TerminatedBackendIsReplaced) {
  pool = MakePool({.max_conns = 1});
  auto admin = MakePool();
  auto first = Await(pool->QueryRow("SELECT pg_backend_pid()"));
  ASSERT_TRUE(first.has_value()) << first.error().text;
  int64_t pid = first->Int(0);
  auto killed = Await(admin->QueryRow("SELECT pg_terminate_backend($1::int, 5000)", pid));
  ASSERT_TRUE(killed.has_value()) << killed.error().text;
  ASSERT_TRUE(killed->Bool(0));

  // The server said goodbye to the idle session before it went (the
  // terminate waited for that): the pool sees it when it hands the
  // connection out, so even the next call works.
  auto again = Await(pool->QueryRow("SELECT pg_backend_pid()"));
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_NE(again->Int(0), pid);
  EXPECT_EQ(pool->OpenConns(), 1);
}

TEST_F(PoolTest, StatementPastItsDeadlineFailsAndPoolRecovers) {
  pool = MakePool({.max_conns = 1, .query_timeout = std::chrono::milliseconds(200)});
  // The process id keeps test runs side by side from counting each other's statements. The marker
  // travels in an SQL comment, which pg_stat_activity shows as part of the query text.
  const std::string marker = "qm-cancel-" + std::to_string(::getpid());
  auto slow = Await(pool->Query("SELECT pg_sleep(30) -- " + marker));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().text, "timeout: statement did not finish within 200ms");

  // The statement is cancelled on the server, not left sleeping there for
  // its 30 s after the connection was given up.
  auto observer = MakePool();
  // Starts at a value that is neither zero nor a possible count, so the loop runs at least once
  // and the final check rests on a real answer.
  int64_t running = -1;
  // At most 100 looks with 99 pauses of 100 ms, about 10 s in all. That is well short of the 30 s
  // sleep, so a count of zero means the statement was cancelled and did not simply finish.
  for (int i = 0; i < 100 && running != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The marker is bound as a parameter and the observer's own backend is left out, so this query
    // does not count itself.
    auto n = Await(observer->QueryRow(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%' || $1 || '%' "
        "AND pid <> pg_backend_pid()",
        marker));
    ASSERT_TRUE(n.has_value()) << n.error().text;
    running = n->Int(0);
  }
  EXPECT_EQ(running, 0);

  auto next = Await(pool->QueryRow("SELECT 41 + 1"));
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ(next->Int(0), 42);
  EXPECT_EQ(pool->OpenConns(), 1);
}

TEST_F(PoolTest, EachStatementHasItsOwnDeadline) {
  // Statements well within the deadline, on one connection, taking together
  // longer than it: a deadline left running from an earlier statement, or
  // one handler of it arriving late, would cut a later one short.
  pool = MakePool({.max_conns = 1, .query_timeout = std::chrono::milliseconds(150)});
  auto body = [&]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 6; ++i) {
      auto r = co_await pool->Query("SELECT pg_sleep(0.06)");
      if (!r) co_return r.error().text;
    }
    auto tx = co_await pool->Begin();
    if (!tx) co_return tx.error().text;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await tx->Query("SELECT pg_sleep(0.06)");
      if (!r) co_return r.error().text;
    }
    auto done = co_await tx->Commit();
    co_return done ? "" : done.error().text;
  };
  EXPECT_EQ(Await(body()), "");
  EXPECT_EQ(pool->OpenConns(), 1);
}

TEST_F(PoolTest, ConnectionOfADroppedTransactionServesTheNextCallOnTheSameContext) {
  // The ROLLBACK sent for the dropped transaction is answered while the
  // connection is idle; the next lease, on the same context (so on the same
  // watch of the socket), must read that answer, not wait for more.
  pool = MakePool({.max_conns = 1, .query_timeout = std::chrono::seconds(2)});
  auto body = [&]() -> asio::awaitable<std::string> {
    {
      auto tx = co_await pool->Begin();
      if (!tx) co_return tx.error().text;
      auto r = co_await tx->Query("SELECT 1");
      if (!r) co_return r.error().text;
    }
    // Time for the answer to arrive before the connection is leased again.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
    auto row = co_await pool->QueryRow("SELECT 7");
    if (!row) co_return row.error().text;
    co_return row->Int(0) == 7 ? "" : "wrong value";
  };
  EXPECT_EQ(Await(body()), "");
}

TEST_F(PoolTest, WaitForAFreeConnectionHasADeadline) {
  pool = MakePool({.max_conns = 1, .pool_timeout = std::chrono::milliseconds(100)});
  // An open transaction keeps its connection leased, which uses up the pool until the Commit
  // below.
  auto held = Await(pool->Begin());
  ASSERT_TRUE(held.has_value()) << held.error().text;
  auto blocked = Await(pool->Query("SELECT 1"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text, "timeout: no free database connection within 100ms");

  // Commit hands the connection back, after which the same query that timed out goes through.
  EXPECT_TRUE(Await(held->Commit()).has_value());
  EXPECT_TRUE(Await(pool->Query("SELECT 1")).has_value());
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  pool = MakePool({.max_conns = 1});
  std::vector<int> served;
  // The number is a parameter and so lives in the coroutine's frame, whereas the captures are
  // references to locals that outlast the run. A failed query records -1, which spoils the
  // expected sequence instead of shortening it.
  auto waiter = [&](int k) -> asio::awaitable<void> {
    auto row = co_await pool->QueryRow("SELECT $1::int", k);
    served.push_back(row ? static_cast<int>(row->Int(0)) : -1);
  };
  // Takes the only connection first and releases it only after all four waiters were started, so
  // every one of them has to queue.
  auto holder = [&]() -> asio::awaitable<void> {
    auto tx = co_await pool->Begin();
    if (!tx) co_return;
    auto ex = co_await asio::this_coro::executor;
    for (int k = 1; k <= 4; ++k) {
      asio::co_spawn(ex, waiter(k), [](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "waiter threw";
      });
    }
    // One turn of the loop lets every waiter queue up behind the held connection.
    co_await asio::post(ex, asio::use_awaitable);
    (void)co_await tx->Commit();
  };
  // The holder does not wait for the waiters it spawned, so the check below counts on Await to
  // keep the loop going until they have finished too.
  Await(holder());
  EXPECT_EQ(served, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(PoolTest, ManyCoroutinesOnTwoThreadsShareTwoConnections) {
  // Here the limit comes from the connection string rather than from the options, which the next
  // line confirms before the test relies on it.
  pool = MakePool({}, "pool_max_conns=2");
  ASSERT_EQ(pool->MaxConns(), 2);
  auto t = Table("id int PRIMARY KEY");
  constexpr int kTasks = 200;

  // One context per thread: even task numbers go to the first and odd ones to the second, while
  // both share the same pool.
  asio::io_context io[2];
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::vector<std::string> errors;
  // Called from both threads: the counter is atomic, but the vector needs the mutex.
  auto note = [&](std::string e) {
    ++failed;
    std::lock_guard lock(mu);
    errors.push_back(std::move(e));
  };
  // Lives until every task has ended: a coroutine lambda's captures stay in
  // the lambda, not in the coroutine frame.
  auto task = [&](int i) -> asio::awaitable<void> {
    // Doubling the task's own number makes a reply delivered to the wrong task visible as a wrong
    // value.
    auto row = co_await pool->QueryRow("SELECT $1::int8 * 2", i);
    if (!row || row->Int(0) != 2 * i) co_return note(row ? "wrong value" : row.error().text);
    // Every fourth task writes in a transaction; half of them drop it.
    if (i % 4 == 0) {
      auto tx = co_await pool->Begin();
      if (!tx) co_return note(tx.error().text);
      auto ins = co_await tx->Exec("INSERT INTO " + t + " VALUES ($1)", i);
      if (!ins) co_return note(ins.error().text);
      // Tasks 4, 12, 20 up to 196 commit, which makes 25 rows; tasks 0, 8, 16 and so on let `tx`
      // go out of scope and must leave none.
      if (i % 8 == 4) {
        auto done = co_await tx->Commit();
        if (!done) co_return note(done.error().text);
      }
    }
    ++ok;
  };
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(io[i % 2], task(i), [&](std::exception_ptr e) {
      if (e) note("exception");
    });
  }
  // The work is spawned before either context runs, because run() returns as soon as its context
  // has nothing left to do.
  std::thread other([&] { io[1].run(); });
  io[0].run();
  other.join();

  EXPECT_EQ(ok.load(), kTasks);
  EXPECT_EQ(failed.load(), 0) << (errors.empty() ? "" : errors.front());
  EXPECT_LE(pool->OpenConns(), 2);
  auto count = Await(pool->QueryRow("SELECT count(*) FROM " + t));
  ASSERT_TRUE(count.has_value());
  // 200 / 8 = 25, the committed half of the 50 writing tasks.
  EXPECT_EQ(count->Int(0), kTasks / 8);
}

TEST_F(PoolTest, UnreachableServerFailsOnUseNotOnCreate) {
  // A well-formed address is enough for Create; the refused connection appears only with the first
  // Ping.
  auto p = db::Pool::Create("postgres://postgres@127.0.0.1:1/postgres?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(p.has_value()) << p.error().text;
  auto r = Await((*p)->Ping());
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared, because the rest of the message depends on the system.
  EXPECT_TRUE(r.error().text.starts_with("failed to connect to database: ")) << r.error().text;
  EXPECT_EQ((*p)->OpenConns(), 0);  // the failed attempt frees its slot
}

TEST_F(PoolTest, PostgresHolder) {
  auto bad = db::Postgres::NewPostgres("host=localhost nosuchoption=1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "create pool: invalid connection option \"nosuchoption\"");
  auto badSize = db::Postgres::NewPostgres("postgres://u@h/d?pool_max_conns=x");
  ASSERT_FALSE(badSize.has_value());
  EXPECT_EQ(badSize.error().text, "create pool: invalid pool_max_conns \"x\": want a positive integer");
  auto badPort = db::Postgres::NewPostgres("postgres://u@h:abc/d?sslmode=disable");
  ASSERT_FALSE(badPort.has_value());
  EXPECT_EQ(badPort.error().text, "create pool: invalid integer value \"abc\" for connection option \"port\"");

  auto pg = db::Postgres::NewPostgres(testsupport::DatabaseURL());
  ASSERT_TRUE(pg.has_value()) << pg.error().text;
  auto version = Await((*pg)->Version());
  ASSERT_TRUE(version.has_value()) << version.error().text;
  EXPECT_TRUE(version->starts_with("PostgreSQL ")) << *version;
}

}  // namespace
