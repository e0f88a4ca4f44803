#pragma once
// Application bundles installed on the machine: where the bundle with an identifier lives,
// whether a bundle path exists, a bundle's version and icon, and the bundles in the Applications
// folders.
//
// The first six functions forward to one process-wide application_path object (made once, on
// first use, from any thread); the others work alone. Nothing is cached: each call asks the
// file system afresh. Lookups that find nothing give "", "0", an empty set or false; a text that
// is not valid UTF-8 is never found. The kelv::filesystem operations behind application_exists,
// is_existing_directory, search_by_bundle_path and find_file let their
// kelv::filesystem::filesystem_error through. get_installed_applications runs on the calling
// thread and calls the cancel predicate there, once per folder; an empty predicate throws
// std::bad_function_call at the first folder.
//
// "~" expands to the homes of the macOS layout under the host root ("<root>/Users/<name>",
// root's "<root>/var/root"), never to $HOME.

#include <functional>
#include <set>
#include <string>

namespace kelv::filesystem {
class path;
}
namespace kelv::compat::appkit {
struct Image;
}

namespace kelv::util::application {

class application_path {
 public:
  std::string search_by_bundle_id(const std::string& bundle_id);
  std::string search_by_bundle_path(const std::string& bundle_path);
  std::string get_icon(const std::string& path);
  std::string get_app_version(const std::string& path);
  std::set<std::string> get_installed_applications(const std::function<bool()>& cancel);
  bool application_exists(const std::string& path);
};

// The bundle with that identifier: a registered one, else one in the Applications folders; "".
std::string search_by_bundle_id(const std::string& bundle_id);
// The path, a leading tilde expanded, when it names an existing folder; else "".
std::string search_by_bundle_path(const std::string& bundle_path);
// PNG bytes of the icon's representation chosen for 256 pixels; "" without an icon.
std::string get_icon(const std::string& path);
// "CFBundleShortVersionString", else "CFBundleVersion" (each only when non-empty), else "0".
std::string get_app_version(const std::string& path);
// The "*.app" entries directly inside each Applications folder (user, local and system) and
// its "Utilities" subfolder; stops early, with what it has, when `cancel` answers true.
std::set<std::string> get_installed_applications(const std::function<bool()>& cancel);
bool application_exists(const std::string& path);

// Depth-first below `root`; at the first entry named `name`, stores its path in `out` and returns
// true. False, with `out` untouched, when there is none.
bool find_file(const kelv::filesystem::path& root, const kelv::filesystem::path& name,
               kelv::filesystem::path& out);
// A leading "~" or "~user" replaced by that user's home; anything else unchanged.
std::string expanded_path(const std::string& path);
bool is_existing_directory(const std::string& path);
// Drops representations until one is left: the narrowest at least `size` pixels wide, or the
// widest when none is (representations ordered narrow to wide).
void remove_reps_except_size(kelv::compat::appkit::Image& image, int size);

}  // namespace kelv::util::application
