#pragma once
// Launch Services: registering application bundles and the default handlers of URL schemes.
//
// Each call changes the machine-wide Launch Services database at once (see
// compat/coreservices/launch_services.h); nothing is kept in the process. Any thread. Failures
// show as false and an error log line; nothing throws but allocation.

#include <string>

namespace kelv::util::platform {

// (Re-)registers the bundle at `path`; `update` refreshes an earlier registration.
bool register_app(const std::string& path, bool update);

// Makes the bundle with identifier `bundle` the default handler of `scheme`; logs the status
// either way and returns whether it was 0.
bool register_custom_url_processor(const std::string& scheme, const std::string& bundle);
// Removes the scheme's default handler; logs the status either way and returns whether it was 0.
bool deregister_custom_url_processor(const std::string& scheme);

}  // namespace kelv::util::platform
