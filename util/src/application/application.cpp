/*
 * Finds application bundles and reads their details straight from the file system and the platform
 * layer. The free functions at the end of the first group pass each call to one shared
 * application_path, which holds no data of its own, so calls share no results. Text arguments of
 * the identifier, path and icon lookups are tested as UTF-8 first, and a bundle path then has its
 * tilde expanded before it is looked up.
 */
#include "application/application.h"

#include <filesystem>

#include "application/bridge.h"
#include "compat/appkit/image.h"
#include "compat/coreservices/launch_services.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/file_manager.h"
#include "filesystem/directory.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "log/log.h"

namespace kelv::util::application {
namespace {

namespace foundation = kelv::compat::foundation;

constexpr int kIconSize = 256;

// Decodes each sequence to its code point, because the lead and continuation bits alone would let
// some invalid forms through. Empty text counts as valid, so callers that need content test for it
// themselves.
bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      length = 2;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, which keeps the loop below inside
    // the string.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values beyond the last code point are not UTF-8.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by sequence length, 2 to 4 here. C0 80 decodes to 0, below the 0x80
    // that two bytes must reach, so it is refused.
    if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

application_path& implementation() { return bridge<application_path>::instance(); }

}  // namespace

std::string application_path::search_by_bundle_id(const std::string& bundle_id) {
  if (bundle_id.empty() || !valid_utf8(bundle_id)) return {};
  return kelv::compat::coreservices::application_path_for_identifier(bundle_id);
}

std::string application_path::search_by_bundle_path(const std::string& bundle_path) {
  if (!valid_utf8(bundle_path)) return {};
  // The expanded text is both tested and returned, so a caller that passed "~/x" gets the full
  // path back.
  const std::string expanded = expanded_path(bundle_path);
  return is_existing_directory(expanded) ? expanded : std::string();
}

std::string application_path::get_icon(const std::string& path) {
  if (!valid_utf8(path)) return {};
  kelv::compat::appkit::Image image = kelv::compat::appkit::icon_for_file(path);
  remove_reps_except_size(image, kIconSize);
  // At most one representation is left by now; none means the file gave no icon.
  if (image.representations.empty()) return {};
  return image.representations.front().png;
}

std::string application_path::get_app_version(const std::string& path) {
  const auto values = foundation::info_dictionary(path);
  if (!values) return "0";
  // The order is the preference: an empty or missing short version falls through to the second
  // key.
  for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
    const auto found = values->find(key);
    if (found != values->end() && !found->second.empty()) return found->second;
  }
  return "0";
}

std::set<std::string> application_path::get_installed_applications(
    const std::function<bool()>& cancel) {
  KELV_LOG_INFO("=== scan_installed_applications_async get_installed_applications 1\n");
  std::vector<std::string> folders;
  for (const std::string& folder :
       foundation::urls_for_directory(foundation::kApplicationDirectory,
                                      foundation::kUserDomainMask | foundation::kLocalDomainMask |
                                          foundation::kSystemDomainMask)) {
    folders.push_back(folder);
    // The scan below does not descend into subfolders, so "Utilities" needs an entry of its own.
    folders.push_back(folder + "/Utilities");
  }
  KELV_LOG_INFO(
      "=== scan_installed_applications_async get_installed_applications allUrls size = %d\n",
      static_cast<int>(folders.size()));
  // A set, so a bundle reached through two equal folder entries is reported once.
  std::set<std::string> found;
  for (const std::string& folder : folders) {
    KELV_LOG_INFO("Scanning folder %s for applications\n", folder.c_str());
    // Asked before the folder is read, so a cancelled scan returns whole folders' results, never
    // part of one.
    if (cancel()) return found;
    std::vector<std::string> children;
    std::error_code ec;
    // With the error code, a missing folder ends the loop instead of throwing.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.empty() && name.front() != '.') children.push_back(it->path().string());
    }
    // An error partway through a listing also lands here, and the names already gathered from that
    // folder are dropped with it.
    if (ec) {
      KELV_LOG_WARN("Folder %s not found\n", folder.c_str());
      continue;
    }
    std::vector<std::string> apps;
    for (const std::string& child : children) {
      // The length test comes first because size() - 4 would wrap around for a shorter text. Only
      // the ending counts, in this exact case; whether the entry is a folder is not tested.
      if (child.size() >= 4 && child.compare(child.size() - 4, 4, ".app") == 0) {
        apps.push_back(child);
      }
    }
    KELV_LOG_INFO("=== scan_installed_applications_async apps found: %d\n",
                  static_cast<int>(apps.size()));
    for (const std::string& app : apps) {
      found.insert(app);
      KELV_LOG_INFO("-- found application: %s\n", app.c_str());
    }
  }
  return found;
}

bool application_path::application_exists(const std::string& path) {
  return kelv::filesystem::exists(kelv::filesystem::path(path));
}

std::string search_by_bundle_id(const std::string& bundle_id) {
  return implementation().search_by_bundle_id(bundle_id);
}

std::string search_by_bundle_path(const std::string& bundle_path) {
  return implementation().search_by_bundle_path(bundle_path);
}

std::string get_icon(const std::string& path) { return implementation().get_icon(path); }

std::string get_app_version(const std::string& path) {
  return implementation().get_app_version(path);
}

std::set<std::string> get_installed_applications(const std::function<bool()>& cancel) {
  return implementation().get_installed_applications(cancel);
}

bool application_exists(const std::string& path) {
  return implementation().application_exists(path);
}

bool find_file(const kelv::filesystem::path& root, const kelv::filesystem::path& name,
               kelv::filesystem::path& out) {
  for (kelv::filesystem::recursive_directory_iterator it(root), end; it != end; ++it) {
    const kelv::filesystem::path entry = it->get_path();
    // Compares the last path component only, and a folder with that name ends the search just as a
    // file does.
    if (entry.filename() == name) {
      out = entry;
      return true;
    }
  }
  return false;
}

std::string expanded_path(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  const std::size_t slash = path.find('/');
  // "~ann/x" has its slash at 4, so three characters from 1 give "ann"; "~/x" gives an empty name,
  // meaning the current user.
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = foundation::home_directory_for_current_user();
  } else if (const auto found = foundation::home_directory_for_user(user)) {
    home = *found;
  } else {
    return path;
  }
  // The rest is taken from the slash on, so the separator comes with it.
  return slash == std::string::npos ? home : home + path.substr(slash);
}

bool is_existing_directory(const std::string& path) {
  const kelv::filesystem::path p(path);
  return kelv::filesystem::exists(p) && kelv::filesystem::is_directory(p);
}

// Relies on the narrow-to-wide order. With widths 32, 128, 256, 512 and size 256, the first two go
// from the front, then 512 from the back, leaving 256. With 32 and 128 only 32 goes, because the
// loop stops at the last one. An empty list stays empty.
void remove_reps_except_size(kelv::compat::appkit::Image& image, int size) {
  auto& reps = image.representations;
  while (reps.size() > 1) {
    if (reps.front().pixels_wide < size) {
      reps.erase(reps.begin());
    } else {
      reps.pop_back();
    }
  }
}

}  // namespace kelv::util::application
