#pragma once
// Loaders that define feature flags in the registry (features.h).
//
// list_loader reads "features.cfg" files: one "name=value" a line, the value one of 0, 1, false,
// true, off, on, yes, no in any case; every other line is skipped silently. load() reads the file
// in the executable's folder (as the kernel reports it) and in every folder above it, the root
// folder last; as later definitions replace earlier ones, the file nearest the root wins.
//
// In a process whose effective user is root a list file is applied only when nobody else can
// have written it: a regular file (not a link) owned by root and writable by nobody else, in a
// folder chain up to "/" of root-owned folders writable by nobody else (a sticky folder such as
// /tmp passes). Other files are skipped with a warning.
//
// json_loader reads the features cache, a JSON object whose "featureFlags" array names flags to
// define as true. A missing or unparsable cache is logged at error level; elements that are not
// texts are skipped.
//
// The loaders define through the registry instance and do nothing when none exists; they throw
// nothing for missing, unreadable or malformed files.

#include <sstream>
#include <string>

namespace kelv::util::feature_flags {

// The name every caller gives list_loader.
extern const std::string kDefaultListFile;

class list_loader {
 public:
  explicit list_loader(const std::string& file_name);

  // load_path(executable folder, true).
  void load();
  // Applies the list file in `folder` and, when `walk_upward`, in every folder above it. A
  // relative folder reads nothing.
  void load_path(const std::string& folder, bool walk_upward);
  void load_string(const std::string& text);
  void load_stream(std::istringstream& stream);
  // True for "true", "1", "yes" and "on" in any case; false for everything else.
  static bool to_bool(const std::string& value);

 private:
  void load_file(const std::string& folder);

  std::string m_file_name;
};

class json_loader {
 public:
  void load(const std::string& path);
};

}  // namespace kelv::util::feature_flags
