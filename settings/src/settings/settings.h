#pragma once
// The process-wide settings store, and the moving of keys between two settings storages.
//
//   kelv::settings::create_singleton(storage.get(), std::chrono::milliseconds(1000));
//   if (kelv::settings::s_instance) kelv::settings::s_instance->bool_value("key", false);
//
// The storage is not owned and must outlive the instance. See "settings/settings_base.h".

#include <chrono>
#include <set>
#include <string>

#include "settings/settings_base.h"
#include "utils/singleton.h"

namespace kelv::settings_storage {
class storage_base;
}

namespace kelv {

class settings : public settings_base, public kelv::util::singleton<settings> {
 public:
  settings(kelv::settings_storage::storage_base* storage, std::chrono::milliseconds flush_delay);
  ~settings() override;

  void perform_startup() override {}
  void perform_shutdown() override {}

  // Copies the keys present in `source` to `target` (all of them, or only those the target lacks
  // when `overwrite` is false), writes the target and checks that it took the write, and only
  // then, with `remove_from_source`, erases them from the source. String lists and sets travel as
  // JSON arrays, objects as their compact JSON text. A null storage or an empty key set is logged
  // and ignored. Throws std::runtime_error naming the target's identifier when the target refuses
  // the write; the source is then unchanged. The legacy files are imported through the source
  // store only. Blocks up to about one second per store while they finish their writes.
  static void move_settings_to_another_storage(kelv::settings_storage::storage_base* source,
                                               kelv::settings_storage::storage_base* target,
                                               const std::set<std::string>& keys,
                                               bool remove_from_source, bool overwrite);
};

}  // namespace kelv
