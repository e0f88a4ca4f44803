/*
 * Imports the legacy JSON settings files into the storage once, and moves chosen keys from one
 * storage to another. The import turns both legacy files into text that already carries the
 * transfer marker, writes one of them as the whole document, reloads it and only then deletes that
 * file; the marker makes later runs return early. The move opens a store over each storage and
 * takes keys out of the source only once the target holds its changes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "dalvo/paths.h"
#include "log/log.h"
#include "sentry/src/sentry.h"
#include "settings/settings.h"
#include "settings/settings_impl.h"
#include "storage/storage_base.h"

namespace kelv {

namespace {

using kelv::crash_reporting::sentry;
using json = nlohmann::json;
namespace bfs = boost::filesystem;

void transfer_breadcrumb(const char* message) {
  sentry::breadcrumb(kelv::crash_reporting::info, "settings", "%s", message);
}

// The whole file, never through a link. Throws when the file exists but cannot be read.
std::string read_without_links(const bfs::path& path) {
  // O_NOFOLLOW makes open fail with ELOOP when the last path component is a link, so a link ends
  // in the throw below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the error of the read is saved first.
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

void settings_base::impl::_transfer_settings_if_needed() {
  if (!m_storage) throw std::runtime_error("Settings storage is not initialized.");
  if (bool_value(m_transfer_key, false)) return;
  transfer_breadcrumb("Starting settings transfer");

  bfs::path json_path = m_settings_path;
  json_path.replace_extension(m_json_suffix);
  bfs::path backup_path = m_settings_path;
  backup_path.replace_extension(m_backup_suffix);

  // Both files are read before anything changes, so a backup that exists but cannot be opened
  // throws here even when the JSON file is good.
  const std::string json_content = _get_transferable_content(json_path);
  const std::string backup_content = _get_transferable_content(backup_path);

  // A file holding [1] also yields empty text and is removed here; remove on an absent path just
  // returns false.
  if (json_content.empty() && backup_content.empty()) {
    set_value(m_transfer_key, true);
    bfs::remove(json_path);
    bfs::remove(backup_path);
    transfer_breadcrumb("Settings transfer: Nothing to transfer");
    return;
  }
  const bool from_json = !json_content.empty();
  {
    // bool_value and set_value take the lock themselves and it is not recursive, so the guard
    // starts only here. The write replaces the stored document without merging, and the reload
    // brings the marker into memory.
    kelv::util::writer_lock_guard guard(*this);
    _keep_unreadable_text();
    m_storage->write(from_json ? json_content : backup_content);
    _read_from_disk();
  }
  // Reached only when the write did not throw, so a failed import keeps its file for the next run.
  // If both files had content, the backup stays on disk.
  bfs::remove(from_json ? json_path : backup_path);
  transfer_breadcrumb(from_json ? "Settings transfer: Success from json settings"
                                : "Settings transfer: Success from json backup");
}

std::string settings_base::impl::_get_transferable_content(const bfs::path& path) {
  std::string text;
  // Kept outside the try: if the catch below swallowed a read failure, the caller would take the
  // file for an empty one and delete it.
  if (bfs::exists(path)) text = read_without_links(path);
  try {
    // Empty text is a parse error, so an absent file leaves through the catch.
    json parsed = json::parse(text, nullptr, true, false);
    // A file holding null becomes an object with only the marker, which the caller imports as
    // content.
    if (parsed.is_null()) parsed = json::object();
    if (!parsed.is_object()) return {};
    parsed[m_transfer_key] = true;
    return parsed.dump(2);
  } catch (const std::exception&) {
    return {};
  }
}

bool settings_base::impl::_settings_exist() const {
  // The error_code overloads do not throw; a path that cannot be examined counts as absent.
  boost::system::error_code error;
  if (bfs::exists(m_settings_path, error)) return true;
  bfs::path backup_path = m_settings_path;
  backup_path.replace_extension(m_backup_suffix);
  const bfs::path canonical = bfs::canonical(backup_path, error);
  if (error) return false;
  return bfs::exists(canonical, error);
}

bfs::path settings_base::impl::_settings_file_path() const { return m_settings_path; }

settings_impl::settings_impl(kelv::settings_storage::storage_base* storage,
                             std::chrono::milliseconds flush_delay, bool run_transfer)
    : settings_base::impl(kelv::configuration::paths::settings_file(), "settings_transferred",
                          storage, flush_delay, run_transfer) {}

settings::settings(kelv::settings_storage::storage_base* storage,
                   std::chrono::milliseconds flush_delay)
    : settings_base(new settings_impl(storage, flush_delay)) {
  install_stored_application_settings();
}

settings::~settings() = default;

void settings::move_settings_to_another_storage(kelv::settings_storage::storage_base* source,
                                                kelv::settings_storage::storage_base* target,
                                                const std::set<std::string>& keys,
                                                bool remove_from_source, bool overwrite) {
  if (!source || !target || keys.empty()) {
    KELV_LOG_ERROR("Invalid args.\n");
    return;
  }
  std::string list;
  for (const auto& key : keys) list += key + ", ";
  KELV_LOG_DEBUG("Fields to migrate - (%s)\n", list.c_str());

  constexpr std::chrono::milliseconds kDelay(1000);
  // Opening the source runs its legacy import first, so keys that were still in the old files can
  // be found too.
  auto source_store = std::make_unique<settings_impl>(source, kDelay);
  struct moved {
    std::string key;
    json value;
  };
  std::vector<moved> found;
  for (const auto& key : keys) {
    if (key.empty() || !source_store->is_key_present(key)) continue;
    found.push_back({key, source_store->json_value(key)});
  }
  if (found.empty()) {
    KELV_LOG_DEBUG("No settings found for migration.\n");
    return;
  }

  // The target is written and checked before anything leaves the source, so a failure keeps
  // every key where it was. The legacy files belong to the source's store; the target's store
  // does not import them.
  {
    settings_impl target_store(target, kDelay, false);
    for (const auto& item : found) {
      if (!overwrite && target_store.is_key_present(item.key)) continue;
      // An array must hold only strings: [1, 2] makes get throw, and the source still has every
      // key at that point.
      if (item.value.is_array()) {
        target_store.set_value(item.key, item.value.get<std::list<std::string>>());
      } else {
        target_store.set_key_value(source_store->key_value(item.key, {}));
      }
    }
    // Flushes now instead of after the delay, because the destructor would only log a failed
    // write. If every key was skipped, nothing is dirty and no write is needed.
    if (target_store.is_disk_in_dirty_state() && !target_store.flush_now()) {
      throw std::runtime_error("The settings storage " + target->identifier() +
                               " refused the moved settings.");
    }
  }
  if (remove_from_source) {
    for (const auto& item : found) source_store->remove_key(item.key);
  }
}

}  // namespace kelv
