// The engine's supported-devices step: joins the current build's supported-devices list and
// stores it as the devices cache file beside the engine's other files.

#include <string>

#include "dalvo/paths.h"
#include "log/log.h"
#include "named_mutex/named_mutex.h"
#include "npi_helper/npi_helper.h"
#include "pipeline_impl/pipeline_impl.h"
#include "storage/pipeline_storage.h"
#include "storage/storage_file.h"
#include "uri/uri.h"

namespace kelv::pipeline {

namespace {

namespace updates = kelv::protocol::updates;

constexpr char kDevicesCacheFile[] = "devices.json";

}  // namespace

void pipeline_impl::_init_npis() {
  KELV_LOG_DEBUG("Starting NPI initialization.");
  const kelv::util::pipeline_uri root(kelv::configuration::paths::supported_devices_uri());
  const std::string depot_name = root.depot();

  // A current build without the depot holds no list, the same as one whose depot is not here.
  Depot depot;
  try {
    depot = m_storage->find_depot(m_storage->build_id(updates::Depot_Usage_CURRENT), depot_name);
  } catch (const std::exception& error) {
    KELV_LOG_DEBUG("No depot %s in the current build: %s", depot_name.c_str(), error.what());
    depot.Clear();
  }
  if (depot.state() != updates::Depot_State_PRESENT) {
    KELV_LOG_INFO("Depot is not present %s\n", depot_name.c_str());
    return;
  }

  std::string text;
  if (!npi_helper::unpack_devices_data(m_storage, depot.local_folder(), text)) {
    KELV_LOG_ERROR("Unable to get NPI metadata\n");
    return;
  }
  // A list that no part contributed to is "null": it never replaces a stored list.
  if (text.empty() || text == "null") {
    KELV_LOG_DEBUG("No NPI metadata to store.");
    return;
  }

  kelv::util::NamedMutex mutex(kelv::configuration::paths::ipc_ids::s_devices_cache_file, 0, true);
  if (!replace_storage_file(m_storage_directory, kDevicesCacheFile, text)) {
    const std::string path = m_storage_directory + "/" + kDevicesCacheFile;
    KELV_LOG_ERROR("Failed to store initial NPIs to '%s'!\n", path.c_str());
  }
}

}  // namespace kelv::pipeline
