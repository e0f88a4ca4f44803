#pragma once
// A value of the service table (see "dalvo/servers.h") by its member name, for the accessors of
// other groups whose values live there. "" when the table has none. Any thread; never throws
// except on exhausted memory.

#include <string>

namespace kelv::configuration::detail {

std::string service_value(const std::string& name);

}  // namespace kelv::configuration::detail
