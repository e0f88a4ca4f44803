#pragma once
// Names and locations of the suite's processes, files and folders.
//
// Every accessor is a static function that builds its text afresh on each call: folder elements
// are joined with a single "/" and nothing is normalised; a standard folder the system does not
// report yields the remaining elements as a relative path. Nothing here creates, checks or
// removes a file or folder. All may be called from any thread.

#include <string>

namespace kelv::configuration {

class paths {
 public:
  // "com.kelv.pilvex.", the prefix of the suite's bundle identifiers, ending in a dot.
  static std::string product_bundle_prefix();

  // The machine-wide updater storage folder: the Users folder / "Shared" / "KelvPilvex".
  static std::string updater_storage_directory();
  // The features cache, "features_cache.json" in the updater storage folder.
  static std::string features_cache();

  // The local Applications folder / "Kelv Tessov.app", the older device-settings application.
  static std::string tessov_application_path();
  // The local Applications folder / "kelvpilvex.app", the suite's front end.
  static std::string frontend_application_path();

  // The temporary folder / "com.kelv.xlog.temp". This and every dump name below throw
  // kelv::filesystem::filesystem_error when the temporary folder cannot be determined.
  static std::string dump_folder();
  // Dump names in dump_folder() built from this process's id and a reason word (such as
  // "high_cpu"); a "/" in the reason becomes "_" so the name stays one element of the folder.
  static std::string dump_agent_sample_file(const std::string& reason);
  static std::string dump_agent_sample_meta_file(const std::string& reason);
  static std::string dump_updater_sample_file(const std::string& reason);
  static std::string dump_updater_sample_meta_file(const std::string& reason);
  static std::string dump_voice_sample_file(const std::string& reason);
  static std::string dump_voice_sample_meta_file(const std::string& reason);
  static std::string dump_zip_file(const std::string& reason);
  // dump_folder() / "KelvPilvex_<reason>-logs.zip", without a process id.
  static std::string dump_process_logs_archive_path(const std::string& reason);
};

}  // namespace kelv::configuration
