#pragma once
// The unpacking stage of a depot's road: the checked capsule in the context's file is unpacked
// into "<storage folder>/depots/<build id>/<depot name>", which is emptied first, and every entry
// it wrote is added to the context's files; the context's local folder names the folder.
//
//   unpack_depot(context, storage_directory, storage, handler);
//
// A build id or depot name that is not one plain folder name is refused (capsule_exception) before
// anything is touched. A capsule that fails leaves no part of itself in the folder; the failure is
// logged, reported to the handler (when given) under "filesystem_exception",
// "key_not_found_exception" or "capsule_exception" with format "%s", and thrown. Nothing is kept
// between calls; any thread may call, one call per depot folder.
//
//   place_unpacked_depot(context, storage_directory, folder, entries);
//
// The same end for a capsule unpacked before it was checked, into a private folder of the same
// file system (iceberg_capsule::unpack_archive): the folder is renamed into the depot's place,
// which is emptied first, and its entries are recorded. A `folder` that is not there (or not a
// folder) is refused before the depot's place is touched. Throws what failed (capsule_exception
// for a name that is not plain, filesystem_error), reporting nothing; `folder` is then left as it
// was or in the depot's place, unrecorded.

#include <memory>
#include <string>
#include <vector>

namespace kelv::protocol::updates {
class Depot_DownloadContext;
}

namespace kelv::pipeline {

class ireporting_handler;
class pipeline_read_only_storage;
struct file_entry;

void unpack_depot(kelv::protocol::updates::Depot_DownloadContext& context,
                  const std::string& storage_directory,
                  const std::shared_ptr<pipeline_read_only_storage>& storage,
                  const std::shared_ptr<ireporting_handler>& handler);

void place_unpacked_depot(kelv::protocol::updates::Depot_DownloadContext& context,
                          const std::string& storage_directory, const std::string& folder,
                          const std::vector<file_entry>& entries);

}  // namespace kelv::pipeline
