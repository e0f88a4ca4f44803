/*
 * Decides which access groups have newer keys on the server, stores the keys that arrive and keeps
 * each group's time. A pass starts in keymaster, which creates a checker that queues one job per
 * group; the jobs report to on_last_modified or on_content and then deregister, and the last one
 * takes the checker out of m_checkers. Both classes use the one storage held by keymaster, each
 * under its own lock. The keymaster's lock comes before a checker's, so a checker releases its own
 * before calling remove_checker. Offline keys bypass the checkers.
 */
#include "keymaster/keymaster.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "download/download_group.h"
#include "download/keymaster_download_jobs.h"
#include "ireporting_handler.h"
#include "kelv/common_protocol/updates.pb.h"
#include "log/log.h"
#include "requests/urls.h"
#include "storage/pipeline_storage.h"
#include "utils/string.h"

namespace kelv::pipeline {

using json = nlohmann::json;
using kelv::protocol::updates::AccessGroup;
using kelv::protocol::updates::Depot;
using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

namespace {

// A decimal text of digits only, within 64 bits.
std::uint64_t decimal_time(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("Invalid last modified value: not a decimal number");
  }
  std::uint64_t value = 0;
  for (const char digit : text) {
    const auto next = static_cast<std::uint64_t>(digit - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a next digit of 5 gives exactly the 64-bit maximum and passes; for a 6
    // the bound drops to 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - next) / 10) {
      throw std::out_of_range("Invalid last modified value: out of range");
    }
    value = value * 10 + next;
  }
  return value;
}

// The time of an offline key or key section: a decimal text, or a number within unsigned 64
// bits (floats truncated). Other values log a warning and give 0; a text that is no decimal
// number throws.
std::uint64_t offline_time(const json& value) {
  if (value.is_string()) return decimal_time(value.get<std::string>());
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A negative integer fails this test, is no float either, and so ends at the warning with 0.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // The bound is 2 to the 64th, the first double that no longer fits, hence the strict
    // comparison; converting a value outside the range would be undefined behaviour. For example
    // 1700.9 becomes 1700, and -0.5 truncates to zero and is accepted.
    if (number >= 0.0 && number < 18446744073709551616.0) {
      return static_cast<std::uint64_t>(number);
    }
  }
  KELV_LOG_WARN("Failed to parse the last modified date value");
  return 0;
}

}  // namespace

// ---- keymaster ----

std::shared_ptr<keymaster> keymaster::create(const std::shared_ptr<pipeline_storage>& storage,
                                             std::weak_ptr<ireporting_handler> handler) {
  // Checked once here, because the methods use m_storage without testing it.
  if (!storage) throw std::invalid_argument("Null storage");
  return std::shared_ptr<keymaster>(new keymaster(storage, std::move(handler)));
}

keymaster::keymaster(std::shared_ptr<pipeline_storage> storage,
                     std::weak_ptr<ireporting_handler> handler)
    : m_storage(std::move(storage)), m_handler(std::move(handler)) {}

keymaster::~keymaster() = default;

kelv::protocol::updates::Key keymaster::get_key(const std::string& name) {
  ReaderLockGuard guard(*this);
  return m_storage->get_key(name);
}

void keymaster::set_application_group_uuid(const std::string& build_id, const std::string& uuid) {
  if (build_id.empty() || uuid.empty()) return;
  WriterLockGuard guard(*this);
  m_storage->set_build_group_uuid(build_id, uuid);
  // A group that is already recorded keeps its time, so repeating the call does not cause its keys
  // to be fetched again. A new group starts at 0, which makes any positive server time count as
  // newer.
  if (m_storage->get_application_group(uuid).uuid == uuid) return;
  m_storage->set_application_group({uuid, 0});
}

std::string keymaster::get_application_group_uuid(const std::string& build_id) {
  ReaderLockGuard guard(*this);
  return m_storage->get_build_group_uuid(build_id);
}

// Replaces the whole list. Without a removal the known groups keep their times and new ones start
// at 0: stored A at 50 and B at 70 with A, B, C wanted gives 50, 70 and 0. When a stored group is
// no longer wanted, all keys are cleared and every time written here goes back to 0: with A and C
// wanted, both get 0. Duplicate identifiers collapse in the set.
void keymaster::set_additional_groups_uuids(const std::vector<std::string>& uuids) {
  WriterLockGuard guard(*this);
  const std::set<access_group> stored = m_storage->get_additional_groups();
  const std::unordered_set<std::string> wanted(uuids.begin(), uuids.end());
  bool removal = false;
  for (const auto& group : stored) {
    if (wanted.count(group.uuid) == 0) {
      KELV_LOG_INFO(
          "Access group %s was removed from the additional groups, all keys will be "
          "cleared\n",
          group.uuid.c_str());
      removal = true;
      break;
    }
  }
  std::set<access_group> groups;
  for (const auto& uuid : uuids) {
    access_group group{uuid, 0};
    // The probe carries time 0, so the lookup relies on the set's ordering ignoring the time.
    const auto found = stored.find(group);
    if (!removal && found != stored.end()) group.last_modified = found->last_modified;
    groups.insert(group);
  }
  m_storage->set_additional_groups(groups);
  if (!removal) return;
  // The keys of the current and next builds' own groups are cleared too. With their old times left
  // in place the next check would see nothing newer, and those keys would not be fetched again.
  for (const auto usage : {Depot::CURRENT, Depot::NEXT}) {
    const std::string build = m_storage->build_id(usage);
    if (build.empty()) continue;
    const std::string uuid = m_storage->get_build_group_uuid(build);
    if (!uuid.empty()) m_storage->set_application_group({uuid, 0});
  }
  m_storage->clear_keys();
}

void keymaster::add_additional_groups_uuid(const std::string& uuid) {
  WriterLockGuard guard(*this);
  m_storage->add_additional_group(uuid);
}

std::vector<std::string> keymaster::get_additional_groups_uuids() {
  ReaderLockGuard guard(*this);
  std::vector<std::string> uuids;
  for (const auto& group : m_storage->get_additional_groups()) uuids.push_back(group.uuid);
  return uuids;
}

// Takes no lock itself: the caller must hold the keymaster's writer lock, as both passes do. The
// entry in m_checkers keeps the checker alive while its jobs run, since they hold it only weakly.
std::shared_ptr<keymaster_checker> keymaster::add_checker(
    const std::shared_ptr<pipeline_download_context>& context, access_group_callback callback) {
  auto checker =
      std::make_shared<keymaster_checker>(shared_from_this(), context, std::move(callback));
  m_checkers.insert(checker);
  return checker;
}

void keymaster::remove_checker(const std::shared_ptr<keymaster_checker>& checker) {
  // Takes the keymaster's lock, so a checker must not call this while holding its own. Erasing a
  // checker that is not in the set has no effect.
  WriterLockGuard guard(*this);
  m_checkers.erase(checker);
}

void keymaster::check_available_keys(const std::string& build_id,
                                     const std::shared_ptr<download_group>& group,
                                     const std::shared_ptr<pipeline_download_context>& context,
                                     access_group_callback on_newer) {
  WriterLockGuard guard(*this);
  std::vector<access_group_def> groups;
  const access_group own = m_storage->get_build_access_group(build_id);
  if (!own.uuid.empty()) groups.push_back({own.uuid, build_id});
  for (const auto& additional : m_storage->get_additional_groups()) {
    // The empty build marks an additional group; it travels with the job and later selects which
    // stored record the answer is compared with.
    groups.push_back({additional.uuid, ""});
  }
  if (groups.empty()) return;
  add_checker(context, std::move(on_newer))->check_access_groups(groups, group);
}

// Fetches the given groups without comparing times first; whether a document is still wanted is
// decided in store_content. on_stored runs once for each document that is stored.
void keymaster::get_available_keys(const std::vector<access_group_def>& groups,
                                   const std::shared_ptr<download_group>& group,
                                   const std::shared_ptr<pipeline_download_context>& context,
                                   access_group_callback on_stored) {
  if (groups.empty()) return;
  WriterLockGuard guard(*this);
  add_checker(context, std::move(on_stored))->get_access_groups_details(groups, group);
}

// Returns true only when at least one key was read; otherwise out is left empty. An entry without
// a key or a name is skipped, but a member of the wrong type throws and rejects the whole
// document, as does a time text such as "12a".
bool keymaster::parse_offline_depository_keys(const std::string_view& document, AccessGroup& out) {
  WriterLockGuard guard(*this);
  out.Clear();
  try {
    const json parsed = json::parse(document);
    if (!parsed.is_object() || !parsed.contains("keys")) {
      KELV_LOG_DEBUG("Depository does not have any embedded keys.");
      return false;
    }
    const json& section = parsed.at("keys");
    if (!section.is_object() || !section.contains("keys")) {
      KELV_LOG_WARN("Access group does not have any keys.");
      return false;
    }
    // Filled apart from out, so that a failure halfway does not hand over part of the keys.
    AccessGroup scratch;
    for (const auto& element : section.at("keys")) {
      if (!element.is_object() || !element.contains("key") || !element.contains("name")) {
        KELV_LOG_WARN("Dropping invalid key...");
        continue;
      }
      auto* key = scratch.add_keys();
      key->set_key(element.at("key").get<std::string>());
      key->set_name(element.at("name").get<std::string>());
      KELV_LOG_INFO("Successfully parsed %s key.", key->name().c_str());
      if (element.contains("lastModified")) {
        key->set_last_modified(offline_time(element.at("lastModified")));
      } else {
        // A missing time or version does not drop the key; the field stays at its protobuf default
        // of 0.
        KELV_LOG_WARN("Last modified time is empty for %s.", key->name().c_str());
      }
      if (element.contains("version")) {
        key->set_version(element.at("version").get<std::uint32_t>());
      } else {
        KELV_LOG_WARN("Empty version for %s.", key->name().c_str());
      }
    }
    if (scratch.keys_size() == 0) return false;
    if (section.contains("accessGroup")) {
      scratch.set_access_group(section.at("accessGroup").get<std::string>());
    } else {
      KELV_LOG_WARN("Access group ID is empty.");
    }
    if (section.contains("lastModified")) {
      scratch.set_last_modified(offline_time(section.at("lastModified")));
    } else {
      KELV_LOG_WARN("Last modified time is empty.");
    }
    out = std::move(scratch);
    return true;
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("An exception has been occurred during depository parse operation: %s.",
                   e.what());
    out.Clear();
    return false;
  }
}

void keymaster::save_offline_keys(const AccessGroup& group) {
  KELV_LOG_DEBUG("Entering update_keys_offline method.");
  if (group.keys_size() == 0) {
    KELV_LOG_DEBUG("Skipping an empty keys collection...");
    return;
  }
  WriterLockGuard guard(*this);
  m_storage->add_keys(group);
  KELV_LOG_DEBUG("Keys added to storage successfully.");
}

std::size_t keymaster::checkers_count() {
  ReaderLockGuard guard(*this);
  return m_checkers.size();
}

// ---- keymaster_checker ----

keymaster_checker::keymaster_checker(const std::shared_ptr<keymaster>& owner,
                                     std::weak_ptr<pipeline_download_context> context,
                                     access_group_callback callback)
    : m_keymaster(owner), m_context(std::move(context)), m_callback(std::move(callback)) {}

keymaster_checker::~keymaster_checker() = default;

// Creates one job per group and counts it in pending under the group's identifier; a group listed
// twice counts 2. The job type selects the address: the full content for a content job, the time
// document otherwise.
template <typename Job>
void keymaster_checker::queue_jobs(const std::vector<access_group_def>& groups,
                                   const std::shared_ptr<download_group>& group,
                                   std::unordered_map<std::string, std::uint64_t>& pending) {
  // Held outside the lock: the engine's last reference may go here, and its destructor takes the
  // engine's lock.
  const auto context = m_context.lock();
  // Held until every job is counted. A job that ends early blocks in remove_job until then;
  // otherwise it could see a total of 0 and drop the checker while others are still being queued.
  WriterLockGuard guard(*this);
  const auto owner = m_keymaster.lock();
  if (!owner || !context || !group) return;
  const auto channel = owner->m_storage->get_channel_configuration();
  for (const auto& reference : groups) {
    const std::string url = std::is_same_v<Job, keymaster_content_job>
                                ? urls::access_group_url(channel, reference.uuid)
                                : urls::last_modified_url(channel, reference.uuid);
    group->add_memory_job(std::make_shared<Job>(context, url, shared_from_this(), reference.uuid,
                                                reference.build_id));
    ++pending[reference.uuid];
  }
}

void keymaster_checker::check_access_groups(const std::vector<access_group_def>& groups,
                                            const std::shared_ptr<download_group>& group) {
  queue_jobs<keymaster_last_modified_job>(groups, group, m_pending_last_modified);
}

void keymaster_checker::get_access_groups_details(const std::vector<access_group_def>& groups,
                                                  const std::shared_ptr<download_group>& group) {
  queue_jobs<keymaster_content_job>(groups, group, m_pending_content);
}

// Compares the server's time with the stored one and reports the group only when it is strictly
// newer: with 100 stored, 100 is ignored and 101 is reported. The stored time is not changed here
// but in store_content, so a group whose content then fails to arrive is reported again by the
// next check.
void keymaster_checker::on_last_modified(const std::string& uuid, std::uint64_t last_modified,
                                         const std::string& build_id) {
  access_group record;
  {
    WriterLockGuard guard(*this);
    const auto owner = m_keymaster.lock();
    if (!owner) return;
    try {
      record = build_id.empty() ? owner->m_storage->get_additional_group(uuid)
                                : owner->m_storage->get_build_access_group(build_id);
    } catch (const group_not_found& e) {
      // A group without a record is logged and ignored.
      KELV_LOG_ERROR("%s\n", e.what());
      return;
    }
    // The identifiers differ when the build has been given another group since the job was queued;
    // its old group's time then says nothing about the new one.
    if (record.uuid != uuid || last_modified <= record.last_modified) return;
    // Set as soon as a newer time is known, before any key has been fetched.
    m_new_keys = true;
  }
  notify({record.uuid, build_id});
}

void keymaster_checker::notify(const access_group_def& group) {
  // Outside the checker's lock: the callbacks take their group's lock, which is held while new
  // passes are queued.
  if (m_callback) m_callback(group);
}

void keymaster_checker::on_content(const AccessGroup& document, const std::string& build_id) {
  // store_content has released the checker's lock by the time it returns, so the callback runs
  // without it.
  if (const auto stored = store_content(document, build_id)) notify(*stored);
}

std::optional<access_group_def> keymaster_checker::store_content(const AccessGroup& document,
                                                                 const std::string& build_id) {
  if (document.keys_size() == 0) {
    // Reported outside the checker's lock: the engine takes its own lock to record the error,
    // and the engine holds its lock while it queues passes into this checker.
    const std::string message =
        utils::string::Format("Empty keys for group %s", document.access_group().c_str());
    KELV_LOG_ERROR("%s\n", message.c_str());
    if (const auto context = m_context.lock()) {
      context->set_error(ErrorCode::DetailsInvalid, message);
      if (const auto handler = context->get_reporting_handler()) {
        handler->report_error("pipeline", "%s: %s", "keymaster_checker", message.c_str());
      }
    }
    return std::nullopt;
  }
  WriterLockGuard guard(*this);
  const auto owner = m_keymaster.lock();
  if (!owner) return std::nullopt;
  auto& storage = *owner->m_storage;
  // Unlike in on_last_modified, group_not_found is not caught here and passes on to the caller.
  access_group record = build_id.empty() ? storage.get_additional_group(document.access_group())
                                         : storage.get_build_access_group(build_id);
  // While the keys file is missing, the stored times do not show which keys are held, so a
  // document with an equal or older time is taken as well. Otherwise a document at 100 is dropped
  // when 100 is stored.
  if (!storage.are_keys_json_missing() && (document.access_group() != record.uuid ||
                                           document.last_modified() <= record.last_modified)) {
    return std::nullopt;
  }
  record.last_modified = document.last_modified();
  // The keys go in before the new time. If storing them throws, the record keeps its old time and
  // a later check still sees the group as newer; record is only a local copy until it is written
  // below.
  storage.add_keys(document);
  m_new_keys = true;
  if (build_id.empty()) {
    storage.update_additional_group(record);
  } else {
    storage.set_application_group(record);
  }
  return access_group_def{record.uuid, build_id};
}

// Takes one finished job off the count and drops the checker when none is left. With A and B at 1
// each, the end of A leaves 1 and the checker stays; the end of B leaves 0 and it goes. An unknown
// identifier or a count already at 0 changes nothing. Summing one map is enough, because each pass
// gets its own checker.
void keymaster_checker::remove_job(std::unordered_map<std::string, std::uint64_t>& pending,
                                   const std::string& uuid) {
  // Keeps this checker alive while the keymaster drops it.
  const auto self = shared_from_this();
  std::uint64_t left = 0;
  {
    WriterLockGuard guard(*this);
    auto found = pending.find(uuid);
    if (found != pending.end() && found->second > 0) --found->second;
    for (const auto& [name, count] : pending) left += count;
  }
  if (left != 0) return;
  // Runs after the checker's lock is released: remove_checker takes the keymaster's lock, and a
  // thread starting a pass holds that one while it waits for a checker's.
  if (const auto owner = m_keymaster.lock()) owner->remove_checker(self);
}

void keymaster_checker::remove_last_modified_job(const std::string& uuid) {
  remove_job(m_pending_last_modified, uuid);
}

void keymaster_checker::remove_content_job(const std::string& uuid) {
  remove_job(m_pending_content, uuid);
}

std::shared_ptr<ireporting_handler> keymaster_checker::get_report_handler() {
  ReaderLockGuard guard(*this);
  const auto owner = m_keymaster.lock();
  if (!owner) return nullptr;
  // The handler is held weakly by the keymaster, so the result is also null once its owner has let
  // it go.
  return owner->m_handler.lock();
}

bool keymaster_checker::has_new_keys() {
  ReaderLockGuard guard(*this);
  return m_new_keys;
}

}  // namespace kelv::pipeline
