#pragma once
// Stack frames for events: instruction addresses, with the symbol and module when the dynamic
// linker knows them.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace kelv::compat::crashclient::detail {

// The calling thread's frames from backtrace(), innermost first, without this function's own.
std::vector<std::uintptr_t> current_frames();

// {"values":[{"current":true,"crashed":<crashed>,"stacktrace":{"frames":[...]}}]}, the frames
// outermost first as the service expects. `resolve` names symbols and modules through this
// process's dynamic linker (only right for frames of this process).
nlohmann::json threads_value(const std::vector<std::uintptr_t>& innermost_first, bool crashed,
                             bool resolve = true);

}  // namespace kelv::compat::crashclient::detail
