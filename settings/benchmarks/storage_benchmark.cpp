// The settings storage and the SQL layer against bare SQLite C API loops running the same
// statements with the same pragmas. The folder comes from KELV_BENCH_DIR (default /tmp): point it
// at a tmpfs to see the layer, at a disk to see the whole write.
//
//   KELV_BENCH_DIR=/dev/shm settings_storage_benchmark --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sql/sql.h"
#include "storage/db_storage.h"

namespace {

constexpr int kDocuments = 10000;
// Both row benchmarks insert all rows inside one transaction, so this count weighs binding,
// stepping and column reads rather than commits.
constexpr int kRows = 100000;

// Called before the database is opened, so that each iteration starts without earlier rows. The
// file must not be unlinked while a connection still uses it, which is why the callers close their
// database at the end of an iteration.
std::string fresh_file(const char* name) {
  const char* dir = std::getenv("KELV_BENCH_DIR");
  const std::string file = std::string(dir ? dir : "/tmp") + "/" + name;
  for (const char* suffix : {"", "-journal"}) ::unlink((file + suffix).c_str());
  return file;
}

// The text is built on the first call and shared afterwards, so the loops do not pay for
// allocating 4,096 bytes per write.
const std::string& document() {
  static const std::string text(4096, 'x');
  return text;
}

// Returns an open connection that the caller must close. Results are ignored throughout, so a
// folder that cannot be written shows up only as meaningless timings.
sqlite3* bare_open(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // auto_vacuum goes first because it must be set before the first table exists; foreign_keys
  // applies to this connection and is not stored in the file.
  for (const char* pragma : {"PRAGMA auto_vacuum = FULL", "PRAGMA foreign_keys = ON",
                             "PRAGMA journal_mode = DELETE", "PRAGMA synchronous = FULL"}) {
    sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS data(_id INTEGER PRIMARY KEY,_date_created datetime "
               "default current_timestamp,file BLOB NOT NULL);",
               nullptr, nullptr, nullptr);
  return db;
}

void storage_write_then_read(benchmark::State& state) {
  for (auto _ : state) {
    // Opening and closing the storage fall inside the timed region, as bare_open and sqlite3_close
    // do in the bare counterpart.
    kelv::settings_storage::db_storage storage("settings", fresh_file("bench_storage.db"));
    for (int i = 0; i < kDocuments; ++i) storage.write(document());
    for (int i = 0; i < kDocuments; ++i) benchmark::DoNotOptimize(storage.read_all());
  }
}

void bare_write_then_read(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = bare_open(fresh_file("bench_bare.db"));
    for (int i = 0; i < kDocuments; ++i) {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_stmt* stmt = nullptr;
      // Preparing inside the loop makes each write pay for compiling its statement, unlike
      // bare_rows, which prepares once and resets.
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO data(_id, FILE) VALUES(1, ?)", -1, &stmt,
                         nullptr);
      // SQLITE_TRANSIENT has SQLite copy the 4,096 bytes, so that copy is part of the bare cost.
      sqlite3_bind_blob64(stmt, 1, document().data(), document().size(), SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    for (int i = 0; i < kDocuments; ++i) {
      sqlite3_stmt* stmt = nullptr;
      // _id is an INTEGER PRIMARY KEY and therefore an alias of ROWID; with the single row 1 the
      // ordering simply selects that row.
      sqlite3_prepare_v2(db, "SELECT file FROM data ORDER BY ROWID DESC LIMIT 1", -1, &stmt,
                         nullptr);
      std::string text;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(stmt, 0);
        // The bytes are copied before the next step, which invalidates the column pointer.
        text.assign(static_cast<const char*>(blob), sqlite3_column_bytes(stmt, 0));
      }
      sqlite3_finalize(stmt);
      benchmark::DoNotOptimize(text);
    }
    sqlite3_close(db);
  }
}

void layer_rows(benchmark::State& state) {
  for (auto _ : state) {
    kelv::sql::database db(fresh_file("bench_layer_rows.db"),
                           kelv::sql::open_mode::READWRITE | kelv::sql::open_mode::CREATE, nullptr,
                           true);
    db.exec("CREATE TABLE t(a INTEGER, b TEXT)");
    {
      // One transaction around all inserts avoids a commit per row. The block ends the command and
      // the transaction before the read begins.
      kelv::sql::transaction tr(db, kelv::sql::transaction_type::immediate);
      kelv::sql::command insert(db, "INSERT INTO t VALUES(?, ?)");
      const std::string text = "row text";
      for (int i = 0; i < kRows; ++i) {
        insert.bind(1, i);
        // No copy is requested: `text` stays unchanged through every execute that reads it.
        insert.bind(2, text, false);
        insert.execute();
      }
      tr.commit();
    }
    // Reading both columns into a sum keeps the work observable. The total is 4,999,950,000 for
    // the integers plus 100,000 times 8 characters, 5,000,750,000 in all, which needs a 64-bit
    // long.
    long sum = 0;
    // Declared after `db`, so the statement is finalized before the connection closes.
    kelv::sql::query q(db, "SELECT a, b FROM t");
    for (auto it = q.begin(); it != q.end(); ++it) {
      sum += (*it).get_int(0) + static_cast<long>((*it).get_string(1).size());
    }
    benchmark::DoNotOptimize(sum);
  }
}

void bare_rows(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = bare_open(fresh_file("bench_bare_rows.db"));
    sqlite3_exec(db, "CREATE TABLE t(a INTEGER, b TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
    const std::string text = "row text";
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_text64(insert, 2, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
      sqlite3_step(insert);
      // A stepped statement must be reset before it can be bound again; without this the next bind
      // is refused with SQLITE_MISUSE.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    long sum = 0;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT a, b FROM t", -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(select, 1);
      // The temporary string mirrors the copy that row::get_string makes in layer_rows.
      sum += sqlite3_column_int(select, 0) +
             static_cast<long>(
                 std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(select, 1))
                     .size());
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    benchmark::DoNotOptimize(sum);
  }
}

// 1,000 writes of a 1 MiB document: the file must not grow past one document and its overhead.
void storage_large_documents(benchmark::State& state) {
  for (auto _ : state) {
    const std::string file = fresh_file("bench_large.db");
    kelv::settings_storage::db_storage storage("settings", file);
    std::string text(1 << 20, 'y');
    for (int i = 0; i < 1000; ++i) {
      // One byte changes per write, so no two successive documents are equal: the first begins
      // "zyy", the second "zzy".
      text[static_cast<std::size_t>(i)] = 'z';
      storage.write(text);
    }
    struct stat info {};
    ::stat(file.c_str(), &info);
    // Measured after the last write, with the storage still open. A file of 1,052,672 bytes, one
    // document plus 4,096, would show as about 1.004.
    state.counters["file_MiB"] = static_cast<double>(info.st_size) / (1 << 20);
  }
}

void bare_large_documents(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = bare_open(fresh_file("bench_bare_large.db"));
    std::string text(1 << 20, 'y');
    for (int i = 0; i < 1000; ++i) {
      text[static_cast<std::size_t>(i)] = 'z';
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO data(_id, FILE) VALUES(1, ?)", -1, &stmt,
                         nullptr);
      // The bare loop copies the whole 1 MiB on each bind, because the binding is
      // SQLITE_TRANSIENT.
      sqlite3_bind_blob64(stmt, 1, text.data(), text.size(), SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }
}

}  // namespace

// The fixed count replaces the library's own search for an iteration count; one pass already
// contains 1,000 writes.
BENCHMARK(bare_large_documents)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(storage_large_documents)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(storage_write_then_read)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(bare_write_then_read)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(layer_rows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bare_rows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
