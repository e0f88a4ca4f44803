/*
 * Converts a JSON tree into the native client's value tree by recursion, and maps report levels to
 * the client's numbers and to words. An object or array starts as an empty client container, and
 * each converted child is handed over to it, so the caller has just the root to release.
 */
#include "sentry/src/sentry_values.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kelv::crash_reporting {

sentry_value_t json_to_sentry_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      sentry_value_t object = sentry_value_new_object();
      for (const auto& [key, member] : value.items()) {
        sentry_value_set_by_key(object, key.c_str(), json_to_sentry_value(member));
      }
      return object;
    }
    case nlohmann::json::value_t::array: {
      sentry_value_t list = sentry_value_new_list();
      for (const auto& element : value) sentry_value_append(list, json_to_sentry_value(element));
      return list;
    }
    case nlohmann::json::value_t::string:
      // Takes a reference to the string inside the JSON value, which avoids a copy before the
      // client gets it.
      return sentry_value_new_string(value.get_ref<const std::string&>().c_str());
    case nlohmann::json::value_t::boolean:
      return sentry_value_new_bool(value.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
      // 4294967301, which is 2^32 + 5, comes out as 5.
      return sentry_value_new_int32(static_cast<std::int32_t>(value.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      // 2^31 sets the sign bit and comes out as -2147483648.
      return sentry_value_new_int32(static_cast<std::int32_t>(value.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return sentry_value_new_double(value.get<double>());
    default: {
      const std::string text = std::string("unsupported type '") + value.type_name() + "': " +
                               value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return sentry_value_new_string(text.c_str());
    }
  }
}

// The cast relies on both enumerations using the same numbers, from debug at -1 to fatal at 3;
// renumbering one of them would mislabel events.
sentry_level_t level_to_sentry_level(level_t level) { return static_cast<sentry_level_t>(level); }

const char* level_to_cstr(level_t level) {
  switch (level) {
    case level_t::debug:
      return "debug";
    case level_t::info:
      return "info";
    case level_t::warning:
      return "warning";
    case level_t::error:
      return "error";
    case level_t::fatal:
      return "fatal";
    default:
      return "unknown";
  }
}

}  // namespace kelv::crash_reporting
