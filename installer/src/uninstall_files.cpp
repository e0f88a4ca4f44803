// Removal of the recorded files, folders and renamed items (see engine.h and removal.h).

#include <list>
#include <string>
#include <system_error>

#include "digest/uuid.h"
#include "filesystem/path.h"
#include "installer/src/engine.h"
#include "installer/src/removal.h"
#include "kelv/common_protocol/installer.pb.h"
#include "log/log.h"

namespace kelv::installer {

namespace fs = kelv::filesystem;

namespace {

// The item's new name beside it: its extension replaced by a random UUID.
fs::path aside_path(const std::string& path) {
  fs::path renamed(path);
  renamed.replace_extension(kelv::util::uuid::generate_random_uuid_string());
  return renamed;
}

// The scan of the three members: `handle(index)` answers whether it took the entry out; then the
// scan starts again at the first entry, otherwise it goes on with the next one.
template <typename Size, typename Handle>
void scan(Size size, Handle handle) {
  for (int index = 0; index < size();) index = handle(index) ? 0 : index + 1;
}

}  // namespace

void installer::_uninstall_files() {
  KELV_LOG_INFO("%s\n", "_uninstall_files");
  auto& record = *m_installation;
  if (record.files_size() == 0) {
    _save_installation();
    return;
  }
  // The entries still listed, in record order; the record's list is brought in line with them
  // before each save (taking entries out of a long list one by one would cost its length each).
  google::protobuf::RepeatedPtrField<kelv::protocol::installer::Installation_File> taken;
  taken.Swap(record.mutable_files());
  m_installation_index.reset();
  std::list<int> left;
  for (int index = 0; index < taken.size(); ++index) left.push_back(index);
  const auto put_back = [&] {
    record.clear_files();
    for (const int index : left) *record.add_files() = taken.Get(index);
  };
  removal::folder_cache folders;
  for (auto entry = left.begin(); entry != left.end();) {
    const std::string& path = taken.Get(*entry).path();
    KELV_LOG_INFO("About to remove file: %s\n", path.c_str());
    const std::error_code error = removal::remove(fs::path(path), &folders);
    if (!error) {
      KELV_LOG_INFO(" removed file: %s\n", path.c_str());
      left.erase(entry);
      entry = left.begin();
      continue;
    }
    KELV_LOG_ERROR("Failed to remove %s: %s\n", path.c_str(), error.message().c_str());
    // A folder now stands there: what it holds is not ours to move or delete.
    if (removal::is_not_empty(error)) {
      ++entry;
      continue;
    }
    const fs::path aside = aside_path(path);
    bool recorded = false;
    // The new name is saved before the rename, so that a record read after a crash names the
    // item wherever it is.
    const std::error_code failure = removal::rename(fs::path(path), aside.filename().string(), [&] {
      record.add_renamed_items(aside.string());
      recorded = true;
      put_back();
      _save_installation();
      record.clear_files();
    });
    if (failure) {
      if (recorded) record.mutable_renamed_items()->RemoveLast();
      KELV_LOG_ERROR("Failed to rename %s to %s\n", path.c_str(), aside.string().c_str());
      ++entry;
      continue;
    }
    KELV_LOG_INFO(" renamed file: %s -> %s\n", path.c_str(), aside.string().c_str());
    left.erase(entry);
    entry = left.begin();
  }
  put_back();
  m_installation_index.reset();
  if (!left.empty()) {
    KELV_LOG_WARN("All these files did not delete:\n");
    for (const auto& file : record.files()) {
      KELV_LOG_WARN(" Failed to delete: %s\n", file.path().c_str());
    }
  }
  _save_installation();
}

void installer::_uninstall_folders() {
  KELV_LOG_INFO("%s\n", "_uninstall_folders");
  auto& record = *m_installation;
  if (record.folders_size() == 0) return;
  auto& folders = *record.mutable_folders();
  const auto take_out = [&](int index) {
    folders.erase(folders.begin() + index);
    m_installation_index.reset();
  };
  scan([&] { return folders.size(); },
       [&](int index) {
         const std::string path = folders.Get(index).path();
         KELV_LOG_INFO("About to remove folder: %s\n", path.c_str());
         const std::error_code error = removal::remove(fs::path(path));
         if (!error) {
           KELV_LOG_INFO(" removed folder: %s\n", path.c_str());
           take_out(index);
           _save_installation();
           return true;
         }
         KELV_LOG_ERROR("Failed to remove %s. Error: %s\n", path.c_str(), error.message().c_str());
         if (fs::path(path).extension().string() == s_app_bundle_extension) {
           if (!removal::remove_tree(fs::path(path))) {
             KELV_LOG_INFO(" removed folder: %s", path.c_str());
             take_out(index);
             _save_installation();
             return true;
           }
           KELV_LOG_INFO("Failed again to remove the .app folder: %s\n", path.c_str());
         }
         // Still holding entries (ours not yet removed, or someone else's): it stays listed and
         // goes once they are gone.
         if (removal::is_not_empty(error)) return false;
         const fs::path aside = aside_path(path);
         if (removal::rename(fs::path(path), aside.filename().string())) {
           KELV_LOG_ERROR("Failed to rename %s to %s\n", path.c_str(), aside.string().c_str());
           return false;
         }
         KELV_LOG_INFO(" renamed folder: %s -> %s\n", path.c_str(), aside.string().c_str());
         take_out(index);
         record.add_renamed_items(aside.string());
         _save_installation();
         return true;
       });
  if (folders.size() > 0) {
    KELV_LOG_WARN("All these remaining folders failed to delete:\n");
    for (const auto& folder : folders) KELV_LOG_WARN(" Folder: %s\n", folder.path().c_str());
  }
}

void installer::_uninstall_renamed() {
  KELV_LOG_INFO("%s\n", "_uninstall_renamed");
  auto& items = *m_installation->mutable_renamed_items();
  if (items.empty()) return;
  scan([&] { return items.size(); },
       [&](int index) {
         const std::string path = items.Get(index);
         KELV_LOG_INFO("About to remove_all renamed item: %s\n", path.c_str());
         if (removal::remove_tree(fs::path(path))) {
           KELV_LOG_ERROR("Failed to remove_all on %s.\n", path.c_str());
           return false;
         }
         KELV_LOG_INFO(" removed: %s\n", path.c_str());
         items.erase(items.begin() + index);
         return true;
       });
  if (!items.empty()) {
    KELV_LOG_WARN("All these items did not delete:\n");
    for (const auto& item : items) KELV_LOG_WARN(" Failed to delete: %s\n", item.c_str());
  }
}

}  // namespace kelv::installer
