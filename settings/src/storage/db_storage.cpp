#include "storage/db_storage.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "digest/uuid.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "sentry/src/sentry.h"

namespace kelv::settings_storage {

namespace {

using kelv::sql::result_code;
using kelv::sql::sql_exception;

constexpr int kAttempts = 5;

std::atomic<std::chrono::milliseconds::rep> g_retry_pause_ms{800};
std::atomic<int> g_open_busy_retries{1000};

const char* const kCreateData =
    "CREATE TABLE IF NOT EXISTS data(_id            INTEGER PRIMARY KEY,_date_created  datetime "
    "default current_timestamp,file           BLOB NOT NULL);";
const char* const kCreateSnapshots =
    "CREATE TABLE IF NOT EXISTS snapshots(_id INTEGER   PRIMARY KEY,_date_created datetime default "
    "current_timestamp,uuid          TEXT NOT NULL,label         TEXT NOT NULL,file          BLOB "
    "NOT NULL);";

storage_exception wrap(const std::string& prefix, const sql_exception& e) {
  return storage_exception(prefix + e.error_msg(), e.result_code());
}

// A failure of opening or setting up the file: another process holding it past the busy retries
// is told as such, not as a failure to make the tables.
storage_exception wrap_setup(const std::string& prefix, const sql_exception& e,
                             const std::string& path) {
  if (e.result_code() == result_code::busy || e.result_code() == result_code::locked) {
    return storage_exception(
        "The settings database " + path + " is locked by another process: " + e.error_msg(),
        e.result_code());
  }
  return wrap(prefix, e);
}

// The columns of `table` as SQLite lists them, in order.
std::vector<std::string> columns_of(kelv::sql::database& db, const std::string& table) {
  std::vector<std::string> names;
  kelv::sql::query info(db, "PRAGMA table_info(" + table + ")");
  for (auto it = info.begin(); it != info.end(); ++it) names.push_back((*it).get_string(1));
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Tables that something else made under our names never work ("no such column" on every read):
// such a file counts as damaged, so it is set aside before the last attempt.
void check_layout(kelv::sql::database& db, const std::string& table,
                  const std::vector<std::string>& expected) {
  const std::vector<std::string> found = columns_of(db, table);
  const bool same = std::equal(found.begin(), found.end(), expected.begin(), expected.end(),
                               [](const std::string& a, const std::string& b) {
                                 return ::strcasecmp(a.c_str(), b.c_str()) == 0;
                               });
  if (same) return;
  throw sql_exception(result_code::corrupt, "table " + table + " has the columns (" +
                                                joined(found) + "), not (" + joined(expected) +
                                                ")");
}

bool is_damage(result_code code) {
  return code == result_code::corrupt || code == result_code::notadb;
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Moves a damaged database and its journal aside, never following a link.
void set_aside(const kelv::filesystem::path& path) {
  namespace fs = kelv::filesystem;
  const std::string suffix = ".corrupt-" + utc_stamp();
  const std::string name = path.string();
  if (fs::symlink_status(path).type != fs::file_type::regular) return;
  fs::rename(path, name + suffix);
  const std::string journal = name + "-journal";
  if (fs::symlink_status(journal).type == fs::file_type::regular) {
    fs::rename(journal, journal + suffix);
  }
}

void report_failure(const std::string& identifier, const std::string& texts) {
  kelv::crash_reporting::sentry::exception_event(
      kelv::crash_reporting::error, "db_storage::initialize_storage", "std::exception",
      "Failed to initialize the %s settings storage: %s", identifier.c_str(), texts.c_str());
}

// Runs `body` in an immediate transaction. The write lock is taken first, while no read lock is
// held, so SQLite waits through the busy handler; an autocommit write that already reads would be
// refused at once when another process writes (SQLite's deadlock rule). A refused commit is rolled
// back so the next write can begin.
template <typename F>
void in_write_transaction(kelv::sql::database& db, F&& body) {
  kelv::sql::transaction tr(db, kelv::sql::transaction_type::immediate);
  body();
  std::string err;
  const result_code code = tr.commit(err);
  if (code != result_code::ok) {
    std::string ignored;
    tr.rollback(ignored);
    throw sql_exception(code, err);
  }
}

}  // namespace

std::chrono::milliseconds db_storage::set_retry_pause(std::chrono::milliseconds pause) {
  return std::chrono::milliseconds(g_retry_pause_ms.exchange(pause.count()));
}

int db_storage::set_open_busy_retries(int retries) { return g_open_busy_retries.exchange(retries); }

std::unique_ptr<storage_base> db_storage::initialize_storage(const std::string& identifier,
                                                             const kelv::filesystem::path& path) {
  std::unique_ptr<storage_base> result;
  std::unordered_set<std::string> errors;
  std::vector<std::string> ordered;  // first-seen order, for a stable report
  bool damaged = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    KELV_LOG_DEBUG("%d/%d attempts to initialize the settings DB.\n", attempt, kAttempts);
    try {
      if (attempt == kAttempts && damaged) set_aside(path);
      result = std::make_unique<db_storage>(identifier, path);
      KELV_LOG_DEBUG("The settings database has been successfully initialized.\n");
      break;
    } catch (const std::exception& e) {
      const std::string text = e.what();
      if (errors.insert(text).second) ordered.push_back(text);
      if (const auto* failure = dynamic_cast<const storage_exception*>(&e)) {
        damaged = damaged || is_damage(failure->sql_code());
      }
      KELV_LOG_ERROR("Failed to initialize the settings storage: %s.\n", text.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_pause_ms.load()));
    }
  }
  if (!result) {
    std::string joined;
    for (const std::string& text : ordered) joined += (joined.empty() ? "" : ", ") + text;
    report_failure(identifier, joined);
  }
  return result;
}

db_storage::db_storage(const std::string& identifier, const kelv::filesystem::path& path)
    : storage_base(identifier, true), m_path(path) {
  load_or_create_db();
}

db_storage::~db_storage() = default;

void db_storage::load_or_create_db() {
  check_db_path();
  try {
    m_db = std::make_shared<kelv::sql::database>(m_path.string(),
                                                 kelv::sql::open_mode::READWRITE |
                                                     kelv::sql::open_mode::CREATE |
                                                     kelv::sql::open_mode::NOFOLLOW,
                                                 nullptr, true);
    // Another process (the root installer, the user's own) may hold the file for a moment. Dense
    // polling: a writer that keeps writing leaves only short gaps between its transactions.
    m_db->set_busy_retries(g_open_busy_retries.load(), std::chrono::milliseconds(1));
    std::string ignored;
    m_db->exec("PRAGMA journal_mode = DELETE", ignored);
    m_db->exec("PRAGMA synchronous = FULL", ignored);
    check_db_model();
    // Opening is retried by the factory; a write is not, and a process writing back to back on a
    // busy disk leaves its gaps seldom enough that a second of polling can miss every one.
    m_db->set_busy_retries(10000, std::chrono::milliseconds(1));
  } catch (const sql_exception& e) {
    throw wrap_setup("Failed to open or create the database: ", e, m_path.string());
  }
}

void db_storage::check_db_path() {
  namespace fs = kelv::filesystem;
  const fs::path parent = m_path.parent_path();
  if (parent.empty()) return;
  if (fs::status(parent).type != fs::file_type::not_found) return;
  if (!fs::create_directories(parent)) {
    throw std::runtime_error("Failed to create the path to the database");
  }
}

void db_storage::check_db_model() {
  try {
    kelv::sql::transaction tr(*m_db, kelv::sql::transaction_type::deferred);
    m_db->exec(kCreateData);
    m_db->exec(kCreateSnapshots);
    tr.commit();
    check_layout(*m_db, "data", {"_id", "_date_created", "file"});
    check_layout(*m_db, "snapshots", {"_id", "_date_created", "uuid", "label", "file"});
    // A damaged file fails here rather than at every later write.
    std::string verdict;
    kelv::sql::query check(*m_db, "PRAGMA quick_check");
    for (auto it = check.begin(); it != check.end(); ++it) {
      if (verdict.empty()) verdict = (*it).get_string(0);
    }
    if (verdict != "ok") throw sql_exception(result_code::corrupt, verdict);
  } catch (const sql_exception& e) {
    throw wrap_setup("Failed to create empty tables in the new database: ", e, m_path.string());
  }
}

std::string db_storage::read_all() {
  std::string result;
  try {
    kelv::sql::query q(*m_db, "SELECT file FROM data ORDER BY ROWID DESC LIMIT 1");
    for (auto it = q.begin(); it != q.end(); ++it) result = (*it).get_blob_as_string(0);
  } catch (const sql_exception& e) {
    throw wrap("Select statement failed for 'read_all: '", e);
  }
  return result;
}

std::string db_storage::read(std::size_t n) {
  std::string text = read_all();
  if (text.size() > n) text.resize(n);
  return text;
}

void db_storage::write(const std::string& text) {
  try {
    in_write_transaction(*m_db, [&] {
      kelv::sql::command insert(*m_db, "INSERT OR REPLACE INTO data(_id, FILE) VALUES(1, ?)");
      insert.bind_blob(1, text, true);
      insert.execute();
    });
  } catch (const sql_exception& e) {
    throw wrap("Data insertion failed: ", e);
  }
}

std::string db_storage::make_snapshot(const std::string& label) {
  if (!m_snapshots_enabled) throw std::runtime_error("Snapshots are not enabled for this storage.");
  if (label.empty()) throw std::runtime_error("Snapshot name cannot be empty");
  try {
    std::string uuid;
    in_write_transaction(*m_db, [&] {
      kelv::sql::command insert(*m_db, "INSERT INTO snapshots(uuid, label, file) VALUES(?, ?, ?)");
      uuid = kelv::util::uuid::generate_random_uuid_string();
      insert.bind(1, uuid, true);
      insert.bind(2, label, true);
      insert.bind_blob(3, read_all(), true);
      insert.execute();
    });
    return uuid;
  } catch (const sql_exception& e) {
    throw wrap("Failed to create snapshot: ", e);
  }
}

void db_storage::restore_snapshot(const std::string& uuid) {
  if (!m_snapshots_enabled) throw std::runtime_error("Snapshots are not enabled for this storage.");
  if (uuid.empty() || !is_valid_uuid(uuid)) {
    throw std::runtime_error("Empty or malformed UUIDs are not allowed.");
  }
  std::vector<std::string> found;
  try {
    kelv::sql::query q(*m_db, "SELECT file FROM snapshots WHERE uuid = ?");
    q.bind(1, uuid, true);
    for (auto it = q.begin(); it != q.end(); ++it) found.push_back((*it).get_blob_as_string(0));
  } catch (const sql_exception& e) {
    throw wrap("Failed to restore snapshot: ", e);
  }
  if (found.size() == 1) write(found.front());
}

bool db_storage::is_valid_uuid(const std::string& text) const {
  if (text.empty()) return false;
  static const std::regex pattern("^[{]?[0-9a-fA-F]{8}-([0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12}[}]?$",
                                  std::regex::ECMAScript | std::regex::icase);
  return std::regex_match(text, pattern);
}

}  // namespace kelv::settings_storage
