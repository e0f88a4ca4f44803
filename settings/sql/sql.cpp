/*
 * Wraps the SQLite C API in owning handles and turns its integer codes into result_code values or
 * sql_exception. database0 and statement0 forward single calls after checking their handle;
 * database, transaction, command and query build on them and decide whether a failure is returned
 * or thrown. Statements run either through sqlite3_exec, with rows as strings, or through a
 * prepare and step loop, with typed rows. The connection is the shared state: its error message
 * belongs to the latest call, so it is read right after a failure, and its busy handler holds a
 * pointer to the owning database, which each move must renew. Statements and transactions must end
 * before their connection does.
 */
#include "sql/sql.h"

#include <sqlite3.h>

#include <exception>
#include <limits>
#include <thread>

namespace kelv::sql {

namespace {

// Must equal result_code::wrapper_error. It lies outside the codes SQLite returns, so an error of
// this layer cannot be mistaken for one of SQLite's.
constexpr int kWrapperError = 200;

// Covers both step and reset: step answers ROW or DONE, reset answers OK.
bool is_step_success(int code) {
  return code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE;
}

// Building a std::string from a null pointer is undefined, and SQLite returns null for a NULL
// column, for the origin of an expression column and for an absent error text.
std::string copy_of(const char* text) { return text ? std::string(text) : std::string(); }

std::string errmsg_of(sqlite3* connection) { return copy_of(sqlite3_errmsg(connection)); }

}  // namespace

// The check comes before the cast so that a result_code always holds a named value. For example 5
// becomes busy, while the extended code 261 (5 plus 1 shifted left by 8) throws.
result_code rc_from_sqlite(int code) {
  if ((code >= 0 && code <= 28) || code == 100 || code == 101 || code == kWrapperError) {
    return static_cast<result_code>(code);
  }
  throw std::runtime_error("Unknown sqlite return code.");
}

// Mapped case by case because the numbers differ in one place: SQLITE_NULL is 5, data_type::null
// is 0.
data_type dt_from_sqlite(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return data_type::integer;
    case SQLITE_FLOAT:
      return data_type::floating;
    case SQLITE_TEXT:
      return data_type::text;
    case SQLITE_BLOB:
      return data_type::blob;
    case SQLITE_NULL:
      return data_type::null;
    default:
      throw std::runtime_error("Unknown sqlite datatype.");
  }
}

// ---- sql_exception ----

sql_exception::sql_exception(from_message, std::string message, int code)
    : sql_exception(rc_from_sqlite(code), message) {}

// The message is copied out of the connection here, so the exception stays valid after later calls
// on that connection or after it closes. The tag selects the private constructor.
sql_exception::sql_exception(int code, sqlite3* connection)
    : sql_exception(from_message{}, errmsg_of(connection), code) {}

// If the code is unknown, rc_from_sqlite throws while this object is being built, and the caller
// gets a plain std::runtime_error that a handler for sql_exception does not catch.
sql_exception::sql_exception(int code, const std::string& message)
    : sql_exception(rc_from_sqlite(code), message) {}

// what() carries the formatted text, while error_msg() returns the bare message.
sql_exception::sql_exception(::kelv::sql::result_code code, const std::string& message)
    : std::runtime_error(format_error(code, message)), m_code(code), m_message(message) {}

// Code 5 with message "x" gives "(database is locked) x". 200 is handled apart because
// sqlite3_errstr does not know it.
std::string sql_exception::format_error(::kelv::sql::result_code code, const std::string& message) {
  const int number = static_cast<int>(code);
  const std::string text = number == kWrapperError ? "wrapper error" : sqlite3_errstr(number);
  return "(" + text + ") " + message;
}

// ---- manager ----

void manager::Initialize() {
  if (sqlite3_initialize() != SQLITE_OK) {
    throw std::runtime_error("Failed to initialize sqlite engine");
  }
}

// SQLite requires all connections to be closed before this call.
void manager::Shutdown() { sqlite3_shutdown(); }

// ---- database0 ----

database0::database0(const char* path, int flags, const char* vfs) {
  m_handle = nullptr;
  const int code = sqlite3_open_v2(path, &m_handle, flags, vfs);
  if (code == SQLITE_OK && m_handle) return;
  // SQLite usually hands back a connection even when opening fails, and the destructor does not
  // run for a constructor that throws, so the handle is released here. Closing null does nothing.
  sqlite3_close(m_handle);
  m_handle = nullptr;
  throw sql_exception(code, std::string("Can't open database"));
}

database0::database0(database0&& other) noexcept : m_handle(other.m_handle) {
  other.m_handle = nullptr;
}

database0& database0::operator=(database0&& other) noexcept {
  // Without this test a self-move would close the very handle it is meant to keep.
  if (this != &other) {
    close();
    m_handle = other.m_handle;
    other.m_handle = nullptr;
  }
  return *this;
}

database0::~database0() { close(); }

// sqlite3_close refuses while prepared statements remain, and its result is dropped here, so
// statements must be finalized first. Clearing the handle makes a second call harmless.
void database0::close() noexcept {
  if (m_handle) sqlite3_close(m_handle);
  m_handle = nullptr;
}

void database0::check_handle() const {
  if (!m_handle) throw sql_exception(result_code::wrapper_error, "NULL database handle !");
}

// The forwarding methods below obtain the connection here, so a closed or moved-from handle ends
// in an exception instead of a null pointer passed to SQLite.
sqlite3* database0::native() const {
  check_handle();
  return m_handle;
}

int database0::busy_handler(int (*handler)(void*, int), void* context) {
  return sqlite3_busy_handler(native(), handler, context);
}

// A connection has one busy handler: setting a timeout replaces a handler set by busy_handler, and
// the reverse. Zero removes it.
int database0::busy_timeout(int milliseconds) {
  return sqlite3_busy_timeout(native(), milliseconds);
}

// When `error` is given, SQLite may store an allocated text there, which the caller must release
// with sqlite3_free.
int database0::exec(const char* sql, int (*callback)(void*, int, char**, char**), void* context,
                    char** error) {
  return sqlite3_exec(native(), sql, callback, context, error);
}

const char* database0::errmsg() { return sqlite3_errmsg(native()); }

int database0::changes() { return sqlite3_changes(native()); }

// ---- statement0 ----

statement0::statement0(database0& db, const char* sql, int bytes, const char** tail) {
  // native() throws on a closed connection before anything is prepared.
  sqlite3* connection = db.native();
  m_stmt = nullptr;
  // Only the first statement is compiled; `tail`, if given, is set to the text after it. Blank
  // text or a lone comment succeeds with a null statement, which is_empty() reports.
  const int code = sqlite3_prepare_v2(connection, sql, bytes, &m_stmt, tail);
  if (code != SQLITE_OK) {
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    throw sql_exception(code, connection);
  }
}

statement0::statement0(statement0&& other) noexcept : m_stmt(other.m_stmt) {
  other.m_stmt = nullptr;
}

statement0& statement0::operator=(statement0&& other) noexcept {
  if (this != &other) {
    if (m_stmt) sqlite3_finalize(m_stmt);
    m_stmt = other.m_stmt;
    other.m_stmt = nullptr;
  }
  return *this;
}

statement0::~statement0() {
  if (m_stmt) sqlite3_finalize(m_stmt);
}

// The bind, step and column methods call this first, so using an empty or moved-from statement
// throws.
void statement0::check_stmt() const {
  if (!m_stmt) throw sql_exception(result_code::wrapper_error, "NULL statement");
}

int statement0::bind_double(int index, double value) {
  check_stmt();
  return sqlite3_bind_double(m_stmt, index, value);
}

int statement0::bind_int(int index, int value) {
  check_stmt();
  return sqlite3_bind_int(m_stmt, index, value);
}

// Parameter indexes start at 1 and the length counts bytes, with a negative one meaning up to the
// terminating zero. Without a copy the text must outlive the binding.
int statement0::bind_text(int index, const char* text, int length, bool copy) {
  return bind_text(index, text, length, copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
}

int statement0::bind_text(int index, const char* text, int length, void (*destructor)(void*)) {
  check_stmt();
  return sqlite3_bind_text(m_stmt, index, text, length, destructor);
}

int statement0::bind_blob(int index, const void* data, int length, bool copy) {
  return bind_blob(index, data, length, copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
}

int statement0::bind_blob(int index, const void* data, int length, void (*destructor)(void*)) {
  check_stmt();
  return sqlite3_bind_blob(m_stmt, index, data, length, destructor);
}

int statement0::bind_text64(int index, const char* text, std::uint64_t length, bool copy) {
  check_stmt();
  return sqlite3_bind_text64(m_stmt, index, text, length, copy ? SQLITE_TRANSIENT : SQLITE_STATIC,
                             SQLITE_UTF8);
}

int statement0::bind_blob64(int index, const void* data, std::uint64_t length, bool copy) {
  check_stmt();
  return sqlite3_bind_blob64(m_stmt, index, data, length, copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
}

// Keeps the bindings. SQLite returns the error of the last step here if that step failed, so a
// non-zero code need not mean that the reset itself went wrong.
int statement0::reset() {
  check_stmt();
  return sqlite3_reset(m_stmt);
}

int statement0::step() {
  check_stmt();
  return sqlite3_step(m_stmt);
}

int statement0::clear_bindings() {
  check_stmt();
  return sqlite3_clear_bindings(m_stmt);
}

int statement0::column_count() const {
  check_stmt();
  return sqlite3_column_count(m_stmt);
}

// Zero unless the statement stands on a row, whereas column_count gives the number of result
// columns as soon as the statement is prepared.
int statement0::data_count() const {
  check_stmt();
  return sqlite3_data_count(m_stmt);
}

int statement0::column_type(int column) const {
  check_stmt();
  return sqlite3_column_type(m_stmt, column);
}

// Null when the column is an expression rather than a table column. This and the next two calls
// need SQLite built with column metadata.
const char* statement0::column_database_name(int column) const {
  check_stmt();
  return sqlite3_column_database_name(m_stmt, column);
}

const char* statement0::column_table_name(int column) const {
  check_stmt();
  return sqlite3_column_table_name(m_stmt, column);
}

const char* statement0::column_origin_name(int column) const {
  check_stmt();
  return sqlite3_column_origin_name(m_stmt, column);
}

const char* statement0::column_name(int column) const {
  check_stmt();
  return sqlite3_column_name(m_stmt, column);
}

const void* statement0::column_blob(int column) const {
  check_stmt();
  return sqlite3_column_blob(m_stmt, column);
}

int statement0::column_bytes(int column) const {
  check_stmt();
  return sqlite3_column_bytes(m_stmt, column);
}

double statement0::column_double(int column) const {
  check_stmt();
  return sqlite3_column_double(m_stmt, column);
}

int statement0::column_int(int column) const {
  check_stmt();
  return sqlite3_column_int(m_stmt, column);
}

const unsigned char* statement0::column_text(int column) const {
  check_stmt();
  return sqlite3_column_text(m_stmt, column);
}

// ---- row ----

int row::size() const { return m_stmt.data_count(); }

std::string row::column_name(int column) const { return copy_of(m_stmt.column_name(column)); }

std::string row::table(int column) const { return copy_of(m_stmt.column_table_name(column)); }

std::string row::database(int column) const { return copy_of(m_stmt.column_database_name(column)); }

std::string row::origin(int column) const { return copy_of(m_stmt.column_origin_name(column)); }

// Ask for the type before reading the value: a read that converts the column leaves SQLite's type
// answer undefined.
data_type row::type(int column) const { return dt_from_sqlite(m_stmt.column_type(column)); }

int row::get_int(int column) const { return m_stmt.column_int(column); }

double row::get_double(int column) const { return m_stmt.column_double(column); }

std::string row::get_string(int column) const {
  // The text first, then its length: the order SQLite asks for.
  const auto* text = reinterpret_cast<const char*>(m_stmt.column_text(column));
  // Taken after column_text, since converting a number or UTF-16 text changes the byte count.
  // Using the length keeps embedded zero bytes, and a NULL column becomes an empty string.
  const int bytes = m_stmt.column_bytes(column);
  return text ? std::string(text, static_cast<std::size_t>(bytes)) : std::string();
}

// SQLite returns a null pointer for a zero-length blob too, so NULL and an empty blob both come
// back as an empty string; type() tells them apart.
std::string row::get_blob_as_string(int column) const {
  const blob_view blob = get_blob(column);
  return blob.data ? std::string(static_cast<const char*>(blob.data), blob.size) : std::string();
}

blob_view row::get_blob(int column) const {
  const void* data = m_stmt.column_blob(column);
  const int bytes = m_stmt.column_bytes(column);
  return {data, static_cast<std::size_t>(bytes)};
}

// ---- database ----

database::database(const std::string& path, open_mode mode,
                   std::shared_ptr<sql_error_report> reporter, bool pragmas)
    : database0(path.c_str(), static_cast<int>(mode.value), nullptr),
      m_reporter(std::move(reporter)) {
  if (pragmas) set_pragmas();
}

database::database(database&& other) noexcept
    : database0(std::move(other)),
      m_reporter(std::move(other.m_reporter)),
      m_busy_retries(other.m_busy_retries),
      m_busy_delay(other.m_busy_delay) {
  // The base was moved first, but that takes only the connection, so the reporter and retry
  // settings were still there to be read from `other`.
  _register_busy_handler();
}

database& database::operator=(database&& other) noexcept {
  if (this != &other) {
    // Closes the present connection before taking the other one. Only the database0 part of
    // `other` is moved, so its remaining members can still be read below.
    database0::operator=(std::move(other));
    m_reporter = std::move(other.m_reporter);
    m_busy_retries = other.m_busy_retries;
    m_busy_delay = other.m_busy_delay;
    _register_busy_handler();
  }
  return *this;
}

database::~database() = default;

void database::_register_busy_handler() {
  // The connection's handler context must be its current owner.
  if (is_open() && m_busy_retries >= 1) busy_handler(&database::busy_retry_handler, this);
}

void database::set_pragmas() {
  // auto_vacuum takes effect only while the database has no tables, short of a VACUUM;
  // foreign_keys lasts as long as the connection, so it must be set on every open.
  database0::exec("PRAGMA auto_vacuum = FULL", nullptr, nullptr, nullptr);
  database0::exec("PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
}

void database::set_busy_retries(int retries, std::chrono::milliseconds delay) {
  check_handle();
  m_busy_retries = retries;
  m_busy_delay = delay;
  // A zero timeout clears the handler, so a locked database fails at once.
  if (retries < 1) {
    busy_timeout(0);
  } else {
    busy_handler(&database::busy_retry_handler, this);
  }
}

// SQLite passes back the pointer given at registration. A non-zero answer makes it try the lock
// again; zero lets the statement fail as busy.
int database::busy_retry_handler(void* db, int count) {
  return static_cast<database*>(db)->check_retry(count) ? 1 : 0;
}

// `count` is how often the handler has already run for this lock. With 3 retries the counts 0, 1
// and 2 wait and retry, and count 3 gives up.
bool database::check_retry(int count) {
  if (m_busy_retries <= count) return false;
  if (m_busy_delay >= std::chrono::milliseconds(1)) {
    using nanos = std::chrono::nanoseconds;
    // The delay is clamped before conversion: a millisecond count is multiplied by 1,000,000,
    // which overflows 64 bits above 9,223,372,036,854 ms.
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(nanos::max());
    std::this_thread::sleep_for(
        m_busy_delay > longest ? nanos::max() : std::chrono::duration_cast<nanos>(m_busy_delay));
  }
  return true;
}

result_code database::exec(const std::string& sql, std::string& err) {
  return rc_from_sqlite(_exec_strings(sql, nullptr, &err));
}

void database::exec(const std::string& sql) { _exec_strings(sql, nullptr, nullptr); }

namespace {

// Lives on the stack of _exec_strings for one sqlite3_exec call and carries an exception from the
// callback back across it.
struct string_row_context {
  const database::string_row_fn* fn;
  std::exception_ptr error;
};

int string_row_callback(void* context, int columns, char** values, char** /*names*/) {
  auto* ctx = static_cast<string_row_context*>(context);
  try {
    std::vector<std::string> values_of_row;
    values_of_row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) values_of_row.emplace_back(values[i] ? values[i] : "");
    // A non-zero return makes sqlite3_exec stop and report SQLITE_ABORT.
    return (*ctx->fn)(values_of_row) ? 0 : 1;
  } catch (...) {
    // Nothing may unwind through SQLite's frames: stop the run and rethrow after it returned.
    ctx->error = std::current_exception();
    return 1;
  }
}

}  // namespace

// Runs through sqlite3_exec. With `err` the code is returned and SQLite's text copied into it;
// without, check_ok throws.
int database::_exec_strings(const std::string& sql, const string_row_fn& fn, std::string* err) {
  // Holds a pointer to `fn`, not a copy, which is enough because sqlite3_exec finishes before this
  // function returns.
  string_row_context context{fn ? &fn : nullptr, nullptr};
  char* error = nullptr;
  const int code = database0::exec(sql.c_str(), fn ? &string_row_callback : nullptr,
                                   fn ? &context : nullptr, &error);
  const bool has_text = error != nullptr;
  // The text is copied and SQLite's buffer freed before anything below can throw, so no path leaks
  // it.
  const std::string text = copy_of(error);
  sqlite3_free(error);
  // Comes before the code is looked at: a callback that threw also yields SQLITE_ABORT, which
  // would hide the exception.
  if (context.error) std::rethrow_exception(context.error);
  if (err) {
    if (code != SQLITE_OK && has_text) *err = text;
    return code;
  }
  // check_ok accepts SQLITE_ABORT, so a callback that returns false ends the throwing form
  // quietly.
  check_ok(code, has_text ? text.c_str() : nullptr);
  return code;
}

result_code database::exec(const std::string& sql, const string_row_fn& fn, std::string& err) {
  return rc_from_sqlite(_exec_strings(sql, fn, &err));
}

void database::exec(const std::string& sql, const string_row_fn& fn) {
  _exec_strings(sql, fn, nullptr);
}

namespace {

// The returned function keeps a reference, so `rows` must outlive the run. Rows appended before a
// failure stay in it.
database::string_row_fn appender(database::rows_t& rows) {
  return [&rows](const std::vector<std::string>& values) {
    rows.push_back(values);
    return true;
  };
}

}  // namespace

result_code database::exec(const std::string& sql, rows_t& rows, std::string& err) {
  return exec(sql, appender(rows), err);
}

void database::exec(const std::string& sql, rows_t& rows) { exec(sql, appender(rows)); }

// Runs each statement of the text in turn. For "CREATE TABLE t(a); SELECT a FROM t" the first
// prepare leaves `tail` behind the first semicolon and the next pass starts there. Each statement
// is prepared after the previous one has run, so the SELECT can see the new table.
int database::_exec(const std::string& sql, const row_fn& fn, std::string& err) {
  const char* position = sql.c_str();
  const char* const end = position + sql.size();
  while (position != end && *position != '\0') {
    const char* tail = nullptr;
    statement0 stmt(*this, position, -1, &tail);
    int code = SQLITE_DONE;
    // A trailing blank or comment gives an empty handle. It is skipped with `code` still at
    // SQLITE_DONE, so the loop moves on.
    if (!stmt.is_empty()) {
      // One row object serves the whole loop: it refers to the statement and shows whichever row
      // that stands on.
      const row current(stmt);
      while ((code = stmt.step()) == SQLITE_ROW) {
        if (!fn(current)) {
          err = "query aborted";
          code = SQLITE_ABORT;
          break;
        }
      }
    }
    position = tail ? tail : end;
    // Leaves the later statements unrun. What earlier ones did stays unless the caller wrapped the
    // text in a transaction.
    if (code != SQLITE_DONE) return code;
  }
  return SQLITE_OK;
}

result_code database::exec(const std::string& sql, const row_fn& fn, std::string& err) {
  // The run works on its own copy, so state that the callable changes inside itself does not reach
  // the caller's object.
  const row_fn copy = fn;
  try {
    // Prepare errors arrive as sql_exception and are turned back into a code and text below. Other
    // exceptions from the callback pass through to the caller.
    return rc_from_sqlite(_exec(sql, copy, err));
  } catch (const sql_exception& e) {
    err = e.error_msg();
    return e.result_code();
  }
}

void database::exec(const std::string& sql, const row_fn& fn) {
  std::string error;
  const int code = _exec(sql, fn, error);
  check_ok(code, error.c_str());
}

void database::check_ok(int code, const char* error) {
  if (code == SQLITE_OK || code == SQLITE_ABORT) return;
  if (error) throw sql_exception(code, std::string(error));
  throw sql_exception(code, native());
}

void database::check_done(int code) {
  if (code == SQLITE_ABORT || code == SQLITE_DONE) return;
  throw sql_exception(code, native());
}

// ---- transaction ----

transaction::transaction(database& db, transaction_type type) : m_db(db) {
  const char* sql = type == transaction_type::immediate   ? "BEGIN IMMEDIATE"
                    : type == transaction_type::exclusive ? "BEGIN EXCLUSIVE"
                                                          : "BEGIN DEFERRED";
  // If BEGIN fails this throws, the destructor does not run, and no rollback is tried for a
  // transaction that was not started.
  _run(sql, nullptr);
}

transaction::~transaction() {
  if (m_rollback_requested || m_commit_requested) return;
  // An exception leaving a destructor would terminate the program, so all are swallowed, including
  // those from a closed connection or from the reporter.
  try {
    std::string err;
    if (rollback(err) != result_code::ok) {
      if (auto reporter = m_db.get_reporter()) {
        reporter->report("Failure during sql transaction automatic rollback");
      }
    }
  } catch (...) {
  }
}

int transaction::_run(const char* sql, std::string* err) {
  char* error = nullptr;
  // The qualified name picks the raw call that returns a code; database's own exec overloads hide
  // it.
  const int code = m_db.database0::exec(sql, nullptr, nullptr, &error);
  const bool has_text = error != nullptr;
  const std::string text = copy_of(error);
  sqlite3_free(error);
  if (err) {
    if (code != SQLITE_OK && has_text) *err = text;
    return code;
  }
  m_db.check_ok(code, has_text ? text.c_str() : nullptr);
  return code;
}

result_code transaction::commit(std::string& err) {
  // Set before the run, so even a failed COMMIT turns off the automatic rollback. After a busy
  // failure SQLite keeps the transaction open, and the caller has to commit again or roll back.
  m_commit_requested = true;
  return rc_from_sqlite(_run("COMMIT;", &err));
}

void transaction::commit() {
  m_commit_requested = true;
  _run("COMMIT;", nullptr);
}

result_code transaction::rollback(std::string& err) {
  m_rollback_requested = true;
  return rc_from_sqlite(_run("ROLLBACK;", &err));
}

void transaction::rollback() {
  m_rollback_requested = true;
  _run("ROLLBACK;", nullptr);
}

// ---- command ----

command::command(database& db, const std::string& sql)
    : m_db(db), m_stmt(db, sql.c_str(), -1, nullptr) {}

// Reads the message straight after the failing call, before another call on the connection
// replaces it.
result_code command::treat_rc(int code, std::string& err) {
  if (code != SQLITE_OK) err = copy_of(m_db.errmsg());
  return rc_from_sqlite(code);
}

void command::_throw_unless_ok(int code) {
  if (code != SQLITE_OK && code != SQLITE_ABORT) throw sql_exception(code, m_db.native());
}

// Here and in the overloads below, indexes start at 1; one outside the statement's parameters is
// refused with 25.
result_code command::bind(int index, double value, std::string& err) {
  return treat_rc(m_stmt.bind_double(index, value), err);
}

void command::bind(int index, double value) { _throw_unless_ok(m_stmt.bind_double(index, value)); }

result_code command::bind(int index, int value, std::string& err) {
  return treat_rc(m_stmt.bind_int(index, value), err);
}

void command::bind(int index, int value) { _throw_unless_ok(m_stmt.bind_int(index, value)); }

result_code command::bind(int index, const std::string& text, bool copy, std::string& err) {
  return treat_rc(m_stmt.bind_text64(index, text.data(), text.size(), copy), err);
}

void command::bind(int index, const std::string& text, bool copy) {
  _throw_unless_ok(m_stmt.bind_text64(index, text.data(), text.size(), copy));
}

result_code command::bind_blob(int index, const std::string& bytes, bool copy, std::string& err) {
  // data() is non-null even for an empty string, so that binds as a zero-length blob and not as
  // NULL.
  return treat_rc(m_stmt.bind_blob64(index, bytes.data(), bytes.size(), copy), err);
}

void command::bind_blob(int index, const std::string& bytes, bool copy) {
  _throw_unless_ok(m_stmt.bind_blob64(index, bytes.data(), bytes.size(), copy));
}

result_code command::execute(std::string& err) {
  int code = m_stmt.step();
  // The reset makes the command ready to be bound and run again. Its code replaces the step's, so
  // success reads as 0, not 100 or 101. A statement that yields rows is stepped to the first one
  // only.
  if (is_step_success(code)) code = m_stmt.reset();
  if (!is_step_success(code)) err = copy_of(m_db.errmsg());
  return rc_from_sqlite(code);
}

void command::execute() {
  std::string err;
  const result_code code = execute(err);
  if (!is_step_success(static_cast<int>(code))) {
    throw sql_exception(code, copy_of(m_db.errmsg()));
  }
}

result_code command::clear(std::string& err) { return treat_rc(m_stmt.clear_bindings(), err); }

void command::clear() { _throw_unless_ok(m_stmt.clear_bindings()); }

// ---- query ----

query::query(database& db, const std::string& sql)
    : m_db(db), m_stmt(db, sql.c_str(), -1, nullptr), m_row(m_stmt) {}

// Bind before begin(): once the statement has been stepped, SQLite refuses new bindings with 21
// until it is reset.
void query::bind(int index, const std::string& text, bool copy) {
  const int code = m_stmt.bind_text64(index, text.data(), text.size(), copy);
  if (code != SQLITE_OK && code != SQLITE_ABORT) throw sql_exception(code, m_db.native());
}

// begin() passes 100, so the first row is fetched right here; end() passes 101, so no step is
// taken.
query::iterator::iterator(query* q, int code) : m_query(q), m_code(code) { _step(); }

query::iterator& query::iterator::operator++() {
  _step();
  return *this;
}

void query::iterator::_step() {
  // Once the rows have run out, further increments do nothing; another step would make SQLite
  // start the statement again.
  if (m_code != SQLITE_ROW) return;
  // With two rows, begin() and the first increment get 100 and the second increment gets 101,
  // which equals end(). Iterators of one query share its statement, so advancing one moves the row
  // seen through the others.
  m_code = m_query->m_stmt.step();
  if (m_code != SQLITE_ROW && m_code != SQLITE_DONE) {
    throw sql_exception(m_code, m_query->m_db.native());
  }
}

}  // namespace kelv::sql
