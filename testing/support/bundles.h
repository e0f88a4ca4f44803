#pragma once
// Application bundles for tests: "X.app/Contents/Info.plist" with the keys given, and optionally
// an executable in "Contents/MacOS".
//
//   kelv::testing::make_bundle(root / "Applications/A.app",
//                              {{"CFBundleIdentifier", "com.a"}, {"CFBundleExecutable", "a"}},
//                              "#!/bin/sh\nexec sleep 30\n");

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

namespace kelv::testing {

using plist_entries = std::vector<std::pair<std::string, std::string>>;

// An XML property list of one dictionary of <string> values, in the order given.
inline std::string info_plist(const plist_entries& entries) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) {
    text += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
  }
  return text + "</dict>\n</plist>\n";
}

// Makes the bundle folder with its Info.plist; with `script`, also the executable named by
// "CFBundleExecutable" (mode 0755). Returns the bundle path.
inline std::string make_bundle(const std::string& bundle, const plist_entries& entries,
                               const std::string& script = {}) {
  write_file(bundle + "/Contents/Info.plist", info_plist(entries));
  make_folders(bundle + "/Contents/Resources");
  if (!script.empty()) {
    for (const auto& [key, value] : entries) {
      if (key != "CFBundleExecutable") continue;
      const std::string program = bundle + "/Contents/MacOS/" + value;
      write_file(program, script);
      ::chmod(program.c_str(), 0755);
    }
  }
  return bundle;
}

}  // namespace kelv::testing
