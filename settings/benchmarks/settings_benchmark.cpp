// The settings store against a bare JSON document: changes and reads in memory against an
// nlohmann::json under a std::shared_mutex, and the whole-document flush against dumping at
// indent 2, parsing and writing the text with the bare SQLite C API. The folder comes from
// KELV_BENCH_DIR (default /tmp); the peak resident size is reported as the counter "max_rss_kib".
//
//   KELV_BENCH_DIR=/dev/shm settings_benchmark --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/settings_base_impl.h"
#include "sql/sql.h"
#include "storage/db_storage.h"

namespace {

constexpr int kOperations = 10000;

// With the variable unset and `name` "a.db" this yields "/tmp/a.db". The empty suffix removes the
// database itself, and "-journal" removes a rollback journal left by an interrupted run, which
// SQLite could otherwise apply to the new file. The result of unlink is ignored, so a missing file
// is fine.
std::string fresh_file(const char* name) {
  const char* dir = std::getenv("KELV_BENCH_DIR");
  const std::string file = std::string(dir ? dir : "/tmp") + "/" + name;
  for (const char* suffix : {"", "-journal"}) ::unlink((file + suffix).c_str());
  return file;
}

std::string key_of(int i) { return "key_" + std::to_string(i); }

// ru_maxrss is a high-water mark for the whole process: it does not fall between benchmarks, so a
// figure also covers whatever ran earlier. Linux gives it in KiB, which the counter's name relies
// on.
void report_rss(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

// `store` receives the address of `storage`, so `storage` has to be declared first: members are
// built in this order and destroyed in reverse, which keeps the storage alive until the store is
// gone.
struct store_over_db {
  explicit store_over_db(const char* name)
      : storage("settings", fresh_file(name)),
        store(new kelv::settings_base::impl("/nonexistent/settings.db", "settings_transferred",
                                            &storage, std::chrono::seconds(1), false)) {}
  kelv::settings_storage::db_storage storage;
  std::unique_ptr<kelv::settings_base::impl> store;
};

void store_changes_and_reads(benchmark::State& state) {
  kelv::sql::manager::Initialize();
  for (auto _ : state) {
    // Deleting the old file and building the fixture stay off the clock.
    state.PauseTiming();
    auto fixture = std::make_unique<store_over_db>("settings_bench_ops.db");
    state.ResumeTiming();
    for (int i = 0; i < kOperations; ++i) fixture->store->set_value(key_of(i), true);
    for (int i = 0; i < kOperations; ++i) {
      benchmark::DoNotOptimize(fixture->store->bool_value(key_of(i), false));
    }
    // The store is destroyed with the clock stopped, so whatever its destructor does is not
    // counted as changes or reads.
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
  }
}

void bare_changes_and_reads(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_mutex mutex;
    nlohmann::json document = nlohmann::json::object();
    for (int i = 0; i < kOperations; ++i) {
      // The lock is taken per key, not around the loop, so 10,000 uncontended acquisitions are
      // part of the measured cost.
      std::unique_lock<std::shared_mutex> guard(mutex);
      document[key_of(i)] = true;
    }
    for (int i = 0; i < kOperations; ++i) {
      std::shared_lock<std::shared_mutex> guard(mutex);
      const auto found = document.find(key_of(i));
      // get<bool>() throws on a value of another type, so the type test has to come before it.
      benchmark::DoNotOptimize(found != document.end() && found->is_boolean() &&
                               found->get<bool>());
    }
  }
}

void store_flush(benchmark::State& state) {
  kelv::sql::manager::Initialize();
  store_over_db fixture("settings_bench_flush.db");
  // Filling happens before the timed loop and no key is set between iterations, so the loop times
  // flush_now alone.
  for (int i = 0; i < state.range(0); ++i) fixture.store->set_value(key_of(i), true);
  for (auto _ : state) benchmark::DoNotOptimize(fixture.store->flush_now());
  report_rss(state);
}

void bare_flush(benchmark::State& state) {
  const std::string file = fresh_file("settings_bench_bare.db");
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // auto_vacuum has to come before CREATE TABLE: once a database has tables, SQLite needs a VACUUM
  // to switch it on.
  for (const char* statement :
       {"PRAGMA auto_vacuum = FULL", "PRAGMA journal_mode = DELETE", "PRAGMA synchronous = FULL",
        "CREATE TABLE data(_id INTEGER PRIMARY KEY, _date_created datetime default "
        "current_timestamp, file BLOB NOT NULL)"}) {
    sqlite3_exec(db, statement, nullptr, nullptr, nullptr);
  }
  nlohmann::json document = nlohmann::json::object();
  for (int i = 0; i < state.range(0); ++i) document[key_of(i)] = true;
  for (auto _ : state) {
    const std::string text = document.dump(2);
    benchmark::DoNotOptimize(nlohmann::json::parse(text));
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // _id is fixed at 1, so each pass replaces the same row and the table stays at one document.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO data(_id, file) VALUES(1, ?)", -1, &stmt,
                       nullptr);
    // SQLITE_STATIC makes no copy, which holds because `text` lives until the end of the
    // iteration, past the finalize.
    sqlite3_bind_blob(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(store_changes_and_reads)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_changes_and_reads)->Unit(benchmark::kMillisecond);
BENCHMARK(store_flush)->Arg(kOperations)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_flush)->Arg(kOperations)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
