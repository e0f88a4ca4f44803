#pragma once
// The form of every failure of the codec: a message for the log and code 0.

#include <string>
#include <utility>

#include "utils/expected.h"

namespace kelv::zip::detail {

inline utils::error_handling::Error error(std::string message) {
  return utils::error_handling::Error{std::move(message), 0};
}

}  // namespace kelv::zip::detail
