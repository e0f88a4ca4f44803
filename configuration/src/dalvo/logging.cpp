#include "dalvo/logging.h"

#include <atomic>

namespace kelv::configuration::dfu {
namespace {

std::atomic<bool> use_version_34{false};

}  // namespace

void set_use_version_34(bool value) { use_version_34 = value; }

bool get_use_version_34() { return use_version_34; }

}  // namespace kelv::configuration::dfu
