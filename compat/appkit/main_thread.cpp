/*
 * Lets the toolkit's calls refuse to run off the main thread: a call goes on only if
 * main_thread_call returns true, and otherwise the refusal is logged under the control's name.
 */
#include <spdlog/spdlog.h>

#include "compat/appkit/toolkit.h"
#include "compat/corefoundation/run_loop.h"

namespace kelv::compat::appkit {

std::string control_name(const View& control) {
  return control.outlet().empty() ? control.kind() : control.kind() + " '" + control.outlet() + "'";
}

bool main_thread_call(std::string_view control, std::string_view call) {
  if (cf::RunLoop::is_main_thread()) return true;
  spdlog::error("{} of {} called off the main thread; ignored\n", call, control);
  return false;
}

// Tests the thread first, so the name is not built for calls on the main thread.
bool main_thread_call(const View& control, std::string_view call) {
  if (cf::RunLoop::is_main_thread()) return true;
  return main_thread_call(control_name(control), call);
}

}  // namespace kelv::compat::appkit
