/*
 * Keeps the pipeline's depositories, keys and access groups in memory, backed by JSON files in one
 * folder. prepare() loads them; queries copy data out under the reader lock, and changes edit
 * memory under the writer lock and mostly rewrite the whole file concerned. The channel and the
 * periodic settings have no copy in memory and are read from disk on request. Writes go through
 * replace_file(), which swaps in a complete new file. prepare() must run before the first change,
 * or a save would overwrite stored entries that were not yet loaded.
 */
#include "storage/pipeline_file_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "compat/core/replace_file.h"
#include "compat/core/unique_fd.h"
#include "dalvo/paths.h"
#include "feature_flags/features.h"
#include "feature_flags/keys.h"
#include "filesystem/file_io.h"
#include "filesystem/operations.h"
#include "host/users.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "pipeline_configuration.h"
#include "protobuf/protobuf.h"
#include "sentry/src/sentry.h"
#include "storage/message_form.h"
#include "storage/pipeline_storage_tools.h"
#include "storage/storage_file.h"
#include "utils/rw_lock.h"
#include "utils/string.h"
#include "zip/zip.h"

namespace kelv::pipeline {

namespace updates = kelv::protocol::updates;
using json = nlohmann::json;

namespace {

constexpr char kCurrentFile[] = "current.json";
constexpr char kNextFile[] = "next.json";
constexpr char kKeysFile[] = "keys.json";
constexpr char kGroupsFile[] = "groups.json";
// Also the name of the installer's file beside the application bundle, which copy_pipeline_file()
// reads.
constexpr char kChannelFile[] = "pipeline.json";
constexpr char kPeriodicCheckFile[] = "periodic_check.json";
constexpr char kChannelMember[] = "currentChannel";

// Key material and the channel password: owner only from creation on.
constexpr mode_t kSecretMode = 0600;
constexpr mode_t kPublicMode = 0644;
constexpr mode_t kFolderMode = 0755;
// The installer's channel file is a few hundred bytes; anything far larger is not one.
constexpr off_t kMaxInstallerChannelSize = 64 * 1024;

// ---- Writing ----

using kelv::compat::unique_fd;

// Makes the missing folders of `folder` (0755 whatever the umask) and opens it without following
// a link in its last element. -1 with errno set on failure.
int open_folder(const std::string& folder) {
  // Each pass handles one longer prefix: "/var/a" gives "" (skipped), "/var" and "/var/a". An
  // empty folder name makes nothing and fails in the last open.
  std::string so_far;
  std::string::size_type start = 0;
  while (start <= folder.size()) {
    auto slash = folder.find('/', start);
    if (slash == std::string::npos) slash = folder.size();
    so_far = folder.substr(0, slash);
    start = slash + 1;
    if (so_far.empty()) continue;
    if (::mkdir(so_far.c_str(), kFolderMode) == 0) {
      // The umask cuts the mode given to mkdir, so a folder made here gets its mode set again
      // through a descriptor; one that already existed keeps its mode.
      const unique_fd made(::open(so_far.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.get() < 0 || ::fchmod(made.get(), kFolderMode) != 0) return -1;
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  // EEXIST above does not tell a folder from a file or a link, so this open decides for the last
  // element: O_DIRECTORY refuses a file and O_NOFOLLOW a link.
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Replaces `folder`/`name` with `text` so that the file holds the old content or the new one,
// never a part, also across a crash: a new file beside it (exclusive, never through a link, with
// `mode` from the start), written, flushed, closed with its result checked and renamed over the
// name; the folder is flushed last. A link planted under the name is replaced, never followed.
// On failure nothing of the new file is left and errno tells why.
bool replace_file(const std::string& folder, const std::string& name, const std::string& text,
                  mode_t mode) {
  const unique_fd dir(open_folder(folder));
  if (dir.get() < 0) return false;
  kelv::compat::file_replacement file(dir.get());
  std::error_code ec;
  // fchmod gives the exact mode whatever the umask, and comes before write() so that no content
  // sits in the file under another mode. Its errno is taken into ec at once, before another call
  // can change it.
  if (file.create("." + name + ".", mode, ec) && ::fchmod(file.descriptor(), mode) != 0) {
    ec = {errno, std::generic_category()};
  }
  if (ec || !file.write(text, ec) || !file.commit(name, kelv::compat::sync_rule::durable, ec)) {
    errno = ec.value();
    return false;
  }
  return true;
}

json message_value(const google::protobuf::Message& message) {
  return kelv::util::protobuf::to_json(message, true);
}

// ---- Depository files ----

updates::Depository migrate_legacy_repository(const updates::LegacyDepository& legacy) {
  updates::Depository result;
  result.set_version(legacy.version());
  result.set_build_id(legacy.build_id());
  result.set_branch(legacy.branch());
  result.set_access_group(legacy.access_group());
  result.set_region(legacy.region());
  for (const auto& old : legacy.depots()) {
    auto& depot = *result.add_depots();
    depot.set_name(old.name());
    depot.set_state(old.state());
    depot.set_url(old.url());
    depot.set_cipher_suite(old.cipher_suite());
    depot.set_iv(old.iv());
    depot.set_key(old.key());
    depot.set_mac(old.mac());
    depot.set_size(old.size());
    depot.set_local_folder(old.local_folder());
    *depot.mutable_files() = old.files();
    *depot.mutable_depends_on() = old.depends_on();
    depot.set_required(old.required());
    // The old form lists bare signature texts, the new one wraps each in a message of its own.
    // Calling mutable_signatures() marks the field as set even when the old depot had no
    // signatures.
    auto& signatures = *depot.mutable_signatures();
    signatures.set_version(old.signatures().version());
    for (const auto& text : old.signatures().signatures()) {
      signatures.add_signatures()->set_signature(text);
    }
  }
  return result;
}

// Reads the same file twice, as the old layout and as the current one. A successful current read
// replaces the migrated result; if both fail, an empty depository comes back and the caller is not
// told.
updates::Depository load_depository(const std::string& path) {
  KELV_LOG_TRACE("loading configuration from '%s'\n", path.c_str());
  updates::Depository result;
  updates::LegacyDepository legacy;
  if (kelv::util::protobuf::proto_from_json_file(path, &legacy, true, false)) {
    result = migrate_legacy_repository(legacy);
  }
  updates::Depository current;
  if (kelv::util::protobuf::proto_from_json_file(path, &current, true, false)) {
    result = std::move(current);
  }
  return result;
}

// Taken by value so that clearing the password touches only this copy.
std::string channel_for_log(updates::Channel channel) {
  channel.clear_password();
  return kelv::util::protobuf::to_string(channel, true, true);
}

// A JSON error's text without the parser's excerpt of the input ("last read: ..."), which may
// hold a piece of the channel password.
std::string json_error_text(const json::exception& error) {
  // For "syntax error; last read: 'abc'" the result is "syntax error"; a text without that marker
  // is kept whole.
  std::string text = error.what();
  const auto excerpt = text.find("; last read");
  if (excerpt != std::string::npos) text.erase(excerpt);
  return text;
}

// Reads a channel file's text into `channel` as the store's own file is read: the member
// "currentChannel" of a JSON object, strictly. Throws json::exception when the text is not such
// an object; false when the member is missing (when `require_member`) or does not read as a
// channel (the channel is then unchanged).
bool parse_channel_text(const std::string& text, updates::Channel& channel, bool require_member) {
  const json document = json::parse(text);
  if (!document.is_object()) {
    throw json::type_error::create(302, "the top level is not an object", &document);
  }
  const auto member = document.find(kChannelMember);
  if (require_member && (member == document.end() || !member->is_object())) return false;
  // The protobuf reader takes text, so the member is printed again. A missing member goes on as
  // the text null, and the reader's verdict on it is what the caller gets.
  const std::string compact = member == document.end() ? "null" : member->dump();
  return kelv::util::protobuf::proto_from_json_string(compact, &channel, false, false);
}

// The version named by an offline archive's "offline.json", or "" when it cannot be read.
std::string get_local_depots_version(const kelv::filesystem::path& path) {
  if (path.empty()) {
    KELV_LOG_ERROR("Invalid path string\n");
    return {};
  }
  std::error_code ec;
  kelv::filesystem::path archive;
  // A folder stands for the depots.zip inside it; a regular file is taken as the archive itself,
  // whatever its name.
  if (kelv::filesystem::is_directory(path, ec)) {
    archive = path / "depots.zip";
  } else if (kelv::filesystem::is_regular_file(path, ec)) {
    archive = path;
  } else {
    KELV_LOG_ERROR("Offline depots path is neither a folder nor a file: %s\n",
                   path.string().c_str());
    return {};
  }
  const auto entry =
      kelv::zip::UnzipFileToBuffer(archive.string(), "offline.json", k_offline_document_limit);
  if (!entry.HasValue()) {
    KELV_LOG_ERROR("Failed to extract depot manifest from the archive due to %s",
                   entry.HasError() ? entry.GetError().message.c_str() : "");
    return {};
  }
  try {
    // at() throws for a missing member and get() for one that is no string; both are JSON
    // exceptions and end as an empty version.
    return json::parse(entry.Value()).at("version").get<std::string>();
  } catch (const json::exception& error) {
    KELV_LOG_ERROR("An exception has been occurred during offline depot parse operation: %s\n",
                   error.what());
    return {};
  }
}

}  // namespace

// Holds the tables in memory and does the loading and saving for the storage class. Apart from
// local_depots_version(), which has its own mutex, these methods take no lock: the caller holds
// `lock` around the call and for as long as it uses a returned reference or pointer.
struct pipeline_file_storage::state {
  explicit state(std::string folder) : folder(std::move(folder)) {}

  // The version of each offline archive asked about, read once per run: the archive is the
  // bundle's and does not change while the program runs.
  std::string local_depots_version(const kelv::filesystem::path& path) {
    // Held while the archive is read, so two callers asking at once cause one read. A failed read
    // is remembered too, as an empty version.
    std::lock_guard guard(offline_versions_lock);
    const auto known = offline_versions.find(path.string());
    if (known != offline_versions.end()) return known->second;
    return offline_versions[path.string()] = get_local_depots_version(path);
  }
  std::mutex offline_versions_lock;
  std::map<std::string, std::string> offline_versions;

  std::string path_of(const char* name) const {
    return (kelv::filesystem::path(folder) / name).string();
  }

  updates::Depository* by_build(const std::string& build_id) {
    // The current depository wins when both carry the same id. A cleared depository has an empty
    // id, so an empty build_id finds it.
    if (current.build_id() == build_id) return &current;
    if (next.build_id() == build_id) return &next;
    return nullptr;
  }

  updates::Depository& by_build_or_throw(const std::string& build_id) {
    auto* depository = by_build(build_id);
    if (depository == nullptr) {
      throw pipeline_file_storage_exception("Unknown depository : " + build_id);
    }
    return *depository;
  }

  updates::Depot& depot_or_throw(const std::string& build_id, const std::string& name) {
    auto& depository = by_build_or_throw(build_id);
    // When a name occurs twice the first depot is given. The reference points into the stored
    // depository, so a change through it alters the state and needs a save to reach the file.
    for (auto& depot : *depository.mutable_depots()) {
      if (depot.name() == name) return depot;
    }
    throw pipeline_file_storage_exception(name + " : unknown depot in " + build_id);
  }

  // CURRENT or NEXT, else throws.
  updates::Depository& by_usage(updates::Depot_Usage usage) {
    if (usage == updates::Depot::CURRENT) return current;
    if (usage == updates::Depot::NEXT) return next;
    throw pipeline_file_storage_exception("Unsupported depository usage");
  }

  // CURRENT, else NEXT.
  updates::Depository& current_or_next(updates::Depot_Usage usage) {
    return usage == updates::Depot::CURRENT ? current : next;
  }

  void save(const updates::Depository& depository) {
    // The file is chosen by address, not by content: pass `current` or `next` itself, since a copy
    // of `current` would be written to next.json.
    save_depository(depository, &depository == &current ? kCurrentFile : kNextFile);
  }

  void save_by_build(const std::string& build_id) {
    // Tests in the same order as by_build(), so it saves the depository that method found. An id
    // that matches neither would write `next`; the callers look the depot up first, which throws
    // for such an id.
    save_depository(current.build_id() == build_id ? current : next,
                    current.build_id() == build_id ? kCurrentFile : kNextFile);
  }

  void save_depository(const updates::Depository& depository, const char* name) {
    const auto path = path_of(name);
    KELV_LOG_TRACE("writing configuration to '%s'\n", path.c_str());
    // A failure is logged and not reported to the caller: memory then holds the change while the
    // file keeps its old content.
    const auto text = message_form(depository);
    if (!text || !write(name, *text, kPublicMode)) {
      KELV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", path.c_str());
    }
  }

  bool save_channel(const updates::Channel& channel) {
    const auto path = path_of(kChannelFile);
    KELV_LOG_TRACE("writing configuration to '%s'\n", path.c_str());
    bool saved = false;
    try {
      json document = json::object();
      document[kChannelMember] = message_value(channel);
      saved = write(kChannelFile, document.dump(2, ' ', false, json::error_handler_t::replace),
                    kSecretMode);
    } catch (const std::exception& error) {
      KELV_LOG_ERROR("Failed to print the channel: %s", error.what());
    }
    if (!saved) {
      KELV_LOG_ERROR("Failed to store pipeline configuration to '%s'!\n", path.c_str());
    }
    return saved;
  }

  void save_keys() {
    KELV_LOG_DEBUG("Starting to save keys.");
    // The whole table is written each time, in the unordered map's order, which is not fixed. An
    // empty table is written as well, and clear_keys() relies on that.
    updates::AccessGroup group;
    for (const auto& [name, key] : keys) {
      *group.add_keys() = key;
    }
    const auto path = path_of(kKeysFile);
    const auto text = message_form(group);
    if (text && write(kKeysFile, *text, kSecretMode)) {
      KELV_LOG_INFO("Successfully saved keys to '%s'.", path.c_str());
    } else {
      KELV_LOG_ERROR("Failed to store pipeline keys to '%s'!", path.c_str());
    }
  }

  // The groups file: both group tables and the builds' links to application groups.
  void save_groups();

  bool write(const char* name, const std::string& text, mode_t mode) {
    if (replace_file(folder, name, text, mode)) return true;
    KELV_LOG_WARN("Writing '%s' in '%s' failed: %s", name, folder.c_str(), std::strerror(errno));
    return false;
  }

  void add_keys(const updates::AccessGroup& group) {
    KELV_LOG_DEBUG("Starting to add/update keys in the storage.");
    for (const auto& key : group.keys()) {
      const auto stored = keys.find(key.name());
      // Only a strictly newer stored key survives. With stamp 5 stored, an arriving 4 is dropped,
      // while a 5 or 6 replaces it.
      if (stored != keys.end() && stored->second.last_modified() > key.last_modified()) {
        continue;
      }
      KELV_LOG_DEBUG("Adding new key '%s'.", key.name().c_str());
      keys[key.name()] = key;
    }
    KELV_LOG_DEBUG("Finished adding/updating keys.");
  }

  // Sets the stamp of a stored group and writes the groups file; false when none is stored.
  bool update_stamp(std::map<std::string, access_group>& table, const std::string& uuid,
                    std::uint64_t timestamp) {
    // The new stamp is not compared with the old one, so it can also go back. True means the group
    // was found, even if writing the file failed.
    const auto stored = table.find(uuid);
    if (stored == table.end()) return false;
    stored->second.last_modified = timestamp;
    save_groups();
    return true;
  }

  bool load_groups();

  bool load_channel(updates::Channel& channel) const {
    const auto path = path_of(kChannelFile);
    KELV_LOG_TRACE("Reading configuration from '%s'\n", path.c_str());
    const auto text = kelv::filesystem::bin_read(path);
    if (!text || text->empty()) return false;
    try {
      // A JSON object whose channel does not read still counts as loaded; text that is not a JSON
      // object gives false.
      parse_channel_text(*text, channel, false);
    } catch (const json::exception& error) {
      KELV_LOG_WARN("Failed to load pipeline configuration from '%s': %s\n", path.c_str(),
                    json_error_text(error).c_str());
      return false;
    }
    KELV_LOG_DEBUG("Loaded channel:\n%s\n", channel_for_log(channel).c_str());
    return true;
  }

  const std::string folder;
  kelv::util::rw_lock lock;
  updates::Depository current;
  updates::Depository next;
  std::unordered_map<std::string, updates::Key> keys;
  std::map<std::string, std::string> build_links;
  std::map<std::string, access_group> application_groups;
  std::map<std::string, access_group> additional_groups;
};

// The base class is initialised first, so m_configuration can be read for m_state although the
// parameter has been moved from. Nothing is loaded from disk yet.
pipeline_file_storage::pipeline_file_storage(std::shared_ptr<pipeline_configuration> configuration)
    : pipeline_storage(std::move(configuration)),
      m_state(std::make_unique<state>(m_configuration->storage_directory)) {}

// Defined here because unique_ptr needs the complete type `state` to destroy it.
pipeline_file_storage::~pipeline_file_storage() = default;

// Replaces both depositories with what the files hold. Keys are instead merged with those already
// in memory by add_keys(), where a newer stored stamp wins. A missing or unreadable key file is
// logged and does not stop the groups from loading.
void pipeline_file_storage::prepare() {
  kelv::util::writer_lock_guard guard(m_state->lock);
  m_state->current = load_depository(m_state->path_of(kCurrentFile));
  KELV_LOG_DEBUG("Loaded current installation configuration:\n%s\n",
                 kelv::util::protobuf::to_string(m_state->current, true, true).c_str());
  m_state->next = load_depository(m_state->path_of(kNextFile));
  KELV_LOG_DEBUG("Loaded next installation configuration:\n%s\n",
                 kelv::util::protobuf::to_string(m_state->next, true, true).c_str());

  KELV_LOG_DEBUG("Starting to load keys from file.");
  const auto keys_path = m_state->path_of(kKeysFile);
  updates::AccessGroup stored;
  if (kelv::util::protobuf::proto_from_json_file(keys_path, &stored, true, false)) {
    KELV_LOG_DEBUG("Successfully loaded keys from file: %s", keys_path.c_str());
    m_state->add_keys(stored);
  } else {
    KELV_LOG_ERROR("Failed to load keys from file: %s", keys_path.c_str());
  }
  m_state->load_groups();
}

// ---- Depository queries ----

pipeline_file_storage::DepositoryInfo pipeline_file_storage::depository_info(DepotUsage usage) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  const auto& depository = m_state->by_usage(usage);
  DepositoryInfo info;
  info.set_version(depository.version());
  info.set_build_id(depository.build_id());
  info.set_branch(depository.branch());
  return info;
}

pipeline_file_storage::Depository pipeline_file_storage::find_depository(
    const std::string& build_id) {
  // The return value is copied before the guard is destroyed, so the caller gets a snapshot that
  // later changes do not reach.
  kelv::util::reader_lock_guard guard(m_state->lock);
  return m_state->by_build_or_throw(build_id);
}

pipeline_file_storage::Depository pipeline_file_storage::find_depository(DepotUsage usage) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  return m_state->by_usage(usage);
}

pipeline_file_storage::Depot pipeline_file_storage::find_depot(const std::string& build_id,
                                                               const std::string& depot_name) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  return m_state->depot_or_throw(build_id, depot_name);
}

pipeline_file_storage::DepotList pipeline_file_storage::list_depots(const std::string& build_id,
                                                                    bool with_details) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  const auto& depository = m_state->by_build_or_throw(build_id);
  DepotList list;
  for (const auto& depot : depository.depots()) {
    fill_depot_info(*list.add_depot(), depot, depository.build_id(), with_details);
  }
  return list;
}

pipeline_file_storage::DepotList pipeline_file_storage::list_depots(const std::string& build_id,
                                                                    DepotState state,
                                                                    bool with_details) {
  // An unknown build throws; a known build without a depot in that state gives an empty list.
  kelv::util::reader_lock_guard guard(m_state->lock);
  const auto& depository = m_state->by_build_or_throw(build_id);
  DepotList list;
  for (const auto& depot : depository.depots()) {
    if (depot.state() == state) {
      fill_depot_info(*list.add_depot(), depot, depository.build_id(), with_details);
    }
  }
  return list;
}

std::vector<pipeline_file_storage::Depot> pipeline_file_storage::get_depots(
    const std::string& build_id) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  const auto& depots = m_state->by_build_or_throw(build_id).depots();
  return {depots.begin(), depots.end()};
}

std::vector<pipeline_file_storage::Depot> pipeline_file_storage::get_depots(
    const std::string& build_id, DepotState state) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  std::vector<Depot> result;
  for (const auto& depot : m_state->by_build_or_throw(build_id).depots()) {
    if (depot.state() == state) result.push_back(depot);
  }
  return result;
}

pipeline_file_storage::DepotState pipeline_file_storage::get_depot_state(
    const std::string& build_id, const std::string& depot_name) {
  // find_depot() takes the lock itself, so none is taken here; the state is read from the copy it
  // returns.
  return find_depot(build_id, depot_name).state();
}

pipeline_file_storage::DepotInfo pipeline_file_storage::get_depot_info(
    const std::string& build_id, const std::string& depot_name, bool with_details) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  DepotInfo info;
  fill_depot_info(info, m_state->depot_or_throw(build_id, depot_name), build_id, with_details);
  return info;
}

std::string pipeline_file_storage::build_id(DepotUsage usage) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  return m_state->by_usage(usage).build_id();
}

std::string pipeline_file_storage::region(DepotUsage usage) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  return m_state->by_usage(usage).region();
}

// ---- Channel and periodic check ----

pipeline_file_storage::Channel pipeline_file_storage::get_channel_configuration() {
  kelv::util::reader_lock_guard guard(m_state->lock);
  Channel channel;
  // The configuration's defaults go in first and are what remains when neither the store nor the
  // installer supplies a channel.
  channel.set_pipeline_host(m_configuration->default_host);
  channel.set_name(m_configuration->default_channel);
  channel.set_password(m_configuration->default_password);
  if (!m_state->load_channel(channel)) {
    KELV_LOG_INFO("pipeline.json doesn't exist at updater storage directory.\n");
    if (kelv::util::feature_flags::is_enabled(
            kelv::util::feature_flags::keys::use_installer_pipeline_enabled, false)) {
      KELV_LOG_INFO("is_use_installer_pipeline_enabled is true on loading pipeline config.\n");
      // The installer's channel is first written to the store and then read back from there, so
      // this call returns what a later one will find.
      if (copy_pipeline_file()) {
        m_state->load_channel(channel);
      }
    } else {
      KELV_LOG_INFO("is_use_installer_pipeline_enabled is false on loading pipeline config.\n");
    }
  }
  return get_valid_channel(channel);
}

// Takes the installer's channel over into the store's own file. Apart from a missing source,
// failures are thrown and caught at the end, so the caller sees false and a warning is logged. It
// takes no lock, as get_channel_configuration() already holds it.
bool pipeline_file_storage::copy_pipeline_file() {
  KELV_LOG_INFO("Copy pipeline.json.\n");
  try {
    const auto source =
        (kelv::filesystem::path(kelv::configuration::paths::current_bundle_parent_directory()) /
         kChannelFile)
            .string();
    KELV_LOG_INFO("Looking for source pipeline.json path: %s\n", source.c_str());
    struct stat status {};
    // lstat does not follow a link, so even a dangling link counts as present here and is refused
    // by the open below. A missing file is an ordinary case and throws nothing.
    if (::lstat(source.c_str(), &status) != 0) {
      KELV_LOG_WARN("Expected pipeline.json on current working directory is missing.\n");
      return false;
    }
    KELV_LOG_INFO("Source pipeline.json exists at path: %s", source.c_str());
    // The folder beside the application may be writable by the user: the source is read, never
    // copied, and only as a regular file of its own (no link, no device or pipe).
    const unique_fd file(
        ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // fstat looks at the opened descriptor, so type and size belong to the very file that is read,
    // even if the name is replaced after the lstat. O_NONBLOCK keeps the open from hanging on a
    // pipe without a writer.
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + source);
    }
    if (!S_ISREG(status.st_mode) || status.st_size > kMaxInstallerChannelSize) {
      throw std::runtime_error(source + " is not a regular file of at most 64 KiB");
    }
    // One byte more than allowed: 65537. A file that grows past the limit after fstat fills it and
    // is caught by the size test, while exactly 65536 bytes pass.
    std::string text(static_cast<std::size_t>(kMaxInstallerChannelSize) + 1, '\0');
    std::size_t got = 0;
    // read() may deliver less than asked, so it is repeated until the end of the file (0) or a
    // full buffer; an interrupted call is simply tried again.
    while (got < text.size()) {
      const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + source);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > static_cast<std::size_t>(kMaxInstallerChannelSize)) {
      throw std::runtime_error(source + " is larger than 64 KiB");
    }
    text.resize(got);
    Channel channel;
    bool parsed = false;
    try {
      parsed = parse_channel_text(text, channel, true);
    } catch (const json::exception& error) {
      throw std::runtime_error(source + " is not JSON: " + json_error_text(error));
    }
    if (!parsed) {
      throw std::runtime_error(source + " holds no channel");
    }
    // The channel passes get_valid_channel() and is written in the store's own form with mode
    // 0600; other members of the installer's file are not carried over.
    if (!m_state->save_channel(get_valid_channel(channel))) {
      throw std::runtime_error("the channel could not be stored");
    }
  } catch (const std::exception& error) {
    KELV_LOG_WARN("Failed to use pipeline from installer - %s\n", error.what());
    return false;
  }
  KELV_LOG_INFO("pipeline from installer is being used");
  return true;
}

// Touches the file only, and get_channel_configuration() reads it from there. A failed save is
// logged inside save_channel() and not reported to the caller.
void pipeline_file_storage::set_channel_configuration(const Channel& channel) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  m_state->save_channel(get_valid_channel(channel));
}

pipeline_file_storage::PeriodicCheck pipeline_file_storage::get_periodic_check_configuration() {
  kelv::util::reader_lock_guard guard(m_state->lock);
  PeriodicCheck settings;
  settings.set_check_periodically(true);
  settings.set_download_automatically(true);
  kelv::util::protobuf::proto_from_json_file(m_state->path_of(kPeriodicCheckFile), &settings, true,
                                             false);
  KELV_LOG_DEBUG("Loaded periodic pipeline client:\n%s\n",
                 kelv::util::protobuf::to_string(settings, true, true).c_str());
  return settings;
}

void pipeline_file_storage::set_periodic_check_configuration(const PeriodicCheck& settings) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  const auto text = kelv::util::protobuf::to_string(settings, true, true);
  // An empty text is treated as a failed print and not written, so the stored file stays as it
  // was.
  if (text.empty() || !m_state->write(kPeriodicCheckFile, text, kPublicMode)) {
    KELV_LOG_ERROR("Failed to store pipeline periodic info to '%s'\n",
                   m_state->path_of(kPeriodicCheckFile).c_str());
  }
}

// ---- Offline archive ----

bool pipeline_file_storage::is_local_depository_installed(const kelv::filesystem::path& path) {
  // The archive is read before the state lock is taken, so unzipping does not hold up writers; the
  // lock covers only the copy of the version.
  const auto archive = m_state->local_depots_version(path);
  if (archive.empty()) return false;
  std::string installed;
  {
    kelv::util::reader_lock_guard guard(m_state->lock);
    installed = m_state->current.version();
  }
  return utils::string::ToUpperCopy(archive) == utils::string::ToUpperCopy(installed);
}

bool pipeline_file_storage::is_local_depository_version_higher(const kelv::filesystem::path& path) {
  // The converted values are compared, not the texts, and an equal version is not higher. An
  // unreadable archive goes through the conversion as an empty version, whereas
  // is_local_depository_installed() returns early for it.
  const auto archive = storage_tools::version_to_integers(m_state->local_depots_version(path));
  std::string installed;
  {
    kelv::util::reader_lock_guard guard(m_state->lock);
    installed = m_state->current.version();
  }
  return archive > storage_tools::version_to_integers(installed);
}

// ---- Keys ----

pipeline_file_storage::Key pipeline_file_storage::get_key(const std::string& name) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  const auto key = m_state->keys.find(name);
  if (key == m_state->keys.end()) throw key_not_found(name);
  return key->second;
}

// Tells whether there are no keys to be had, looking first in memory and then in the file. It only
// looks: keys found in the file are not taken into memory. A missing, empty or unparsable file
// counts as missing keys.
bool pipeline_file_storage::are_keys_json_missing() {
  kelv::util::reader_lock_guard guard(m_state->lock);
  if (!m_state->keys.empty()) {
    KELV_LOG_DEBUG("Keys are already loaded, not missing.");
    return false;
  }
  const auto text = kelv::filesystem::bin_read(m_state->path_of(kKeysFile));
  if (!text || text->empty()) {
    KELV_LOG_DEBUG("keys.json content is either not available or empty.");
    return true;
  }
  json document;
  try {
    document = json::parse(*text);
  } catch (const json::exception& error) {
    KELV_LOG_ERROR("Failed to parse keys.json file: %s!", error.what());
    return true;
  }
  if (document.is_object()) {
    const auto keys = document.find("keys");
    // {"keys": []} and {} count as missing. {"keys": [{}]} does not, and neither does a "keys" of
    // another type, since its content is not examined.
    if (keys != document.end() && !(keys->is_array() && keys->empty())) {
      KELV_LOG_DEBUG("keys.json has valid keys and reloaded.");
      return false;
    }
  }
  return true;
}

// Both steps run under one writer lock, so the file written holds exactly the merged table and no
// other change slips in between.
void pipeline_file_storage::add_keys(const AccessGroup& group) {
  KELV_LOG_DEBUG("pipeline_file_storage: adding keys.");
  kelv::util::writer_lock_guard guard(m_state->lock);
  m_state->add_keys(group);
  m_state->save_keys();
}

void pipeline_file_storage::clear_keys() {
  KELV_LOG_DEBUG("pipeline_file_storage: starting to clear keys.");
  kelv::util::writer_lock_guard guard(m_state->lock);
  m_state->keys.clear();
  m_state->save_keys();
}

// ---- Depository changes ----

void pipeline_file_storage::drop_depository(DepotUsage usage) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  // Any usage other than CURRENT acts on the next depository here, where by_usage() would throw.
  // The file is not deleted but rewritten as a depository with empty fields.
  auto& depository = m_state->current_or_next(usage);
  depository.Clear();
  m_state->save(depository);
}

void pipeline_file_storage::switch_next_to_current() {
  kelv::util::writer_lock_guard guard(m_state->lock);
  // The current file is written first. A stop between the two saves leaves the new build in both
  // files; in the other order it would be in neither.
  m_state->current = m_state->next;
  m_state->next.Clear();
  m_state->save(m_state->current);
  m_state->save(m_state->next);
}

void pipeline_file_storage::store_as_next(const Depository& depository) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  m_state->next = depository;
  m_state->save(m_state->next);
}

bool pipeline_file_storage::update_depot_state(const std::string& build_id,
                                               const std::string& depot_name, DepotState expected,
                                               DepotState state) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  auto& depot = m_state->depot_or_throw(build_id, depot_name);
  // Check and change happen under one writer lock, so of two callers expecting the same state only
  // one gets true, provided the new state differs from it. On a mismatch nothing is changed or
  // written; an unknown build or depot has already thrown.
  if (depot.state() != expected) return false;
  depot.set_state(state);
  m_state->save_by_build(build_id);
  return true;
}

// The states change in memory before one single write, so the file does not show just a part of
// the depots changed.
void pipeline_file_storage::update_state_of_all_depots(DepotUsage usage, DepotState state) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  auto& depository = m_state->current_or_next(usage);
  for (auto& depot : *depository.mutable_depots()) {
    depot.set_state(state);
  }
  m_state->save(depository);
}

// The context's file list replaces the depot's list and is not added to it. An unknown build or
// depot throws, so the result is true whenever the call returns.
bool pipeline_file_storage::set_depot_files_from_context(const DownloadContext& context) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  auto& depot = m_state->depot_or_throw(context.build_id(), context.depot_name());
  depot.set_local_folder(context.local_folder());
  *depot.mutable_files() = context.files();
  m_state->save_by_build(context.build_id());
  return true;
}

void pipeline_file_storage::fixup_depot_states(DepotUsage usage) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  fixup_depository_depot_states(m_state->current_or_next(usage));
}

// Fills a missing region and leaves a known one alone. The next depository inherits the current
// one's, and the current one asks the platform, so calling for CURRENT first lets NEXT receive a
// value. Other usages do nothing.
void pipeline_file_storage::update_depository_region(DepotUsage usage) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  if (usage == updates::Depot::NEXT) {
    if (m_state->next.region().empty()) {
      m_state->next.set_region(m_state->current.region());
      m_state->save(m_state->next);
    }
  } else if (usage == updates::Depot::CURRENT) {
    if (m_state->current.region().empty()) {
      m_state->current.set_region(kelv::util::platform::country_region());
      m_state->save(m_state->current);
    }
  }
}

void pipeline_file_storage::remove_depot(DepotUsage usage, const std::string& depot_name) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  auto& depository = m_state->by_usage(usage);
  auto* depots = depository.mutable_depots();
  const auto found = std::find_if(depots->begin(), depots->end(),
                                  [&](const Depot& depot) { return depot.name() == depot_name; });
  // Takes out the first depot of that name; erasing end() would be undefined, hence the test. The
  // file is written even when nothing was removed.
  if (found != depots->end()) {
    depots->erase(found);
  }
  m_state->save(depository);
}

void pipeline_file_storage::remove_depot_from_depot_dependencies(DepotUsage usage,
                                                                 const std::string& depot_name) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  auto& depository = m_state->by_usage(usage);
  for (auto& depot : *depository.mutable_depots()) {
    auto* depends_on = depot.mutable_depends_on();
    // std::remove shifts the kept names forward and erase cuts the rest, so repeated entries go
    // too: a, b, a without a becomes b.
    depends_on->erase(std::remove(depends_on->begin(), depends_on->end(), depot_name),
                      depends_on->end());
  }
  m_state->save(depository);
}

void pipeline_file_storage::save_offline_depository_as_next_depository(Depository depository) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  // Changes memory only; next.json is not written here. A later switch_next_to_current() stores
  // this depository as the current one.
  m_state->next = std::move(depository);
}

// ---- Groups ----

namespace {

void log_and_report_invalid_uuid(const std::string& uuid) {
  KELV_LOG_ERROR("Skipping invalid group with uuid: '%s'", uuid.c_str());
  kelv::crash_reporting::sentry::simple_event(kelv::crash_reporting::error, "pipeline_storage",
                                              "Skipping invalid group with uuid: '%s'",
                                              uuid.c_str());
}

// The stamp as an unsigned 64-bit number; a fraction is cut. A value that is no number or lies
// outside 0 to 2^64 fails like a member of the wrong type.
std::uint64_t last_modified_of(const json& value) {
  // Must come first: is_number_integer() is also true for unsigned values, and reading one above
  // 2^63 - 1 as signed would turn it negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) throw std::out_of_range("lastModified is negative");
    return static_cast<std::uint64_t>(number);
  }
  if (value.is_number_float()) {
    // The test below is written as !(number >= 0.0) so that NaN fails too. 1.9 becomes 1, 1e3
    // becomes 1000 and -0.5 is refused.
    const double number = value.get<double>();
    // 2^64 is the first value that does not fit.
    if (!(number >= 0.0) || number >= 18446744073709551616.0) {
      throw std::out_of_range("lastModified is out of range");
    }
    return static_cast<std::uint64_t>(number);
  }
  throw std::invalid_argument("lastModified is not a number");
}

std::map<std::string, access_group> group_table(const json& array) {
  std::map<std::string, access_group> table;
  for (const auto& element : array) {
    // A malformed uuid costs just its own entry, while a missing member or a bad stamp throws and
    // gives up the whole table.
    const auto uuid = element.at("uuid").get<std::string>();
    if (!is_valid_uuid(uuid)) {
      log_and_report_invalid_uuid(uuid);
      continue;
    }
    const auto last_modified = last_modified_of(element.at("lastModified"));
    // emplace keeps the first entry when a uuid occurs twice. The text is the key as it stands, so
    // braces or letter case make a different entry.
    table.emplace(uuid, access_group{uuid, last_modified});
  }
  return table;
}

json group_array(const std::map<std::string, access_group>& table) {
  json array = json::array();
  for (const auto& [uuid, group] : table) {
    // Checked on the way out as well, since groups set through the class are stored unchecked; a
    // malformed one stays in memory but does not reach the file.
    if (!is_valid_uuid(uuid)) {
      log_and_report_invalid_uuid(uuid);
      continue;
    }
    array.push_back({{"lastModified", group.last_modified}, {"uuid", uuid}});
  }
  return array;
}

}  // namespace

// Checks the form alone: 32 hex digits, or 36 characters with hyphens between groups of 8, 4, 4, 4
// and 12 digits, either of them optionally in braces. The empty text, "{" and "{}" fail. Version
// and variant digits are not looked at.
bool is_valid_uuid(const std::string& uuid) {
  std::string_view text(uuid);
  if (!text.empty() && text.front() == '{') {
    if (text.size() < 2 || text.back() != '}') return false;
    text = text.substr(1, text.size() - 2);
  }
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (text.size() == 32) {
    return std::all_of(text.begin(), text.end(), is_hex);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// Writes all three tables at once, so a change to one rewrites the others from memory as well. The
// links are written as they are, without the uuid check that the groups get.
void pipeline_file_storage::state::save_groups() {
  const auto path = path_of(kGroupsFile);
  json document = json::object();
  document["additionalGroups"] = group_array(additional_groups);
  document["applicationGroups"] = group_array(application_groups);
  document["buildGroups"] = json::object();
  for (const auto& [build, uuid] : build_links) {
    document["buildGroups"][build] = uuid;
  }
  if (write(kGroupsFile, document.dump(2, ' ', false, json::error_handler_t::replace),
            kPublicMode)) {
    KELV_LOG_INFO("Successfully saved groups to '%s'.", path.c_str());
  } else {
    KELV_LOG_ERROR("Failed to store access groups in '%s'!\n", path.c_str());
  }
}

bool pipeline_file_storage::state::load_groups() {
  const auto path = path_of(kGroupsFile);
  const auto text = kelv::filesystem::bin_read(path);
  if (!text || text->empty()) return false;
  try {
    const json document = json::parse(*text);
    if (document.is_object() && document.contains("applicationGroups")) {
      // Each table is built in full before it replaces the old one, and a missing member leaves
      // its table alone. An error in a later member keeps what was already taken over: with a
      // broken "buildGroups" both group tables are new and the links stay as they were.
      application_groups = group_table(document.at("applicationGroups"));
    }
    if (document.is_object() && document.contains("additionalGroups")) {
      additional_groups = group_table(document.at("additionalGroups"));
    }
    if (document.is_object() && document.contains("buildGroups")) {
      std::map<std::string, std::string> links;
      for (const auto& [build, uuid] : document.at("buildGroups").items()) {
        links[build] = uuid.get<std::string>();
      }
      build_links = std::move(links);
    }
  } catch (const std::exception& error) {
    KELV_LOG_ERROR("Failed to read file %s with exception : %s\n", path.c_str(), error.what());
    return false;
  }
  return true;
}

access_group pipeline_file_storage::get_build_access_group(const std::string& build_id) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  // Goes from build id to uuid and from uuid to group. A missing link and a link to a group that
  // is not stored both give an empty group; get_build_group_uuid() shows the link alone.
  const auto link = m_state->build_links.find(build_id);
  if (link == m_state->build_links.end()) return {};
  const auto group = m_state->application_groups.find(link->second);
  return group == m_state->application_groups.end() ? access_group{} : group->second;
}

void pipeline_file_storage::set_build_group_uuid(const std::string& build_id,
                                                 const std::string& uuid) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  // Overwrites an earlier link. The uuid is not looked up, so the group may be stored before or
  // after the link.
  m_state->build_links[build_id] = uuid;
  m_state->save_groups();
}

std::string pipeline_file_storage::get_build_group_uuid(const std::string& build_id) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  const auto link = m_state->build_links.find(build_id);
  return link == m_state->build_links.end() ? std::string() : link->second;
}

void pipeline_file_storage::set_application_group(const access_group& group) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  m_state->application_groups[group.uuid] = group;
  m_state->save_groups();
}

access_group pipeline_file_storage::get_application_group(const std::string& uuid) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  const auto group = m_state->application_groups.find(uuid);
  return group == m_state->application_groups.end() ? access_group{} : group->second;
}

void pipeline_file_storage::clear_application_group(const std::string& build_id) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  // Takes a build id and cuts only its link. The group stays in application_groups, where other
  // builds may refer to it.
  m_state->build_links.erase(build_id);
  m_state->save_groups();
}

std::set<access_group> pipeline_file_storage::get_additional_groups() {
  kelv::util::reader_lock_guard guard(m_state->lock);
  std::set<access_group> groups;
  for (const auto& [uuid, group] : m_state->additional_groups) {
    groups.insert(group);
  }
  return groups;
}

void pipeline_file_storage::set_additional_groups(const std::set<access_group>& groups) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  // The given set replaces the table entirely, stamps included; groups that are not in it are
  // dropped from memory.
  m_state->additional_groups.clear();
  for (const auto& group : groups) {
    m_state->additional_groups.emplace(group.uuid, group);
  }
  m_state->save_groups();
}

access_group pipeline_file_storage::get_additional_group(const std::string& uuid) {
  kelv::util::reader_lock_guard guard(m_state->lock);
  const auto group = m_state->additional_groups.find(uuid);
  // Throws for an unknown uuid, where get_application_group() returns an empty group.
  if (group == m_state->additional_groups.end()) throw group_not_found(uuid);
  return group->second;
}

void pipeline_file_storage::add_additional_group(const std::string& uuid) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  // emplace leaves an existing group and its stamp alone, and the file is then not written. A new
  // one starts with stamp 0.
  if (m_state->additional_groups.emplace(uuid, access_group{uuid, 0}).second) {
    m_state->save_groups();
  }
}

void pipeline_file_storage::remove_additional_group(const std::string& uuid) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  m_state->additional_groups.erase(uuid);
  m_state->save_groups();
}

void pipeline_file_storage::update_additional_group(const access_group& group) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  const auto stored = m_state->additional_groups.find(group.uuid);
  // An unknown group is not added, though the file is written either way.
  // update_additional_group_timestamp() tells the caller whether the group was found.
  if (stored != m_state->additional_groups.end()) {
    stored->second.last_modified = group.last_modified;
  }
  m_state->save_groups();
}

bool pipeline_file_storage::update_additional_group_timestamp(const std::string& uuid,
                                                              std::uint64_t timestamp) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  return m_state->update_stamp(m_state->additional_groups, uuid, timestamp);
}

bool pipeline_file_storage::update_application_group_timestamp(const std::string& uuid,
                                                               std::uint64_t timestamp) {
  kelv::util::writer_lock_guard guard(m_state->lock);
  return m_state->update_stamp(m_state->application_groups, uuid, timestamp);
}

// ---- Factories ----

std::shared_ptr<pipeline_storage> pipeline_storage::build_default_storage(
    std::shared_ptr<pipeline_configuration> configuration) {
  // The storage comes back unloaded; prepare() has to be called before its content is used.
  return std::make_shared<pipeline_file_storage>(std::move(configuration));
}

std::shared_ptr<pipeline_read_only_storage> pipeline_read_only_storage::build_default_storage(
    const std::string& storage_directory) {
  // The folder is the one text given and the others are empty. The same storage class is built and
  // handed out through the narrower interface, so it needs prepare() as well.
  auto configuration = std::make_shared<pipeline_configuration>(
      storage_directory, "", "", "", "", "", "", "", std::vector<std::string>{},
      pipeline_feature_flags{}, std::weak_ptr<ireporting_handler>{}, false, nullptr);
  return pipeline_storage::build_default_storage(std::move(configuration));
}

// Opens replace_file() to code outside this file with mode 0644, so it does not suit text that
// other users of the machine must not read. On false, errno holds the reason.
bool replace_storage_file(const std::string& folder, const std::string& name,
                          const std::string& text) {
  return replace_file(folder, name, text, kPublicMode);
}

}  // namespace kelv::pipeline
