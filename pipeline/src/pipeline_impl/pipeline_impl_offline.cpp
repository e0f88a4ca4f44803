// The engine's offline road and the promotion of a build.
//
// Offline load: a folder holds "offline.json" (a build in the details form, with its access keys)
// and one capsule "<depot>.depot" per depot. The document is parsed without the engine's lock (the
// parser reports to the engine); from storing the build to the end of the depot road the load
// holds the lock as writer; the wait for the key refresh runs without it. A capsule is taken only
// when one of its signatures verifies and its digest equals the depot's `mac`. Each capsule of the
// folder is read once: copied into the depot cache while it is hashed, the entry stored only when
// that digest passed both checks; the depot road finds every taken depot there and unpacks the
// entry, so what is unpacked are the checked bytes, whatever happens to the folder meanwhile. The
// folder is removed once the capsules are checked.
//
// Promotion: a marker in the storage folder names the build being promoted from before the switch
// until the folders of other builds are gone; an engine constructed over a folder whose marker
// names the current build repeats the steps after the switch.

#include <boost/filesystem/path.hpp>
#include <cctype>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "download/check_download_groups.h"
#include "download/keys_refresh_download_group.h"
#include "filesystem/directory.h"
#include "filesystem/file_io.h"
#include "filesystem/operations.h"
#include "ireporting_handler.h"
#include "keymaster/keymaster.h"
#include "log/log.h"
#include "pipeline_configuration.h"
#include "pipeline_impl/pipeline_impl.h"
#include "protobuf/protobuf.h"
#include "storage/pipeline_storage.h"
#include "storage/pipeline_storage_tools.h"
#include "storage/storage_file.h"
#include "utils/string.h"
#include "validators/cache_manager.h"
#include "validators/depot_verifier.h"
#include "zip/zip.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;
namespace fs = kelv::filesystem;

namespace {

constexpr char kOfflineDocument[] = "offline.json";
constexpr char kDepotSuffix[] = ".depot";
constexpr char kLocalDepotsFolder[] = "offline_depots";
constexpr char kLocalDepotsArchive[] = "depots.zip";
constexpr char kStoreDepotsFolder[] = "depots";
constexpr char kPromotionMarker[] = "promoting_build";

// The download context of an offline load's key refresh: the engine's own, except that failures
// are logged and reported but never become the engine's status, and progress is not shown.
class offline_keys_context : public pipeline_download_context {
 public:
  offline_keys_context(std::weak_ptr<pipeline_impl> engine,
                       std::weak_ptr<ireporting_handler> handler)
      : m_engine(std::move(engine)), m_handler(std::move(handler)) {}

  updates::Channel channel() override {
    const auto engine = m_engine.lock();
    return engine ? engine->channel() : updates::Channel();
  }
  std::shared_ptr<pipeline_configuration> get_configuration() const override {
    const auto engine = m_engine.lock();
    return engine ? engine->get_configuration() : nullptr;
  }
  std::string get_current_region() override {
    const auto engine = m_engine.lock();
    return engine ? engine->get_current_region() : std::string();
  }
  void on_update_check_result(const update_check_result&) override {}
  void on_update_details_result(const update_details&) override {}
  void on_update_capsule_download() override {}
  void process_capsule(downloaded_capsule&) override {}
  void capsule_download_failed(const std::string&) override {}
  void cache_manager_remove(const std::string&) override {}
  void set_error(int code, const std::string& message) override {
    KELV_LOG_ERROR("Refreshing the keys of the offline build failed with %d: %s", code,
                   message.c_str());
    if (const auto handler = m_handler.lock()) {
      handler->report_error("pipeline",
                            "Offline keys refresh failed! Error code: %d. Error message: %s", code,
                            message.c_str());
    }
  }
  void set_progress(updates::Status_ProgressType, float, float, std::uint64_t,
                    std::uint64_t) override {}
  void set_retry_countdown(int, unsigned) override {}
  bool update_depot_state(const updates::Depot_DownloadContext&, updates::Depot_State,
                          updates::Depot_State) override {
    return false;
  }
  std::shared_ptr<ireporting_handler> get_reporting_handler() override { return m_handler.lock(); }

 private:
  std::weak_ptr<pipeline_impl> m_engine;
  std::weak_ptr<ireporting_handler> m_handler;
};

// A depot signature's hex text as bytes. The offline load reports a digit that is not
// hexadecimal as "not a hexadecimal digit!", which its callers and the status message show.
std::string signature_bytes(const std::string& text) {
  try {
    return utils::string::DecodeHex(text);
  } catch (const std::runtime_error&) {
    if (text.size() % 2 != 0) throw;
    throw std::runtime_error("not a hexadecimal digit!");
  }
}

}  // namespace

// ---- Local signature check ----

bool pipeline_impl::verify_depot_signature_locally(const std::string& public_key,
                                                   const boost::filesystem::path& file,
                                                   const updates::Signatures& signatures) {
  if (signatures.signatures_size() == 0) return false;
  depot_verifier_rsa verifier;
  if (!verifier.set_public_key(public_key)) return false;
  // One digest serves every signature.
  std::optional<std::string> digest;
  for (const auto& signature : signatures.signatures()) {
    const std::string bytes = signature_bytes(signature.signature());
    if (!digest) digest = depot_verifier_rsa::calc_digest(file.string());
    if (verifier.verify_digest(file.string(), *digest, bytes)) return true;
  }
  return false;
}

// ---- Offline load ----

bool pipeline_impl::load_depots_locally(const char* folder, bool skip_keys_sync) {
  std::lock_guard guard(m_local_load_mutex);
  return _load_depots_locally(folder, skip_keys_sync);
}

bool pipeline_impl::_load_depots_locally(const char* folder, bool skip_keys_sync) {
  const fs::path target = fs::path(m_storage_directory) / kLocalDepotsFolder;
  const fs::path archive = fs::path(folder != nullptr ? folder : "") / kLocalDepotsArchive;
  std::error_code ignored;
  fs::create_directory(target, ignored);
  const auto unzipped = kelv::zip::UnzipFilesToFolder(archive.string(), target.string());
  if (unzipped.HasError()) {
    KELV_LOG_ERROR("Failed to extract local depots archive \"%s\" to \"%s\" due to %s",
                   archive.string().c_str(), target.string().c_str(),
                   unzipped.GetError().message.c_str());
    return false;
  }
  _load_and_verify_offline_depository(target, skip_keys_sync);
  return true;
}

void pipeline_impl::load_and_verify_offline_depository(const fs::path& folder,
                                                       bool skip_keys_sync) {
  std::lock_guard guard(m_local_load_mutex);
  _load_and_verify_offline_depository(folder, skip_keys_sync);
}

void pipeline_impl::_load_and_verify_offline_depository(const fs::path& folder,
                                                        bool skip_keys_sync) {
  std::shared_ptr<details_download_group> details_group;
  {
    utils::threading::WriterLockGuard guard(*this);
    if (!m_keymaster) m_keymaster = keymaster::create(m_storage, m_reporting_handler);
    if (!m_details_group) {
      m_details_group =
          std::make_shared<details_download_group>(m_downloader, weak_from_this(), m_keymaster);
    }
    details_group = m_details_group;
  }
  // No folder reads nothing (never a document relative to the working folder).
  std::string document;
  if (!folder.empty()) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(folder / kOfflineDocument, error);
    if (!error && size > k_offline_document_limit) {
      KELV_LOG_ERROR("Refusing the offline document '%s': it is larger than %llu bytes",
                     (folder / kOfflineDocument).string().c_str(),
                     static_cast<unsigned long long>(k_offline_document_limit));
    } else if (auto text = fs::bin_read(folder / kOfflineDocument)) {
      document = std::move(*text);
    }
  }
  const details_result parsed = details_group->get_offline_depository_details(document);
  if (!parsed.HasValue()) {
    KELV_LOG_ERROR("The offline depository '%s' holds no usable build; nothing is loaded",
                   folder.string().c_str());
    return;
  }
  const update_details details = parsed.Value();
  const std::string build_id = details.depository.build_id();
  bool refreshing = false;
  {
    utils::threading::WriterLockGuard guard(*this);
    try {
      refreshing = _store_offline_build(details, document, skip_keys_sync);
      _set_status(updates::Status_State_UPDATE_UNPACKING, "");
      m_offline_signatures_verified = true;
      _verify_offline_depots(folder, build_id);
      std::error_code error;
      fs::remove_all(folder, error);
      if (error) {
        KELV_LOG_WARN("Failed to remove the offline depository '%s': %s", folder.string().c_str(),
                      error.message().c_str());
      }
      const std::string invalid = _needed_invalid_depot(build_id);
      if (!invalid.empty()) {
        _raise_road_error(ErrorCode::DepotVerification,
                          utils::string::Format("Depot %s failed verification", invalid.c_str()));
      } else {
        _process_depository_requests(updates::Depot_Usage_NEXT);
        // The installed build loaded again: its depots are addressed by the same build id, so
        // the road finds them present and no arrival reports the build ready.
        _check_for_updates_ready();
      }
    } catch (const std::exception& e) {
      KELV_LOG_ERROR("Loading the offline depository '%s' failed: %s", folder.string().c_str(),
                     e.what());
      _set_error(ErrorCode::DetailsUnpackFailed,
                 utils::string::Format("Exception while unpacking update summary: %s!", e.what()));
    }
    // Depots of any later download are verified as usual.
    m_offline_signatures_verified = false;
  }
  if (skip_keys_sync) return;
  if (refreshing && m_offline_keys_group->wait_for_keys_processing()) {
    KELV_LOG_INFO("Successfully refreshed keys for build '%s'", build_id.c_str());
  } else {
    KELV_LOG_WARN("Failed to refresh keys for build '%s'", build_id.c_str());
  }
}

bool pipeline_impl::_store_offline_build(const update_details& details, const std::string& document,
                                         bool skip_keys_sync) {
  m_storage->save_offline_depository_as_next_depository(details.depository);
  m_storage->update_state_of_all_depots(updates::Depot_Usage_NEXT, updates::Depot_State_DOWNLOADED);
  const std::string build_id = m_storage->build_id(updates::Depot_Usage_NEXT);
  m_keymaster->set_application_group_uuid(build_id, details.access_group);

  KELV_LOG_DEBUG("Loading offline depository depots keys");
  updates::AccessGroup keys;
  if (m_keymaster->parse_offline_depository_keys(document, keys)) {
    m_keymaster->save_offline_keys(keys);
  }

  bool refreshing = false;
  if (!skip_keys_sync) {
    if (!m_offline_keys_group) {
      m_offline_keys_context =
          std::make_shared<offline_keys_context>(weak_from_this(), m_reporting_handler);
      m_offline_keys_group = std::make_shared<keys_refresh_download_group>(
          m_downloader, m_offline_keys_context, m_keymaster, m_offline_keys_wait);
    }
    refreshing = m_offline_keys_group->refresh_keys(build_id);
  }

  KELV_LOG_DEBUG("Loaded offline installation configuration for build_id : %s\n%s",
                 build_id.c_str(),
                 kelv::util::protobuf::to_string(
                     m_storage->find_depository(updates::Depot_Usage_NEXT), true, true)
                     .c_str());
  m_storage->fixup_depot_states(updates::Depot_Usage_NEXT);
  return refreshing;
}

void pipeline_impl::_verify_offline_depots(const fs::path& folder, const std::string& build_id) {
  depot_verifier_rsa verifier;
  const bool key_usable = verifier.set_public_key(m_configuration->current_public_key);
  for (const auto& depot : m_storage->get_depots(build_id)) {
    const std::string& name = depot.name();
    const std::string file = (folder / (name + kDepotSuffix)).string();
    const auto& signatures = depot.signatures().signatures();
    // One digest serves every signature and the tie to `mac`: the cache keeps the capsule under
    // `mac`, so the signed file must be the one the depot names.
    const auto signed_as_named = [&](const std::string& digest) {
      bool usable = false;
      for (int at = 0; key_usable && !usable && at < signatures.size(); ++at) {
        // Throws for a signature text that is no hex.
        const std::string bytes = signature_bytes(signatures[at].signature());
        usable = !digest.empty() && verifier.verify_digest(file, digest, bytes);
      }
      if (usable && utils::string::ToLowerCopy(utils::string::ToHexString(digest)) !=
                        utils::string::ToLowerCopy(depot.mac())) {
        KELV_LOG_ERROR("SHA of depot does not match its MAC - Depot: %s", name.c_str());
        usable = false;
      }
      return usable;
    };
    bool usable = false;
    if (key_usable && !signatures.empty()) {
      // The folder is outside input: its capsule is read once, copied into the cache while it is
      // hashed, and the entry is stored only once its digest passed the checks. What the road
      // unpacks later is that entry, which no one else can change.
      bool checked = false;
      bool accepted = false;
      std::exception_ptr thrown;
      // A refusal thrown by the check is rethrown here, past the cache.
      const auto check = [&](const std::string& digest) {
        checked = true;
        try {
          accepted = signed_as_named(digest);
        } catch (...) {
          thrown = std::current_exception();
        }
        return accepted;
      };
      std::ifstream capsule(file, std::ios::binary);
      const bool added = capsule && m_cache_manager->add_checked(depot.mac(), capsule, check);
      if (thrown) std::rethrow_exception(thrown);
      if (!checked) {
        // An entry kept from before is not written again; the capsule must still be the one the
        // depot names and signs. The cache holds only entries whose content hashes to their name.
        accepted = signed_as_named(depot_verifier_rsa::calc_digest(file));
        usable = accepted && m_cache_manager->find(depot.mac()) != nullptr;
      } else {
        usable = added;
      }
      if (accepted && !usable) {
        KELV_LOG_ERROR("The capsule of depot '%s' could not be added to the depot cache",
                       name.c_str());
      }
    }
    if (!usable) {
      KELV_LOG_ERROR("Invalid signature for depot '%s'\n", name.c_str());
      _set_depot_state(build_id, name, depot.state(), updates::Depot_State_INVALID);
    }
  }
}

std::string pipeline_impl::_needed_invalid_depot(const std::string& build_id) {
  const auto needed = _needed_depots(build_id);
  for (const auto& depot : m_storage->get_depots(build_id, updates::Depot_State_INVALID)) {
    if (needed.count(depot.name()) != 0) return depot.name();
  }
  return {};
}

// ---- Promotion ----

void pipeline_impl::promote_build() {
  utils::threading::WriterLockGuard guard(*this);
  const std::string next = m_storage->build_id(updates::Depot_Usage_NEXT);
  if (next.empty()) {
    KELV_LOG_WARN("There is no next build to promote; nothing changes");
    return;
  }
  if (!_write_promotion_marker(next)) {
    KELV_LOG_ERROR(
        "The promotion marker for build '%s' could not be written; an interrupted promotion "
        "will not be finished",
        next.c_str());
  }
  m_storage->switch_next_to_current();
  _finish_promotion();
}

void pipeline_impl::_finish_promotion() {
  _filter_depository_by_conditions(updates::Depot_Usage_CURRENT);
  _write_features_cache();
  _cleanup_obsolete_depots_directory();
  _remove_promotion_marker();
}

bool pipeline_impl::_write_promotion_marker(const std::string& build_id) {
  return replace_storage_file(m_storage_directory, kPromotionMarker, build_id);
}

void pipeline_impl::_remove_promotion_marker() {
  std::error_code error;
  fs::remove(fs::path(m_storage_directory) / kPromotionMarker, error);
  if (error) {
    KELV_LOG_WARN("Failed to remove the promotion marker: %s", error.message().c_str());
  }
}

void pipeline_impl::_repair_interrupted_promotion() {
  const auto marker = fs::bin_read(fs::path(m_storage_directory) / kPromotionMarker);
  if (!marker) return;
  std::string marked = *marker;
  while (!marked.empty() && std::isspace(static_cast<unsigned char>(marked.back()))) {
    marked.pop_back();
  }
  const std::string current = m_storage->build_id(updates::Depot_Usage_CURRENT);
  if (marked.empty() || marked != current) {
    KELV_LOG_INFO("The promotion of build '%s' stopped before the switch; its marker is removed",
                  marked.c_str());
    _remove_promotion_marker();
    return;
  }
  KELV_LOG_WARN("The promotion of build '%s' was interrupted; finishing it", current.c_str());
  if (m_storage->build_id(updates::Depot_Usage_NEXT) == current) {
    m_storage->drop_depository(updates::Depot_Usage_NEXT);
  }
  _finish_promotion();
}

void pipeline_impl::_cleanup_obsolete_depots_directory() {
  KELV_LOG_INFO("[Depots cleanup] Starting cleanup of obsolete depository directories");
  const fs::path depots = fs::path(m_storage_directory) / kStoreDepotsFolder;
  std::error_code error;
  // The entries' own status: a link is no folder, and neither it nor its target is touched.
  if (fs::symlink_status(depots, error).type == fs::file_type::directory) {
    KELV_LOG_INFO("[Depots cleanup] Depositories directory to clean up: '%s'.",
                  depots.string().c_str());
    const std::string current = m_storage->build_id(updates::Depot_Usage_CURRENT);
    const std::string next = m_storage->build_id(updates::Depot_Usage_NEXT);
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(depots, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->get_path());
    }
    for (const auto& entry : entries) {
      const std::string name = entry.filename().string();
      if (name == current || name == next) {
        KELV_LOG_INFO(
            "[Depots cleanup] Skipping cleaning up of '%s' as it is either current or next "
            "depository.\n",
            name.c_str());
        continue;
      }
      KELV_LOG_INFO(
          "[Depots cleanup] Depository '%s' should be removed, as it is not referred to either "
          "current or next depository. Path: '%s",
          name.c_str(), entry.string().c_str());
      std::error_code status_error;
      if (fs::symlink_status(entry, status_error).type != fs::file_type::directory) continue;
      KELV_LOG_INFO("[Depots cleanup] Removing obsolete depot checkout folder: %s",
                    entry.string().c_str());
      std::error_code removed;
      fs::remove_all(entry, removed);
      if (!removed) {
        KELV_LOG_INFO("[Depots cleanup] Successfully removed depository directory: '%s'",
                      entry.string().c_str());
        continue;
      }
      KELV_LOG_ERROR("[Depots cleanup] Failed to remove local depot folder with %d: %s",
                     removed.value(), removed.message().c_str());
      if (const auto handler = m_reporting_handler.lock()) {
        handler->report_error("pipeline", "failed to remove local depot folder: %s",
                              entry.string().c_str());
      }
    }
  }
  KELV_LOG_INFO("[Depots cleanup] End of cleaning up obsolete depository directories");
}

}  // namespace kelv::pipeline
