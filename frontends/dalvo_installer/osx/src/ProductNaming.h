#pragma once
// The installer's own short table of the suite's names, and the locations and identifiers built
// from them. Independent of kelv::configuration::paths, which names some of the same things in
// other forms (a folder here keeps its trailing "/", the bundle identifier has no final dot):
// code comparing the two normalises first.
//
// macOS locations are mapped under the host root; the home folder is that of the user the
// process runs as. No side effects; any thread.

#include <string>

class ProductNaming {
 public:
  static std::string InternalName();
  static std::string InternalShortName();
  // The front-end application's name and executable.
  static std::string Frontend();
  // The back-end agent's executable.
  static std::string Agent();
  static std::string Updater();
  // The suite's folder name.
  static std::string Path();
};

class Paths {
 public:
  // The older settings application's information file.
  static std::string kelvTessovApplicationInfoPath();
  // "<home>/Library/Application Support/KelvPilvex/".
  static std::string frontEndDalvoPath();
  static std::string dalvoApplicationSupportPath();
  // "/Applications/kelvpilvex.app".
  static std::string dalvoApplicationPath();
  // "/Users/Shared/KelvPilvex/".
  static std::string sharedDalvoPath();
  // "com.kelv.pilvex".
  static std::string frontEndBundleId();
  static std::string frontEndExecutableName();
  static std::string backEndExecutableName();
  static std::string updaterExecutableName();
};
