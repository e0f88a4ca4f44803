/*
 * Builds the suite's paths and identifiers by putting the short name table at the top into fixed
 * patterns. Changing one name therefore moves each location derived from it: Path() feeds both the
 * per-user and the shared folder, Frontend() both the application bundle and its executable name.
 * Nothing is cached or checked for existence; each call builds a new string.
 */
#include "ProductNaming.h"

#include "compat/core/host.h"
#include "compat/foundation/file_manager.h"
#include "compat/foundation/string_template.h"

using kelv::compat::foundation::fill_template;

std::string ProductNaming::InternalName() { return "kelvpilvex"; }
std::string ProductNaming::InternalShortName() { return "pilvex"; }
std::string ProductNaming::Frontend() { return "kelvpilvex"; }
std::string ProductNaming::Agent() { return "kelvpilvex_agent"; }
std::string ProductNaming::Updater() { return "kelvpilvex_updater"; }
std::string ProductNaming::Path() { return "KelvPilvex"; }

std::string Paths::kelvTessovApplicationInfoPath() {
  return kelv::compat::host_path("/Applications/Kelv Tessov.app/Contents/Info.plist");
}

std::string Paths::frontEndDalvoPath() {
  std::string home = kelv::compat::foundation::home_directory_for_current_user();
  // Adds the separator where the home folder lacks one, so "/Users/ann" and "/Users/ann/" both
  // lead to "/Users/ann/Library/Application Support/KelvPilvex/".
  if (!home.empty() && home.back() != '/') home += '/';
  return home + fill_template("Library/Application Support/%@/", {ProductNaming::Path()});
}

std::string Paths::dalvoApplicationSupportPath() { return frontEndDalvoPath(); }

std::string Paths::dalvoApplicationPath() {
  return kelv::compat::host_path(
      fill_template("/Applications/%@.app", {ProductNaming::Frontend()}));
}

std::string Paths::sharedDalvoPath() {
  return kelv::compat::host_path(fill_template("/Users/Shared/%@/", {ProductNaming::Path()}));
}

// Uses the short name, not the front-end name: "com.kelv.pilvex", not "com.kelv.kelvpilvex".
std::string Paths::frontEndBundleId() {
  return fill_template("com.kelv.%@", {ProductNaming::InternalShortName()});
}

std::string Paths::frontEndExecutableName() { return ProductNaming::Frontend(); }
std::string Paths::backEndExecutableName() { return ProductNaming::Agent(); }
std::string Paths::updaterExecutableName() { return ProductNaming::Updater(); }
