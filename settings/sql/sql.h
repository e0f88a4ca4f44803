#pragma once
// A thin layer over SQLite: move-only owning handles for connections and prepared statements,
// SQLite's result codes as an enumeration, one exception type, plain and row-callback runs,
// prepared commands with typed parameters, prepared queries walked with an iterator, and scoped
// transactions that roll back by themselves.
//
// Almost every operation comes twice: a reporting form that takes a std::string& for the error
// text and returns a result_code, and a throwing form that throws sql_exception. Every reporting
// form passes its code through rc_from_sqlite, so a code outside the enumeration surfaces as the
// std::runtime_error "Unknown sqlite return code.". An operation on a closed connection handle
// throws sql_exception(200, "NULL database handle !"), on an empty statement handle
// sql_exception(200, "NULL statement").
//
// Threads: the layer takes no locks; whether one connection may serve several threads is
// SQLite's matter (NOMUTEX / FULLMUTEX). The busy retry delay sleeps the thread running the
// statement. The layer logs nothing.
//
// Ownership: a statement, command, query, row or transaction refers to its connection and must
// not outlive it. A query is pinned where it was constructed (its row refers to its statement).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelv::sql {

// SQLite's primary result codes with SQLite's numbers, and 200 for this layer's own errors.
enum class result_code : std::int32_t {
  ok = 0,
  error = 1,
  internal = 2,
  perm = 3,
  abort = 4,
  busy = 5,
  locked = 6,
  nomem = 7,
  readonly = 8,
  interrupt = 9,
  ioerr = 10,
  corrupt = 11,
  notfound = 12,
  full = 13,
  cantopen = 14,
  protocol = 15,
  empty = 16,
  schema = 17,
  toobig = 18,
  constraint = 19,
  mismatch = 20,
  misuse = 21,
  nolfs = 22,
  auth = 23,
  format = 24,
  range = 25,
  notadb = 26,
  notice = 27,
  warning = 28,
  row = 100,
  done = 101,
  wrapper_error = 200,
};

// Open flags, handed to sqlite3_open_v2 unchanged.
struct open_mode {
  std::uint32_t value = 0;

  static const open_mode READONLY;
  static const open_mode READWRITE;
  static const open_mode CREATE;
  static const open_mode URI;
  static const open_mode MEMORY;
  static const open_mode NOMUTEX;
  static const open_mode FULLMUTEX;
  static const open_mode SHAREDCACHE;
  static const open_mode PRIVATECACHE;
  static const open_mode NOFOLLOW;

  friend constexpr open_mode operator|(open_mode a, open_mode b) { return {a.value | b.value}; }
  friend constexpr bool operator==(open_mode a, open_mode b) = default;
};
inline constexpr open_mode open_mode::READONLY{0x1};
inline constexpr open_mode open_mode::READWRITE{0x2};
inline constexpr open_mode open_mode::CREATE{0x4};
inline constexpr open_mode open_mode::URI{0x40};
inline constexpr open_mode open_mode::MEMORY{0x80};
inline constexpr open_mode open_mode::NOMUTEX{0x8000};
inline constexpr open_mode open_mode::FULLMUTEX{0x10000};
inline constexpr open_mode open_mode::SHAREDCACHE{0x20000};
inline constexpr open_mode open_mode::PRIVATECACHE{0x40000};
inline constexpr open_mode open_mode::NOFOLLOW{0x1000000};

enum class data_type : std::int32_t { null = 0, integer = 1, floating = 2, text = 3, blob = 4 };

enum class transaction_type : std::int32_t { deferred = 0, immediate = 1, exclusive = 2 };

// How a database tells its owner about failures it cannot throw (the automatic rollback).
class sql_error_report {
 public:
  virtual void report(const char* message) = 0;
  virtual ~sql_error_report() = default;
};

// 0-28, 100, 101 and 200 unchanged; anything else throws std::runtime_error
// "Unknown sqlite return code.".
result_code rc_from_sqlite(int code);
// SQLite's column types 1-4 unchanged, 5 (null) as 0; anything else throws std::runtime_error
// "Unknown sqlite datatype.".
data_type dt_from_sqlite(int type);

class sql_exception : public std::runtime_error {
 public:
  // The connection's current message; the code goes through rc_from_sqlite.
  sql_exception(int code, sqlite3* connection);
  // The code goes through rc_from_sqlite.
  sql_exception(int code, const std::string& message);
  sql_exception(::kelv::sql::result_code code, const std::string& message);

  // "(" + the code's text + ") " + message; the code's text is "wrapper error" for 200 and
  // SQLite's own text otherwise.
  static std::string format_error(::kelv::sql::result_code code, const std::string& message);

  ::kelv::sql::result_code result_code() const { return m_code; }
  std::string error_msg() const { return m_message; }

 private:
  struct from_message {};
  sql_exception(from_message, std::string message, int code);

  ::kelv::sql::result_code m_code;
  std::string m_message;
};

class manager {
 public:
  // sqlite3_initialize; a failure throws std::runtime_error "Failed to initialize sqlite engine".
  static void Initialize();
  // sqlite3_shutdown; its result is ignored.
  static void Shutdown();
};

// Owning handle of one connection. Move-only; a moved-from handle is closed.
class database0 {
 public:
  // sqlite3_open_v2; a failure closes what SQLite returned and throws
  // sql_exception(code, "Can't open database").
  database0(const char* path, int flags, const char* vfs);
  database0(database0&& other) noexcept;
  database0& operator=(database0&& other) noexcept;
  database0(const database0&) = delete;
  database0& operator=(const database0&) = delete;
  ~database0();

  bool is_open() const { return m_handle != nullptr; }
  void check_handle() const;
  // The connection, after check_handle.
  sqlite3* native() const;

  int busy_handler(int (*handler)(void*, int), void* context);
  int busy_timeout(int milliseconds);
  int exec(const char* sql, int (*callback)(void*, int, char**, char**), void* context,
           char** error);
  const char* errmsg();
  int changes();

 private:
  void close() noexcept;
  sqlite3* m_handle = nullptr;
};

// Owning handle of one prepared statement. Move-only; text without a statement prepares into an
// empty handle.
class statement0 {
 public:
  // sqlite3_prepare_v2; a failure throws sql_exception(code, connection).
  statement0(database0& db, const char* sql, int bytes, const char** tail);
  statement0(statement0&& other) noexcept;
  statement0& operator=(statement0&& other) noexcept;
  statement0(const statement0&) = delete;
  statement0& operator=(const statement0&) = delete;
  ~statement0();

  bool is_empty() const { return m_stmt == nullptr; }
  void check_stmt() const;

  int bind_double(int index, double value);
  int bind_int(int index, int value);
  int bind_text(int index, const char* text, int length, bool copy);
  int bind_text(int index, const char* text, int length, void (*destructor)(void*));
  int bind_blob(int index, const void* data, int length, bool copy);
  int bind_blob(int index, const void* data, int length, void (*destructor)(void*));
  // 64-bit lengths: a value past SQLite's limit is refused with 18 instead of being cut.
  int bind_text64(int index, const char* text, std::uint64_t length, bool copy);
  int bind_blob64(int index, const void* data, std::uint64_t length, bool copy);
  int reset();
  int step();
  int clear_bindings();

  int column_count() const;
  int data_count() const;
  int column_type(int column) const;
  const char* column_database_name(int column) const;
  const char* column_table_name(int column) const;
  const char* column_origin_name(int column) const;
  const char* column_name(int column) const;
  const void* column_blob(int column) const;
  int column_bytes(int column) const;
  double column_double(int column) const;
  int column_int(int column) const;
  const unsigned char* column_text(int column) const;

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// A blob column's bytes, valid until the statement moves on.
struct blob_view {
  const void* data = nullptr;
  std::size_t size = 0;
};

// Reads whatever row its statement currently stands on.
class row {
 public:
  explicit row(const statement0& stmt) : m_stmt(stmt) {}

  int size() const;
  std::string column_name(int column) const;
  std::string table(int column) const;
  std::string database(int column) const;
  std::string origin(int column) const;
  data_type type(int column) const;
  int get_int(int column) const;
  double get_double(int column) const;
  std::string get_string(int column) const;
  std::string get_blob_as_string(int column) const;
  blob_view get_blob(int column) const;

 private:
  const statement0& m_stmt;
};

class database : public database0 {
 public:
  using string_row_fn = std::function<bool(const std::vector<std::string>&)>;
  using row_fn = std::function<bool(const row&)>;
  using rows_t = std::vector<std::vector<std::string>>;

  // Opens with no VFS name and no busy handler; `pragmas` runs set_pragmas.
  database(const std::string& path, open_mode mode, std::shared_ptr<sql_error_report> reporter,
           bool pragmas);
  // Moves take the reporter and the retry settings along and register the busy handler with the
  // new owner; the source is left closed.
  database(database&& other) noexcept;
  database& operator=(database&& other) noexcept;
  ~database();

  // "PRAGMA auto_vacuum = FULL" and "PRAGMA foreign_keys = ON"; results ignored.
  void set_pragmas();
  // Below 1 removes any busy handler; otherwise a locked database is retried `retries` times,
  // `delay` apart, before the statement fails with 5.
  void set_busy_retries(int retries, std::chrono::milliseconds delay);
  static int busy_retry_handler(void* database, int count);
  bool check_retry(int count);

  result_code exec(const std::string& sql, std::string& err);
  void exec(const std::string& sql);
  // String rows: a null value arrives as "". An exception thrown by `fn` stops the run and is
  // rethrown to the caller once SQLite has returned.
  result_code exec(const std::string& sql, const string_row_fn& fn, std::string& err);
  void exec(const std::string& sql, const string_row_fn& fn);
  // Appends every row to `rows` (not cleared first).
  result_code exec(const std::string& sql, rows_t& rows, std::string& err);
  void exec(const std::string& sql, rows_t& rows);
  // Typed rows; a false from `fn` stops the run with 4 and "query aborted".
  result_code exec(const std::string& sql, const row_fn& fn, std::string& err);
  void exec(const std::string& sql, const row_fn& fn);

  // Accepts 0 and 4; otherwise throws with `error`, or the connection's message when null.
  void check_ok(int code, const char* error);
  // Accepts 4 and 101; otherwise throws sql_exception(code, connection).
  void check_done(int code);

  std::shared_ptr<sql_error_report> get_reporter() const { return m_reporter; }

 private:
  int _exec(const std::string& sql, const row_fn& fn, std::string& err);
  int _exec_strings(const std::string& sql, const string_row_fn& fn, std::string* err);
  void _register_busy_handler();

  std::shared_ptr<sql_error_report> m_reporter;
  std::int32_t m_busy_retries = 0;
  std::chrono::milliseconds m_busy_delay{0};
};

// A scoped transaction: rolled back at destruction unless commit or rollback was called
// (successfully or not). A failed automatic rollback goes to the database's reporter.
class transaction {
 public:
  // "BEGIN IMMEDIATE" for 1, "BEGIN EXCLUSIVE" for 2, "BEGIN DEFERRED" otherwise; throws on
  // failure.
  transaction(database& db, transaction_type type);
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  ~transaction();

  result_code commit(std::string& err);
  void commit();
  result_code rollback(std::string& err);
  void rollback();

 private:
  int _run(const char* sql, std::string* err);

  database& m_db;
  bool m_rollback_requested = false;
  bool m_commit_requested = false;
};

// A prepared statement run for its effect; only the text's first statement counts.
class command {
 public:
  command(database& db, const std::string& sql);

  result_code bind(int index, double value, std::string& err);
  void bind(int index, double value);
  result_code bind(int index, int value, std::string& err);
  void bind(int index, int value);
  // With `copy` false the caller's string must stay unchanged until the statement is rebound,
  // cleared or destroyed.
  result_code bind(int index, const std::string& text, bool copy, std::string& err);
  void bind(int index, const std::string& text, bool copy);
  result_code bind_blob(int index, const std::string& bytes, bool copy, std::string& err);
  void bind_blob(int index, const std::string& bytes, bool copy);

  // One step, then a reset (bindings stay) when it succeeded.
  result_code execute(std::string& err);
  void execute();

  result_code clear(std::string& err);
  void clear();

 private:
  result_code treat_rc(int code, std::string& err);
  void _throw_unless_ok(int code);

  database& m_db;
  statement0 m_stmt;
};

// A prepared read statement, walked once with its iterator.
class query {
 public:
  class iterator {
   public:
    // Steps at once when `code` is 100.
    iterator(query* q, int code);
    iterator& operator++();
    const row& operator*() const { return m_query->m_row; }
    bool operator==(const iterator& other) const {
      return m_query == other.m_query && m_code == other.m_code;
    }
    bool operator!=(const iterator& other) const { return !(*this == other); }

   private:
    void _step();
    query* m_query;
    int m_code;
  };

  query(database& db, const std::string& sql);
  query(const query&) = delete;
  query& operator=(const query&) = delete;

  iterator begin() { return iterator(this, 100); }
  iterator end() { return iterator(this, 101); }

  // Binding for parameters of the query's text, as command's throwing forms do.
  void bind(int index, const std::string& text, bool copy);

 private:
  database& m_db;
  statement0 m_stmt;
  row m_row;
};

}  // namespace kelv::sql
