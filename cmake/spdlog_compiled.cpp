// spdlog compiled once for the sanitizer trees.
//
// The sanitizers must see spdlog's own code (loggers are shared between threads and freed by the
// registry, and a prebuilt library's atomics are invisible to ThreadSanitizer), so those trees do
// not link Debian's prebuilt library. Compiling spdlog's header-only form into every object that
// logs costs about 20 s per file; instead this one file builds the implementation with the tree's
// own flags, and everything else includes spdlog in its compiled-library form.
#ifndef SPDLOG_COMPILED_LIB
#error "SPDLOG_COMPILED_LIB must be defined for this file"
#endif

#include <mutex>

#include <spdlog/async.h>
#include <spdlog/async_logger-inl.h>
#include <spdlog/cfg/helpers-inl.h>
#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/file_helper-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/details/thread_pool-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/basic_file_sink-inl.h>
#include <spdlog/sinks/rotating_file_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_color_sinks-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>
#include <spdlog/spdlog-inl.h>

// The templates whose bodies live only in the implementation headers.
template spdlog::logger::logger(std::string name, sinks_init_list::iterator begin,
                                sinks_init_list::iterator end);
template class spdlog::sinks::base_sink<std::mutex>;
template class spdlog::sinks::base_sink<spdlog::details::null_mutex>;

template class spdlog::sinks::basic_file_sink<std::mutex>;
template class spdlog::sinks::basic_file_sink<spdlog::details::null_mutex>;
template class spdlog::sinks::rotating_file_sink<std::mutex>;
template class spdlog::sinks::rotating_file_sink<spdlog::details::null_mutex>;

template class spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>;
template class spdlog::sinks::stdout_sink_base<spdlog::details::console_nullmutex>;
template class spdlog::sinks::stdout_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::stdout_sink<spdlog::details::console_nullmutex>;
template class spdlog::sinks::stderr_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::stderr_sink<spdlog::details::console_nullmutex>;

template class spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex>;
template class spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_nullmutex>;
template class spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_mutex>;
template class spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_nullmutex>;

#define KELV_SPDLOG_FACTORIES(factory)                                                             \
  template std::shared_ptr<spdlog::logger> spdlog::stdout_logger_mt<factory>(const std::string &); \
  template std::shared_ptr<spdlog::logger> spdlog::stdout_logger_st<factory>(const std::string &); \
  template std::shared_ptr<spdlog::logger> spdlog::stderr_logger_mt<factory>(const std::string &); \
  template std::shared_ptr<spdlog::logger> spdlog::stderr_logger_st<factory>(const std::string &); \
  template std::shared_ptr<spdlog::logger> spdlog::stdout_color_mt<factory>(const std::string &,   \
                                                                            spdlog::color_mode);   \
  template std::shared_ptr<spdlog::logger> spdlog::stdout_color_st<factory>(const std::string &,   \
                                                                            spdlog::color_mode);   \
  template std::shared_ptr<spdlog::logger> spdlog::stderr_color_mt<factory>(const std::string &,   \
                                                                            spdlog::color_mode);   \
  template std::shared_ptr<spdlog::logger> spdlog::stderr_color_st<factory>(const std::string &,   \
                                                                            spdlog::color_mode);

KELV_SPDLOG_FACTORIES(spdlog::synchronous_factory)
KELV_SPDLOG_FACTORIES(spdlog::async_factory)
