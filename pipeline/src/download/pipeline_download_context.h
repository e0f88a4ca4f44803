#pragma once
// What download groups and jobs tell the pipeline engine, and the records they hand it.
//
// The engine implements pipeline_download_context; every group and job keeps it as a
// std::weak_ptr and locks it for each call, so a job whose engine is gone reports nothing. The
// operations are called from the downloader's worker threads and progress timers as well as from
// the threads that start downloads; the engine serialises them. A caller must not hold a lock
// that the engine's callbacks could need (the engine calls its status callback from inside them).
//
// The records are plain values, copied when they are handed over.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "capsule/capsule_restore.h"
#include "error_code.h"
#include "kelv/common_protocol/updates.pb.h"

namespace kelv::pipeline {

class ireporting_handler;
class pipeline_configuration;

// One access group whose keys may be fetched.
struct access_group_def {
  std::string uuid;
  // The build whose own (application) group this is; empty for an additional group.
  std::string build_id;
};

// The outcome of an update check.
struct update_check_result {
  // The build offered by the update document, in decimal; empty when none was read.
  std::string next_build_id;
  // Groups whose timestamp on the server is newer than the stored one, in reported order.
  std::vector<access_group_def> updated_groups;
};

// The outcome of a details run.
struct update_details {
  kelv::protocol::updates::Depository depository;
  // "accessGroup" of the document's "keys"; empty when absent.
  std::string access_group;
  // A key download of the same run delivered keys.
  bool has_new_keys = false;
};

// A depot's capsule as its download left it, handed to the engine's depot road. The road replaces
// the context's `downloaded_temp_file_path` with each file it makes of the capsule, so that the
// download job, which owns the file, removes the last one made, whatever stage failed.
struct downloaded_capsule {
  kelv::protocol::updates::Depot_DownloadContext context;
  capsule_form form = capsule_form::plain;
  // A delta's installed version, owned by the download job.
  std::istream* installed = nullptr;
  // The restore's running byte count; may throw to stop it.
  restore_progress progress;
};

class pipeline_download_context {
 public:
  virtual ~pipeline_download_context() = default;

  // The stored channel, its access-group list filled with the pipeline's additional groups.
  virtual kelv::protocol::updates::Channel channel() = 0;
  virtual std::shared_ptr<pipeline_configuration> get_configuration() const = 0;
  // The region recorded in the current depository.
  virtual std::string get_current_region() = 0;
  virtual void on_update_check_result(const update_check_result& result) = 0;
  virtual void on_update_details_result(const update_details& details) = 0;
  // Every capsule download of the running depot downloads has ended.
  virtual void on_update_capsule_download() = 0;
  // A depot's capsule was downloaded whole: it takes the depot road (restored, checked, cached,
  // unpacked, recorded). Throws what failed (std::exception) when it cannot be restored or fails
  // its digest or signature check: the download job then fetches its next form.
  virtual void process_capsule(downloaded_capsule& capsule) = 0;
  // The download of a capsule into `file` failed or was stopped; it is not handed over.
  virtual void capsule_download_failed(const std::string& file) = 0;
  virtual void cache_manager_remove(const std::string& depot_hash) = 0;
  // The pipeline's work failed; its status becomes UPDATER_ERROR.
  virtual void set_error(int code, const std::string& message) = 0;
  void set_error(ErrorCode code, const std::string& message) {
    set_error(code_value(code), message);
  }
  virtual void set_progress(kelv::protocol::updates::Status_ProgressType type, float percent,
                            float rate, std::uint64_t now, std::uint64_t total) = 0;
  // A failed transfer waits for its retry; the state is kept.
  virtual void set_retry_countdown(int result, unsigned seconds) = 0;
  // Moves the depot named by the context from one state to another; false when it was not in
  // `from`.
  virtual bool update_depot_state(const kelv::protocol::updates::Depot_DownloadContext& context,
                                  kelv::protocol::updates::Depot_State from,
                                  kelv::protocol::updates::Depot_State to) = 0;
  // Empty when the handler is gone.
  virtual std::shared_ptr<ireporting_handler> get_reporting_handler() = 0;
};

}  // namespace kelv::pipeline
