/*
 * Fills the tag map from an installer's detection rules, giving each "{tag}" key a location on
 * disk. For a key the map does not hold yet, candidate proposes a location; landmark_present then
 * checks the files the rule expects there, and base_for picks where its path_append is resolved.
 * The rules run in order over one shared map, so a rule built on another tag finds it only if an
 * earlier rule or the caller has set it. A tagged rule that fails a check leaves no entry under
 * its key.
 */
#include "installer/src/tag_detection.h"

#include <exception>
#include <string>

#include "application/application.h"
#include "compat/core/host.h"
#include "filesystem/operations.h"
#include "kelv/common_protocol/installer.pb.h"

namespace kelv::installer {

namespace fs = kelv::filesystem;
using kelv::protocol::installer::Installer_Detection;

namespace {

std::string on_host(const std::string& mac_path) {
  return !mac_path.empty() && mac_path.front() == '/' ? kelv::compat::host_path(mac_path)
                                                      : mac_path;
}

// The candidate location of a rule whose tag is not in the map yet; "" when there is none.
std::string candidate(const Installer_Detection& rule, const tag_map& tags) {
  switch (rule.detectionType_case()) {
    case Installer_Detection::kOsxBundle: {
      const auto& bundle = rule.osx_bundle();
      std::string found;
      if (!bundle.bundle_id().empty()) {
        found = kelv::util::application::search_by_bundle_id(bundle.bundle_id());
      }
      // The path is a fallback, tried only when the bundle id is unset or its search found
      // nothing.
      if (found.empty() && !bundle.bundle_path().empty()) {
        found = kelv::util::application::search_by_bundle_path(on_host(bundle.bundle_path()));
      }
      return found;
    }
    case Installer_Detection::kAnotherTag: {
      if (rule.another_tag().empty()) return {};
      const auto other = tags.find("{" + rule.another_tag() + "}");
      return other == tags.end() ? std::string() : other->second;
    }
    case Installer_Detection::kFilePath:
      return on_host(rule.file_path());
    default:
      return {};
  }
}

// The base a relative path is resolved against: the location, or the folder of a located
// regular file when the path begins with "." but not "..".
fs::path base_for(const std::string& relative, const std::string& location) {
  const fs::path base(location);
  // With a file at "/x/app", "./y" is resolved against "/x", while "../y", "y" and an empty path
  // keep "/x/app" itself as the base.
  if (!relative.empty() && relative.front() == '.' && relative.rfind("..", 0) != 0 &&
      fs::is_regular_file(base) && !base.parent_path().empty()) {
    return base.parent_path();
  }
  return base;
}

bool landmark_present(const std::string& landmark, const std::string& location) {
  const fs::path base = base_for(landmark, location);
  try {
    const fs::path resolved = fs::canonical(fs::path(landmark), base);
    return fs::status(resolved).type != fs::file_type::not_found;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void installer::_detect_tags(const kelv::protocol::installer::Installer& installer, tag_map& tags) {
  for (const auto& rule : installer.detection()) {
    if (rule.tag().empty()) continue;
    const std::string key = "{" + rule.tag() + "}";
    if (tags.find(key) == tags.end()) {
      const std::string found = candidate(rule, tags);
      // Only a newly proposed location is tested for existence here; a value already in the map
      // goes straight to the landmark checks.
      if (found.empty() || fs::status(fs::path(found)).type == fs::file_type::not_found) continue;
      tags[key] = found;
    }
    bool present = true;
    for (const auto& landmark : rule.landmark_files()) {
      if (!landmark_present(landmark, tags[key])) {
        present = false;
        break;
      }
    }
    if (!present) {
      // This drops the key even when the caller supplied its value, so later rules and command
      // lines do not see a location that lacks a landmark.
      tags.erase(key);
      continue;
    }
    const fs::path base = base_for(rule.path_append(), tags[key]);
    try {
      tags[key] = fs::canonical(fs::path(rule.path_append()), base).string();
    } catch (const std::exception&) {
      tags.erase(key);
    }
  }
}

}  // namespace kelv::installer
