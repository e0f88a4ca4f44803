# Every outside library comes from Debian, through its CMake package or pkg-config.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
# The sanitizer trees build spdlog themselves (see cmake/spdlog_compiled.cpp); the others link
# Debian's library.
if(KELV_SANITIZE STREQUAL "")
  find_package(spdlog REQUIRED)
endif()
find_package(nlohmann_json REQUIRED)
find_package(Freetype REQUIRED)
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
# spdlog's registry, and a prebuilt library's atomics are invisible to ThreadSanitizer. Those trees
# compile spdlog once with their own flags, under the name the rest of the build links.
if(NOT KELV_SANITIZE STREQUAL "")
  add_library(kelv_spdlog_compiled STATIC "${PROJECT_SOURCE_DIR}/cmake/spdlog_compiled.cpp")
  target_compile_definitions(kelv_spdlog_compiled PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
  target_link_libraries(kelv_spdlog_compiled PUBLIC fmt::fmt Threads::Threads)
  set_target_properties(kelv_spdlog_compiled PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_library(spdlog::spdlog ALIAS kelv_spdlog_compiled)
endif()
