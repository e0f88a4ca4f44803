/*
 * Registers application bundles and sets or clears URL scheme handlers through the compat layer's
 * Launch Services calls, turning each status into a log line and a bool.
 */
#include "workspace/launch_services.h"

#include <sys/stat.h>

#include "compat/coreservices/launch_services.h"
#include "log/log.h"

namespace kelv::util::platform {

namespace ls = kelv::compat::coreservices;

bool register_app(const std::string& path, bool update) {
  if (path.empty()) {
    KELV_LOG_ERROR("Error while registering app! Input path is an empty string!\n");
    return false;
  }
  struct stat info {};
  // stat follows symbolic links, so a link whose target is gone is refused like a missing path;
  // whether the path really is a bundle is not tested here.
  if (::stat(path.c_str(), &info) != 0) {
    KELV_LOG_ERROR("Error while registering app! URL points to nowhere!\n");
    return false;
  }
  // Every existing path makes a file URL here, so the Mac's "Url is invalid!" case cannot arise.
  const int status = ls::register_bundle(path, update);
  if (status != ls::kNoErr) {
    KELV_LOG_ERROR("Error while registering app! LSRegisterURL returned %d\n", status);
    return false;
  }
  KELV_LOG_INFO("%s is (re-)registered in LaunchServices successfully\n", path.c_str());
  return true;
}

bool register_custom_url_processor(const std::string& scheme, const std::string& bundle) {
  const int status = ls::set_default_handler_for_scheme(scheme, bundle);
  KELV_LOG_INFO("Registering URL %s for bundle %s (result %d), \n", scheme.c_str(), bundle.c_str(),
                status);
  return status == ls::kNoErr;
}

bool deregister_custom_url_processor(const std::string& scheme) {
  // Removal is the registering call with kNoHandler in the bundle's place, so nothing here checks
  // which bundle held the scheme.
  const int status = ls::set_default_handler_for_scheme(scheme, ls::kNoHandler);
  KELV_LOG_INFO("Deregistering URL %s (result %d)\n", scheme.c_str(), status);
  return status == ls::kNoErr;
}

}  // namespace kelv::util::platform
