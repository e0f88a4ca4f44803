#pragma once
// The settings document in one row of a SQLite database file, with labelled snapshots in a second
// table.
//
// A db_storage exists only opened: its constructor leaves it with an open connection and both
// tables present (the file checked with a quick integrity check), or throws. The file is opened
// without following a link at its path; another process holding it is waited for (polled every
// millisecond, about one to a few seconds). Every write is one immediate transaction, on disk when
// it returns (rollback journal, synchronous FULL).
//
// Failures leave as storage_exception (a std::runtime_error carrying the SQL result code) with
// the texts "Failed to open or create the database: ", "Failed to create empty tables in the new
// database: ", "Select statement failed for 'read_all: '", "Data insertion failed: ", "Failed to
// create snapshot: " and "Failed to restore snapshot: " followed by the SQL error's message; the
// snapshot checks throw std::runtime_error. File-system failures while making the parent folder
// leave as the file-system facade's errors.
//
// Not safe for concurrent calls. The SQL library should be started (kelv::sql::manager) before
// the first storage opens.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "filesystem/path.h"
#include "sql/sql.h"
#include "storage/storage_base.h"

namespace kelv::settings_storage {

class storage_exception : public std::runtime_error {
 public:
  storage_exception(const std::string& what, kelv::sql::result_code code)
      : std::runtime_error(what), m_code(code) {}
  kelv::sql::result_code sql_code() const { return m_code; }

 private:
  kelv::sql::result_code m_code;
};

class db_storage : public storage_base {
 public:
  // Up to five attempts, 800 ms apart. Before the fifth, a file that an earlier attempt found
  // damaged (SQL codes 11 or 26) is set aside with its journal as "<name>.corrupt-<UTC time>";
  // nothing is ever deleted. After five failures: one crash-reporting exception event and null.
  // Only exceptions not derived from std::exception leave it.
  static std::unique_ptr<storage_base> initialize_storage(const std::string& identifier,
                                                          const kelv::filesystem::path& path);

  // The pause between attempts of initialize_storage (800 ms); returns the previous one.
  static std::chrono::milliseconds set_retry_pause(std::chrono::milliseconds pause);
  // The busy retries, 1 ms apart, of opening and setting up the file in each attempt (1000);
  // returns the previous number.
  static int set_open_busy_retries(int retries);

  db_storage(const std::string& identifier, const kelv::filesystem::path& path);
  ~db_storage() override;

  std::string read(std::size_t n) override;
  std::string read_all() override;
  void write(const std::string& text) override;
  std::string make_snapshot(const std::string& label) override;
  void restore_snapshot(const std::string& uuid) override;

 private:
  void load_or_create_db();
  void check_db_path();
  void check_db_model();
  bool is_valid_uuid(const std::string& text) const;

  kelv::filesystem::path m_path;
  std::shared_ptr<kelv::sql::database> m_db;
};

}  // namespace kelv::settings_storage
