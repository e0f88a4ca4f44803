#pragma once
// The update pipeline as the rest of the suite sees it: one handle over the engine. Every
// operation forwards to the engine operation of the same name.
//
//   auto configuration = kelv::pipeline::default_configuration(handler, nullptr);
//   kelv::pipeline::pipeline updates(configuration);   // built, not started
//   updates.set_status_callback([](const Status& status) { ... });
//   updates.check_for_updates();
//
// The status and depot callbacks run on the thread that causes the change (a downloader thread,
// the periodic timer's, the background queue's or the caller's own), while the engine holds its
// writer lock: a callback must not call the pipeline on that thread, it hands such work to another
// thread. Status messages travel as the update schema's messages
// ("kelv/common_protocol/updates.pb.h", which a caller of the value-returning operations includes).
//
// Ownership: the handle owns the engine; destroying it waits for the engine's deferred jobs and
// stops it. Threads: any thread may call any operation; the engine serialises them.
//
// Failures: the constructor throws std::runtime_error "Invalid configuration" (empty pointer),
// "Invalid downloader", "Invalid storage", "Invalid keymaster" or "Can't create pipeline", and
// kelv::filesystem::filesystem_error when the storage folder cannot be made. The other operations
// report failures through the status (UPDATER_ERROR with a code and a message) unless stated.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelv::filesystem {
class path;
}

namespace kelv::protocol::updates {
class Channel;
class ContentRequest;
class Depository;
class Depot;
class Depot_Info;
class PeriodicCheck;
class RegionCondition;
class Status;
enum Status_State : int;
}  // namespace kelv::protocol::updates

namespace kelv::pipeline {

class pipeline_configuration;
class pipeline_impl;

class pipeline {
 public:
  using Status = kelv::protocol::updates::Status;
  using State = kelv::protocol::updates::Status_State;
  using Channel = kelv::protocol::updates::Channel;
  using ContentRequest = kelv::protocol::updates::ContentRequest;
  using Depository = kelv::protocol::updates::Depository;
  using Depot = kelv::protocol::updates::Depot;
  using DepotInfo = kelv::protocol::updates::Depot_Info;
  using PeriodicCheck = kelv::protocol::updates::PeriodicCheck;
  using status_callback_t = std::function<void(const Status&)>;
  using depot_callback_t = std::function<void(const DepotInfo&)>;

  explicit pipeline(std::shared_ptr<pipeline_configuration> configuration);
  // Stops the engine and returns once nothing of it runs any more: the download workers may hold
  // it a while (a transfer being aborted, a depot being checked or unpacked), and it ends where
  // the last of them lets go. A downloader of its own is then ended here, its workers joined.
  ~pipeline();
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  // Starts the periodic checks and the start-up steps; a started pipeline stays as it is.
  void start();
  // Status NO_UPDATES, downloads aborted, periodic checks stopped.
  void stop();
  // Stop, reload what is stored, start.
  void reset();
  // Drops the next build, restores the default channel and periodic settings, resets.
  void purge();
  void purge_next_depository();

  // The state reached.
  State check_for_updates();
  State download_updates();
  void notify_protection_keys_used();
  // Makes the next build the current one.
  void promote_build();
  DepotInfo download_depot(const std::string& depot_name);
  // Sets `new_state` only when the state is `expected`; returns whether it did.
  bool modify_state(State expected, State new_state);
  bool get_content(ContentRequest& request);
  void set_channel(const Channel& channel);
  void set_automatic_download(bool enabled);
  bool load_depots_locally(const char* folder, bool skip_keys_sync);
  void load_and_verify_offline_depository(const kelv::filesystem::path& folder,
                                          bool skip_keys_sync);
  void check_for_updates_ready();
  // Whether the running OS version is at least `minimum` (the application's minimum when empty).
  static bool is_os_version_compatible(const std::string& minimum);
  // Whether a region code passes a region condition (letter case ignored).
  static bool check_region_valid(const std::string& region,
                                 const kelv::protocol::updates::RegionCondition& condition);

  Status status();
  Depository current_depository();
  Depository next_depository();
  // The stored channel with the pipeline's additional access groups.
  Channel channel();
  PeriodicCheck periodic_check();
  // A ready build should be installed at once (automatic download is on).
  bool auto_update_needed();
  void enable_update(bool enabled, bool reset);
  bool is_update_enabled();
  std::string pipeline_uri_to_local_url(const std::string& uri);
  void cleanup_expired_cache();
  Depot find_depot(const std::string& build_id, const std::string& depot_name);
  Depository find_depository(const std::string& build_id);

  // An empty function clears the callback.
  void set_status_callback(status_callback_t callback);
  void set_depot_callback(depot_callback_t callback);

 private:
  std::shared_ptr<pipeline_impl> m_impl;
};

}  // namespace kelv::pipeline
