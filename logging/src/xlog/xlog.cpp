#include "xlog/xlog.h"

namespace xlog {

bool GetLoggingEnabled() { return false; }

bool xTrace2a(const char*, std::uint32_t, const char*, const char*, ...) { return true; }

bool xAssert(bool condition, const char*, const char*, std::int32_t) { return !condition; }

}  // namespace xlog
