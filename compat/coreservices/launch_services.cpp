/*
 * Keeps a JSON registry of bundles and scheme handlers and answers look-ups from it. Both writing
 * functions pass an edit to change, which runs the whole load, edit and store cycle under a file
 * lock, while the look-ups call load without it. Nothing is cached between calls. A search for an
 * application falls back to scanning the Applications folders when no registered bundle fits.
 */
#include "compat/coreservices/launch_services.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "compat/core/host.h"
#include "compat/core/replace_file.h"
#include "compat/core/unique_fd.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/file_manager.h"

namespace kelv::compat::coreservices {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

json empty_database() { return json{{"bundles", json::array()}, {"handlers", json::object()}}; }

// The database as stored; an empty one for a missing or malformed file.
json load() {
  std::ifstream in(database_path());
  if (!in) return empty_database();
  json document = json::parse(in, nullptr, false);
  if (!document.is_object()) return empty_database();
  // Each member is repaired separately, so broken handlers do not cost the registered bundles.
  // Callers rely on both being there: the look-ups index a const document, where operator[] cannot
  // add a missing key.
  if (!document.contains("bundles") || !document["bundles"].is_array()) {
    document["bundles"] = json::array();
  }
  if (!document.contains("handlers") || !document["handlers"].is_object()) {
    document["handlers"] = json::object();
  }
  return document;
}

bool store(const json& document) {
  const fs::path target(database_path());
  const std::string leaf = target.filename().string();
  const unique_fd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  // The steps below are chained, so the commit under the final name is reached only after the mode
  // and the contents are in place. A failure before it leaves the stored database as it was.
  file_replacement file(folder.get());
  std::error_code ec;
  // Readable by every user whatever the umask, as the registry always was.
  return file.create("." + leaf + ".", 0644, ec) && ::fchmod(file.descriptor(), 0644) == 0 &&
         file.write(document.dump(2) + "\n", ec) && file.commit(leaf, sync_rule::durable, ec);
}

// Runs `edit` on the database under the lock and stores the result when it returns true.
template <typename Edit>
bool change(Edit&& edit) {
  const fs::path target(database_path());
  std::error_code ec;
  // The error is not tested here, because without the folder the lock file below cannot be opened
  // either.
  fs::create_directories(target.parent_path(), ec);
  // The lock needs a file of its own. The database is replaced by a rename, so a lock on it would
  // stay with the old file while the next writer locked the new one.
  const std::string lock_path = target.string() + ".lock";
  kelv::compat::unique_fd lock(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return false;
  json document = load();
  // An edit that returns false had nothing to change; that counts as success and the file is not
  // rewritten.
  if (!edit(document)) return true;
  return store(document);
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

std::string database_path() { return host_path("/var/db/kelv/launchservices.json"); }

int register_bundle(const std::string& bundle_path, bool update) {
  if (!is_folder(bundle_path)) return kFileNotFoundErr;
  // Read before the lock is taken, so other writers do not wait for it.
  const std::string identifier = foundation::bundle_identifier(bundle_path);
  const bool stored = change([&](json& document) {
    for (auto& entry : document["bundles"]) {
      // Paths are compared as plain text, so the same folder written with a trailing slash would
      // become a second entry.
      if (entry.value("path", "") != bundle_path) continue;
      if (!update) return false;
      entry["identifier"] = identifier;
      return true;
    }
    document["bundles"].push_back({{"path", bundle_path}, {"identifier", identifier}});
    return true;
  });
  return stored ? kNoErr : kLSUnknownErr;
}

int set_default_handler_for_scheme(const std::string& scheme, const std::string& identifier) {
  if (scheme.empty() || identifier.empty()) return kLSUnknownErr;
  const bool stored = change([&](json& document) {
    if (identifier == kNoHandler) {
      // Schemes are stored in lower case and looked up the same way. Erasing one that has no
      // handler does nothing and still succeeds.
      document["handlers"].erase(lower(scheme));
    } else {
      document["handlers"][lower(scheme)] = identifier;
    }
    return true;
  });
  return stored ? kNoErr : kLSUnknownErr;
}

std::optional<std::string> default_handler_for_scheme(const std::string& scheme) {
  const json document = load();
  const auto found = document["handlers"].find(lower(scheme));
  if (found == document["handlers"].end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string application_path_for_identifier(const std::string& identifier) {
  if (identifier.empty()) return {};
  const json document = load();
  for (const auto& entry : document["bundles"]) {
    if (!entry.is_object() || entry.value("identifier", "") != identifier) continue;
    const std::string path = entry.value("path", "");
    // An entry whose folder is gone does not end the search, since a later entry may have the same
    // identifier.
    if (is_folder(path)) return path;
  }
  std::vector<std::string> folders = foundation::urls_for_directory(
      foundation::kApplicationDirectory,
      foundation::kUserDomainMask | foundation::kLocalDomainMask | foundation::kSystemDomainMask);
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::vector<std::string> bundles;
    // With the error code, a missing folder does not throw: the loop just ends and the folder
    // counts as having no bundles.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".app" && is_folder(it->path().string())) {
        bundles.push_back(it->path().string());
      }
    }
    // Directory order is unspecified, so sorting keeps the answer stable when two bundles of one
    // folder declare the identifier. It applies within a folder only; an earlier folder still wins
    // over a later one.
    std::sort(bundles.begin(), bundles.end());
    for (const std::string& bundle : bundles) {
      if (foundation::bundle_identifier(bundle) == identifier) return bundle;
    }
  }
  return {};
}

}  // namespace kelv::compat::coreservices
