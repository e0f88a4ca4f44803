/*
 * Composes a short text from a storage's identifier and snapshot flag; subclasses may override it.
 */
#include "storage/storage_base.h"

namespace kelv::settings_storage {

std::string storage_base::dump_configuration() {
  return "Storage configuration:\n\tIdentifier: " + m_identifier +
         "\n\tSnapshots enabled: " + (m_snapshots_enabled ? "1" : "0") + "\n";
}

}  // namespace kelv::settings_storage
