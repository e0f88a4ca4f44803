/*
 * Turns a downloaded capsule, or a folder already unpacked from one, into the depot's folder in
 * the store and records the outcome in the download context. Both entry points get their
 * destination from the same helper, which checks the names before the disk is touched. Each then
 * removes what stands there and fills the place, one by unpacking into it, the other by a rename.
 * Only the unpacking path logs and reports its failures; both pass them on as exceptions.
 */
#include "capsule/depot_unpack.h"

#include <system_error>

#include "capsule/iceberg_capsule.h"
#include "capsule/io_exception.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "ireporting_handler.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "storage/pipeline_storage.h"
#include "utils/string.h"

namespace kelv::pipeline {

namespace {

// One folder name from the server's documents: not empty, no separator, not "." or "..".
bool is_plain_folder_name(const std::string& name) {
  // A std::string can hold a zero byte, where a C path call would stop reading: "ab\0cd" would
  // then name the folder "ab".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// "<storage folder>/depots/<build id>/<depot name>", refused unless both names are plain.
kelv::filesystem::path depot_folder(const kelv::protocol::updates::Depot_DownloadContext& context,
                                    const std::string& storage_directory) {
  const std::string& build_id = context.build_id();
  const std::string& name = context.depot_name();
  // Either name could lead out of its place: build id ".." with depot "x" would give "<storage
  // folder>/depots/../x", which is "<storage folder>/x", and that folder would then be emptied.
  if (!is_plain_folder_name(build_id) || !is_plain_folder_name(name)) {
    const std::string message = "Refusing to unpack depot '" + name + "' of build '" + build_id +
                                "': not a plain folder name";
    KELV_LOG_ERROR("%s", message.c_str());
    throw capsule_exception(message);
  }
  return kelv::filesystem::path(storage_directory) / "depots" / build_id / name;
}

}  // namespace

void unpack_depot(kelv::protocol::updates::Depot_DownloadContext& context,
                  const std::string& storage_directory,
                  const std::shared_ptr<pipeline_read_only_storage>& storage,
                  const std::shared_ptr<ireporting_handler>& handler) {
  const std::string& name = context.depot_name();
  const kelv::filesystem::path destination = depot_folder(context, storage_directory);
  // Set before the work starts, so the context names this folder even when the call ends in an
  // exception.
  context.set_local_folder(destination.string());
  auto report = [&handler](const char* tag, const std::string& message) {
    KELV_LOG_ERROR("%s", message.c_str());
    // The message goes in as an argument, since a percent sign in a depot name would otherwise be
    // read as a format directive.
    if (handler) handler->report_error(tag, "%s", message.c_str());
  };
  try {
    std::error_code ignored;
    if (kelv::filesystem::is_directory(destination, ignored)) {
      kelv::filesystem::remove_all(destination);
    }
    iceberg_capsule capsule(context.downloaded_temp_file_path(), storage);
    try {
      // The whole archive is unpacked before the loop takes its first entry, so a capsule that
      // fails halfway adds no names to the context.
      for (const auto& entry : capsule.unpack_archive(destination, context.size())) {
        context.add_files(entry.name);
      }
    } catch (...) {
      // A refused capsule leaves no part of itself in the store.
      std::error_code ignored_removal;
      // Taking an error code keeps a failed clean-up from replacing the exception in flight, which
      // the handlers below need in order to report the real cause.
      kelv::filesystem::remove_all(destination, ignored_removal);
      throw;
    }
  } catch (const kelv::filesystem::filesystem_error& e) {
    report("filesystem_exception",
           utils::string::Format("Unpack Capsule: Deleting local folder %s failed with exception "
                                 ": %s!",
                                 destination.string().c_str(), e.what()));
    // Rethrowing bare keeps the exception's own type for the caller. An exception that matches
    // none of these handlers leaves unreported.
    throw;
  } catch (const key_not_found& e) {
    report("key_not_found_exception",
           utils::string::Format("No key to unpack capsule %s : %s", name.c_str(), e.what()));
    throw;
  } catch (const capsule_exception& e) {
    report("capsule_exception",
           utils::string::Format("Something went wrong while unpacking depot %s : %s", name.c_str(),
                                 e.what()));
    throw;
  }
}

void place_unpacked_depot(kelv::protocol::updates::Depot_DownloadContext& context,
                          const std::string& storage_directory, const std::string& folder,
                          const std::vector<file_entry>& entries) {
  const kelv::filesystem::path destination = depot_folder(context, storage_directory);
  // What stands in the depot's place goes only once its replacement is known to be there: a
  // folder gone since it was unpacked must not cost the depot its files as well.
  std::error_code missing;
  if (!kelv::filesystem::is_directory(folder, missing)) {
    // A plain file answers false without an error, so a code is supplied to give the exception a
    // cause; an error that was set is kept.
    if (!missing) missing = std::make_error_code(std::errc::not_a_directory);
    throw kelv::filesystem::filesystem_error("cannot place", folder, destination, missing);
  }
  std::error_code ignored;
  if (kelv::filesystem::is_directory(destination, ignored)) {
    kelv::filesystem::remove_all(destination);
  }
  // The first depot of a build finds no "depots/<build id>" folder yet, and a rename does not
  // create the parent of its target.
  kelv::filesystem::create_directories(destination.parent_path());
  kelv::filesystem::rename(folder, destination);
  context.set_local_folder(destination.string());
  for (const auto& entry : entries) context.add_files(entry.name);
}

}  // namespace kelv::pipeline
