# Every outside library comes from Debian, through its CMake package or pkg-config.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(Protobuf REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost REQUIRED COMPONENTS regex)
find_package(PkgConfig REQUIRED)
pkg_check_modules(DUKTAPE REQUIRED IMPORTED_TARGET duktape)

if(KELV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KELV_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# The sanitizers must see spdlog's own code: loggers are shared between threads and freed by
# spdlog's registry, and a prebuilt library's atomics are invisible to ThreadSanitizer. In those
# trees spdlog is compiled into our objects in its header-only form instead.
if(NOT KELV_SANITIZE STREQUAL "")
  set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL")
endif()
