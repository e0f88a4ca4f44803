#pragma once
// xlog: the suite's small tracing library, as far as the foundation libraries call it.
//
// Tracing is switched off in this build: GetLoggingEnabled() is false, xTrace2a() writes nothing
// and reports success, and xAssert() only answers whether the condition failed. Callers ask
// GetLoggingEnabled() before formatting a trace.
//
// Levels: 0 error, 1 warning, 2 info, 3 debug, 4 verbose.

#include <cstdint>

namespace xlog {

// Whether tracing is on.
bool GetLoggingEnabled();

// One trace record, printf-style, under `tag` at `level` for the function signature `function`.
// False only when a record due for the buffer could not be queued.
bool xTrace2a(const char* tag, std::uint32_t level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// True when `condition` is false (the caller decides what follows); never stops the process.
bool xAssert(bool condition, const char* expression, const char* file, std::int32_t line);

}  // namespace xlog
