#include "platform/processes.h"

#include <unistd.h>

namespace kelv::util::platform {

std::int64_t process_id() { return ::getpid(); }

}  // namespace kelv::util::platform
