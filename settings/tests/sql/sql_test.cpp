/*
 * Exercises a C++ wrapper over SQLite: codes and exceptions, handles after a move, binding and
 * reading of values, the forms of exec, transactions, and retries on a locked file. Several tests
 * change t.db through the wrapper and check it with the sqlite3 command-line tool, a separate
 * process that sees only committed data. Lock conflicts come either from a second connection in
 * this process or from a background sqlite3 process, which lock_elsewhere starts and waits for.
 */
#include "sql/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/wait.h"

#include <unistd.h>

namespace {

using namespace kelv::sql;
using kelv::testing::quote;
using kelv::testing::shell_output;

bool exists(const std::string& file) { return ::access(file.c_str(), F_OK) == 0; }

constexpr open_mode kCreate = open_mode::READWRITE | open_mode::CREATE;

// Passes only for a std::runtime_error with exactly this text. The sql_exception handler stands
// first so that such an exception is reported as the wrong type even if it derives from
// runtime_error.
template <typename F>
void expect_runtime_error(F&& body, const std::string& what) {
  try {
    body();
    ADD_FAILURE() << "no exception, expected " << what;
  } catch (const sql_exception& e) {
    ADD_FAILURE() << "sql_exception " << e.what() << ", expected " << what;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), what);
  }
}

// Hands the exception back by value so that its code and texts can be checked after the throw. If
// nothing is thrown, the test is marked failed and an exception with code ok is returned, so the
// checks that follow still have an object to work on.
template <typename F>
sql_exception catch_sql(F&& body) {
  try {
    body();
  } catch (const sql_exception& e) {
    return e;
  }
  ADD_FAILURE() << "no sql_exception";
  return sql_exception(result_code::ok, "none");
}

class sql_test : public kelv::testing::scratch_test {
 protected:
  std::string db_path = path("t.db");
  std::string tool(const std::string& sql) {
    return shell_output("sqlite3 " + quote(db_path) + " " + quote(sql));
  }
  // Another process that holds an exclusive lock on the file for `seconds`.
  void lock_elsewhere(double seconds) {
    // The script touches this file only after BEGIN EXCLUSIVE and a SELECT, so its appearance
    // means the lock is held. A file left by an earlier call is removed first, or the wait would
    // end too soon.
    const std::string ready = path("locked");
    std::remove(ready.c_str());
    const std::string script =
        "BEGIN EXCLUSIVE;\nSELECT count(*) FROM sqlite_master;\n.shell touch " + ready +
        "\n.shell sleep " + std::to_string(seconds) + "\nCOMMIT;\n";
    kelv::testing::write_file(path("lock.sql"), script);
    // The trailing & lets the shell return at once, so the lock is held while the test goes on.
    std::system(
        ("sqlite3 " + quote(db_path) + " < " + quote(path("lock.sql")) + " >/dev/null 2>&1 &")
            .c_str());
    ASSERT_TRUE(kelv::testing::wait_for([&] { return exists(ready); }, std::chrono::seconds(10)));
  }
};

TEST(sql_codes, conversions_and_exception_texts) {
  for (int code = 0; code <= 28; ++code) EXPECT_EQ(static_cast<int>(rc_from_sqlite(code)), code);
  for (int code : {100, 101, 200}) EXPECT_EQ(static_cast<int>(rc_from_sqlite(code)), code);
  // These lie just outside the accepted codes, except 266, which is 10 + 256, an extended SQLite
  // code. It is rejected and not cut down to its primary code 10.
  for (int code : {-1, 29, 102, 266}) {
    expect_runtime_error([&] { rc_from_sqlite(code); }, "Unknown sqlite return code.");
  }
  EXPECT_EQ(dt_from_sqlite(5), data_type::null);
  EXPECT_EQ(dt_from_sqlite(1), data_type::integer);
  EXPECT_EQ(dt_from_sqlite(4), data_type::blob);
  // SQLite numbers its datatypes 1 to 5, so 0 and 6 are the nearest values outside.
  for (int type : {0, 6})
    expect_runtime_error([&] { dt_from_sqlite(type); }, "Unknown sqlite datatype.");

  // what() puts the text for the code in parentheses before the message, while error_msg() gives
  // the message alone. A code that cannot be converted, such as 522 below, makes the constructor
  // itself throw a plain runtime_error.
  const sql_exception e(200, "NULL statement");
  EXPECT_STREQ(e.what(), "(wrapper error) NULL statement");
  EXPECT_EQ(e.error_msg(), "NULL statement");
  EXPECT_EQ(e.result_code(), result_code::wrapper_error);
  EXPECT_STREQ(sql_exception(5, "x").what(), "(database is locked) x");
  expect_runtime_error([] { sql_exception(522, "x"); }, "Unknown sqlite return code.");
}

TEST_F(sql_test, moved_from_handles_and_failed_open) {
  database a(db_path, kCreate, nullptr, true);
  database b(std::move(a));
  // `b` now owns the handle, so using `a` must give a wrapper_error. The moved-from statement
  // further down follows the same rule.
  auto e = catch_sql([&] { a.exec("SELECT 1"); });
  EXPECT_EQ(e.result_code(), result_code::wrapper_error);
  EXPECT_EQ(e.error_msg(), "NULL database handle !");
  b.exec("SELECT 1");

  statement0 s(b, "SELECT 1", -1, nullptr);
  statement0 t(std::move(s));
  e = catch_sql([&] { s.step(); });
  EXPECT_EQ(e.result_code(), result_code::wrapper_error);
  EXPECT_STREQ(e.what(), "(wrapper error) NULL statement");
  EXPECT_EQ(t.step(), SQLITE_ROW);

  // Without the CREATE flag a missing file is an error, and the failed open must not leave a new
  // file behind.
  e = catch_sql([&] { database(path("missing.db"), open_mode::READWRITE, nullptr, false); });
  EXPECT_EQ(e.result_code(), result_code::cantopen);
  EXPECT_EQ(e.error_msg(), "Can't open database");
  EXPECT_STREQ(e.what(), "(unable to open database file) Can't open database");
  EXPECT_FALSE(exists(path("missing.db")));

  // The SQL is compiled in the constructor, so a syntax error shows before anything is executed.
  e = catch_sql([&] { command(b, "SELEKT 1"); });
  EXPECT_EQ(e.result_code(), result_code::error);
  EXPECT_EQ(e.error_msg(), "near \"SELEKT\": syntax error");
}

TEST_F(sql_test, bound_values_read_back_as_the_tool_and_row_see_them) {
  database db(db_path, kCreate, nullptr, true);
  db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, c)");
  // Holds multi-byte characters, quotes and a DROP TABLE, to show that bound text is stored as
  // data and never parsed as SQL.
  const std::string utf8 = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC 'x'; DROP TABLE t; --";
  // The explicit length of 4 keeps the bytes after the zero; without it the string would end after
  // "a".
  const std::string nul_blob("a\0b\xFF", 4);
  std::string big(5 * 1024 * 1024, '\0');
  // Gives 0, 131, 11 and so on in a cycle of 251 bytes. The cycle does not line up with page
  // sizes, which are powers of two, so a lost or swapped page would change the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  {
    command insert(db, "INSERT INTO t(id, c) VALUES(?, ?)");
    // Binds the id, lets the callback bind column 2, then executes. One command serves all six
    // rows, so execute() must leave it ready for new values.
    auto run = [&](int id, auto&& bind_value) {
      insert.bind(1, id);
      bind_value();
      insert.execute();
    };
    run(1, [&] { insert.bind(2, utf8, false); });
    run(2, [&] { insert.bind_blob(2, nul_blob, true); });
    run(3, [&] { insert.bind(2, 2.5); });
    run(4, [&] { insert.bind(2, -7); });
    run(5, [&] { insert.bind_blob(2, big, false); });
    // Bindings survive a reset in SQLite, so without this call row 6 would store the big blob
    // again.
    insert.clear();
    run(6, [] {});  // cleared: NULL
  }
  // hex() turns numbers into text first: 322E35 is "2.5" and 2D37 is "-7". Column c has no
  // declared type, so typeof shows the type that was bound.
  EXPECT_EQ(tool("SELECT hex(c), typeof(c) FROM t WHERE id < 5 ORDER BY id"),
            "6772C3BCC39F20E282AC202778273B2044524F50205441424C4520743B202D2D|text\n"
            "610062FF|blob\n322E35|real\n2D37|integer\n");
  EXPECT_EQ(tool("SELECT length(c), typeof(c) FROM t WHERE id >= 5 ORDER BY id"),
            "5242880|blob\n|null\n");

  query q(db, "SELECT c, id FROM t ORDER BY id");
  std::vector<std::string> values;
  auto it = q.begin();
  ASSERT_NE(it, q.end());
  // `r` is taken once and follows the iterator: after each ++it it shows the new row, and at the
  // end its size is 0.
  const row& r = *it;
  EXPECT_EQ(r.size(), 2);
  EXPECT_EQ(r.get_string(0), utf8);
  ++it;
  EXPECT_EQ(r.type(0), data_type::blob);
  EXPECT_EQ(r.get_blob_as_string(0), nul_blob);
  ++it;
  EXPECT_EQ(r.type(0), data_type::floating);
  EXPECT_DOUBLE_EQ(r.get_double(0), 2.5);
  ++it;
  EXPECT_EQ(r.get_int(0), -7);
  ++it;
  EXPECT_EQ(r.get_blob_as_string(0), big);
  ++it;
  EXPECT_EQ(r.type(0), data_type::null);
  EXPECT_EQ(r.get_blob(0).data, nullptr);
  EXPECT_EQ(r.get_blob(0).size, 0u);
  EXPECT_EQ(r.get_string(0), "");
  ++it;
  EXPECT_EQ(it, q.end());
  EXPECT_EQ(r.size(), 0);
}

TEST_F(sql_test, tool_made_file_names_and_empty_results) {
  tool("CREATE TABLE kv(k TEXT, v INTEGER); INSERT INTO kv VALUES('a', 1), ('b', 2);");
  database db(db_path, open_mode::READWRITE, nullptr, false);
  {
    // Column 0 shows its alias as name while origin still gives the real column "k". Column 1 is
    // an expression, so it has neither table nor origin.
    query q(db, "SELECT k AS key_alias, v + 1 FROM kv ORDER BY k");
    std::vector<std::string> seen;
    for (auto it = q.begin(); it != q.end(); ++it) {
      const row& r = *it;
      seen.push_back(r.get_string(0) + "=" + std::to_string(r.get_int(1)));
      EXPECT_EQ(r.column_name(0), "key_alias");
      EXPECT_EQ(r.table(0), "kv");
      EXPECT_EQ(r.database(0), "main");
      EXPECT_EQ(r.origin(0), "k");
      EXPECT_EQ(r.table(1), "");
      EXPECT_EQ(r.origin(1), "");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a=2", "b=3"}));
  }
  {
    query q(db, "SELECT k FROM kv WHERE v > ?");
    // Neither 1 nor 2 is above 5, so begin() must already equal end() and not point at an empty
    // row.
    q.bind(1, "5", true);
    EXPECT_EQ(q.begin(), q.end());
  }
  // A SELECT run as a command steps once and is reset, so it holds no read on the table.
  command select(db, "SELECT k FROM kv");
  select.execute();
  select.execute();
  // SQLite refuses to drop a table that an unfinished statement is reading, so this line is the
  // real check on the reset.
  db.exec("DROP TABLE kv");
  EXPECT_EQ(tool("SELECT count(*) FROM sqlite_master"), "0\n");
}

TEST_F(sql_test, exec_forms) {
  database db(db_path, kCreate, nullptr, true);
  db.exec("CREATE TABLE t(a, b); INSERT INTO t VALUES(1, NULL), (2, 'x');");

  // exec appends to `rows` without clearing it, so "kept" stays in front; a NULL arrives as an
  // empty string.
  database::rows_t rows{{"kept"}};
  db.exec("SELECT a, b FROM t ORDER BY a", rows);
  EXPECT_EQ(rows, (database::rows_t{{"kept"}, {"1", ""}, {"2", "x"}}));

  int calls = 0;
  std::string err = "untouched";
  // Returning false stops the query after the first of two rows, hence one call. The form with
  // `err` reports this as abort, while the form without it treats the stop as a normal end and
  // does not throw.
  auto refuse = [&](const std::vector<std::string>&) { return ++calls, false; };
  EXPECT_EQ(db.exec("SELECT a FROM t", refuse, err), result_code::abort);
  EXPECT_EQ(err, "query aborted");
  EXPECT_EQ(calls, 1);
  db.exec("SELECT a FROM t", database::string_row_fn(refuse));

  err = "untouched";
  // `err` is written only on failure; after a success the old text is still there.
  EXPECT_EQ(db.exec("SELECT 1", err), result_code::ok);
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(db.exec("INSERT INTO nowhere VALUES(1)", err), result_code::error);
  EXPECT_EQ(err, "no such table: nowhere");
  auto e = catch_sql([&] { db.exec("INSERT INTO nowhere VALUES(1)"); });
  EXPECT_EQ(e.error_msg(), "no such table: nowhere");

  std::vector<int> typed;
  auto collect = [&](const row& r) { return typed.push_back(r.get_int(0)), true; };
  // The typed form runs each statement in the text and passes all rows to the same callback. A
  // text holding just a comment, as below, gives no statement and still counts as ok.
  db.exec("SELECT 1; SELECT 2;", database::row_fn(collect));
  EXPECT_EQ(typed, (std::vector<int>{1, 2}));
  err = "untouched";
  EXPECT_EQ(db.exec("-- only a comment", database::row_fn(collect), err), result_code::ok);
  EXPECT_EQ(typed.size(), 2u);
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(db.exec("SELECT 1; SELECT 2", database::row_fn([](const row&) { return false; }), err),
            result_code::abort);
  EXPECT_EQ(err, "query aborted");
  db.exec("SELECT 1", database::row_fn([](const row&) { return false; }));
  EXPECT_EQ(db.exec("SELECT missingcol FROM t", database::row_fn(collect), err),
            result_code::error);
  EXPECT_EQ(err, "no such column: missingcol");
  // A failing step: the throwing typed form carries an empty message.
  db.exec("CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES(1);");
  e = catch_sql([&] { db.exec("INSERT INTO u VALUES(1)", database::row_fn(collect)); });
  EXPECT_EQ(e.result_code(), result_code::constraint);
  EXPECT_EQ(e.error_msg(), "");

  // A callback's exception reaches the caller; the connection goes on.
  for (int reporting = 0; reporting < 2; ++reporting) {
    // Pass 0 uses the throwing form and pass 1 the form with `err`; neither may swallow or convert
    // the exception. The count afterwards runs on the same connection and must still find both
    // rows.
    auto thrower = [](const std::vector<std::string>&) -> bool {
      throw std::logic_error("callback failed");
    };
    try {
      if (reporting) {
        db.exec("SELECT a FROM t", thrower, err);
      } else {
        db.exec("SELECT a FROM t", database::string_row_fn(thrower));
      }
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& caught) {
      EXPECT_STREQ(caught.what(), "callback failed");
    }
    rows.clear();
    db.exec("SELECT count(*) FROM t", rows);
    EXPECT_EQ(rows, (database::rows_t{{"2"}}));
  }
}

// Copies each text, so the messages can be checked after the transaction that reported them is
// gone.
class recording_reporter : public sql_error_report {
 public:
  void report(const char* message) override { messages.emplace_back(message); }
  std::vector<std::string> messages;
};

TEST_F(sql_test, transactions_seen_from_a_second_connection) {
  database db(db_path, kCreate, nullptr, true);
  db.exec("CREATE TABLE t(a)");
  database other(db_path, open_mode::READWRITE, nullptr, false);
  std::string err;
  struct type_case {
    int type;
    result_code other_begin;
    result_code other_select;
  };
  // Types 0 and 7 take no lock at the start, so the second connection can begin a write. Type 1
  // takes the write lock but lets others read, and type 2 shuts out readers as well.
  for (const type_case& c : {type_case{0, result_code::ok, result_code::ok},
                             type_case{7, result_code::ok, result_code::ok},
                             type_case{1, result_code::busy, result_code::ok},
                             type_case{2, result_code::busy, result_code::busy}}) {
    SCOPED_TRACE(c.type);
    {
      transaction tr(db, static_cast<transaction_type>(c.type));
      const result_code begin = other.exec("BEGIN IMMEDIATE", err);
      EXPECT_EQ(begin, c.other_begin);
      // Gives the write lock back; otherwise the insert through `db` below would find the file
      // busy.
      if (begin == result_code::ok) other.exec("ROLLBACK");
      EXPECT_EQ(other.exec("SELECT count(*) FROM t", err), c.other_select);
      // `tr` ends without a commit, so its destructor rolls this insert back and the tool counts 0
      // rows.
      db.exec("INSERT INTO t VALUES(1)");
    }
    EXPECT_EQ(tool("SELECT count(*) FROM t"), "0\n");
  }

  // A commit refused while another connection reads: the transaction stays open afterwards.
  auto reporter = std::make_shared<recording_reporter>();
  database reported(db_path, open_mode::READWRITE, reporter, false);
  {
    transaction tr(reported, transaction_type::deferred);
    reported.exec("INSERT INTO t VALUES(2)");
    // Committing needs an exclusive lock, which SQLite cannot get while this unfinished query
    // keeps its shared one.
    query reading(other, "SELECT name FROM sqlite_master");
    auto it = reading.begin();  // holds a shared lock
    (void)it;
    EXPECT_EQ(tr.commit(err), result_code::busy);
  }
  // This BEGIN fails because the destructor of `tr` did not roll back after the refused commit.
  // The ROLLBACK below ends the transaction by hand, and the reporter has received nothing so far.
  EXPECT_EQ(reported.exec("BEGIN", err), result_code::error);
  EXPECT_EQ(err, "cannot start a transaction within a transaction");
  reported.exec("ROLLBACK");
  EXPECT_TRUE(reporter->messages.empty());

  // An automatic rollback that fails goes to the reporter.
  {
    transaction tr(reported, transaction_type::deferred);
    // Ends the transaction without `tr` knowing, so the rollback in its destructor finds nothing
    // open and fails. The failure goes to the reporter and is not thrown.
    reported.exec("ROLLBACK");
  }
  EXPECT_EQ(reporter->messages,
            std::vector<std::string>{"Failure during sql transaction automatic rollback"});
  {
    transaction tr(reported, transaction_type::immediate);
    reported.exec("INSERT INTO t VALUES(3)");
    tr.commit();
  }
  // Only the committed 3 is left; the 2 went with the manual rollback.
  EXPECT_EQ(tool("SELECT a FROM t"), "3\n");
}

TEST_F(sql_test, busy_retries_against_another_process) {
  database db(db_path, kCreate, nullptr, true);
  db.exec("CREATE TABLE t(a)");
  lock_elsewhere(1.5);
  std::string err;
  // Three retries 100 ms apart take at least 300 ms, and the other process keeps its lock for 1.5
  // s, so the insert still ends in busy. With 0 retries below, the same insert fails at once.
  db.set_busy_retries(3, std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.exec("INSERT INTO t VALUES(1)", err), result_code::busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(err, "database is locked");

  db.set_busy_retries(0, std::chrono::milliseconds(100));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(db.exec("INSERT INTO t VALUES(1)", err), result_code::busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return db.exec("INSERT INTO t VALUES(1)", err) == result_code::ok; },
      std::chrono::seconds(10)));
}

TEST_F(sql_test, a_moved_database_keeps_its_busy_policy) {
  database target(path("other.db"), kCreate, nullptr, false);
  {
    auto source = std::make_unique<database>(db_path, kCreate, nullptr, true);
    source->exec("CREATE TABLE t(a)");
    source->set_busy_retries(100, std::chrono::milliseconds(10));
    // `target` already has other.db open and must switch to the handle and the retry policy of
    // `source`, which is destroyed when the block ends. 100 retries of 10 ms give about a second,
    // longer than the 0.3 s lock, so the insert waits it out.
    target = std::move(*source);
  }
  lock_elsewhere(0.3);
  target.exec("INSERT INTO t VALUES(1)");
  EXPECT_EQ(tool("SELECT count(*) FROM t"), "1\n");
}

// Initialize must work again after Shutdown; the last call leaves the library ready for tests that
// run later in this process.
TEST(sql_manager, initialize_and_shutdown) {
  manager::Initialize();
  manager::Shutdown();
  manager::Initialize();
}

}  // namespace
