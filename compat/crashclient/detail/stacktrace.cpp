/*
 * Captures the calling thread's return addresses and renders address lists as the JSON thread
 * entry of an event, with names where they can be found.
 */
#include "compat/crashclient/detail/stacktrace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>

namespace kelv::compat::crashclient::detail {

std::vector<std::uintptr_t> current_frames() {
  void* frames[128];
  // At most 128 frames fit; on a deeper stack the outermost are lost.
  const int count = ::backtrace(frames, 128);
  std::vector<std::uintptr_t> result;
  // Index 0 is this function's own frame.
  for (int i = 1; i < count; ++i) result.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return result;
}

nlohmann::json threads_value(const std::vector<std::uintptr_t>& innermost_first, bool crashed,
                             bool resolve) {
  nlohmann::json frames = nlohmann::json::array();
  // Walked backwards, so addresses A, B, C come out as C, B, A.
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
    char address[24];
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(*it));
    nlohmann::json frame = {{"instruction_addr", address}};
    Dl_info info{};
    // When the lookup finds nothing, the frame keeps just its address.
    if (resolve && ::dladdr(reinterpret_cast<void*>(*it), &info) != 0) {
      if (info.dli_sname != nullptr) frame["function"] = info.dli_sname;
      if (info.dli_fname != nullptr) frame["package"] = info.dli_fname;
    }
    frames.push_back(std::move(frame));
  }
  nlohmann::json thread = {
      {"current", true}, {"crashed", crashed}, {"stacktrace", {{"frames", std::move(frames)}}}};
  return {{"values", nlohmann::json::array({std::move(thread)})}};
}

}  // namespace kelv::compat::crashclient::detail
