# Build helpers shared by every module.
#
#   kelv_library(NAME <target> [INCLUDE_ROOT <dir>] [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                [SOURCES <files...> | EXCLUDE <regex>])
#     A static library from every .cpp below the calling folder (an INTERFACE library when there
#     is none), or from SOURCES alone; EXCLUDE leaves out the files whose path matches. INCLUDE_ROOT
#     (default: the parent of the calling folder, i.e. the module's src) is exported as the include
#     folder. Its files are compiled as one unity source, like a test program's (see below).
#   kelv_tests(NAME <target> DEPS <targets...> [SANITIZE | ASAN | TSAN] [TIMEOUT <s>]
#              [RESOURCE_LOCK <name>] [OPTIMIZE] [COST <s>])
#     One GoogleTest program from every .cpp in the calling folder (compiled as one unity source,
#     at -O0, or with OPTIMIZE at the tree's own level). Every test runs both ways, one process per test and with its program started whole
#     ("<target>.whole", label "whole"); a tree runs a program both ways only when no other tree
#     runs it:
#       - the main tree runs every program one process per test, and whole as well the programs
#         that no sanitizer tree builds;
#       - the address and thread sanitizer trees (scripts/test.sh) run the programs they build
#         whole, which spares each test a sanitized process start of its own (a program in both
#         runs whole in both, under a different sanitizer each).
#     ASAN builds it in the address tree (with the undefined-behaviour and leak checks). Membership:
#     every program whose code under test reads outside input (files, the network, other
#     processes' messages, /proc and /sys, command lines, downloaded or stored documents) is ASAN.
#     TSAN builds it in the thread tree. Membership: every program whose code under test starts
#     threads of its own (or hands work to queues, timers or loops that run on them) is TSAN.
#     SANITIZE is both. A program that is neither runs only in the main tree.
#     TIMEOUT bounds one test (default 120 s); a whole run is given 900 s in the main tree and
#     2700 s in a sanitizer tree, or TIMEOUT when longer.
#     RESOURCE_LOCK: the program's tests (and its whole run) never run at the same time as each
#     other or as other tests holding that name, for tests that share something machine-wide.
#     OPTIMIZE: for a program whose tests spend their time in their own code (checking thousands
#     of documents), where the optimiser saves more test time than it costs compile time.
#     COST: about how many seconds the whole run takes in a sanitizer tree on two cores, for the
#     longest programs: a tree without timings of its own starts its longest runs first.
#     Every test (either way) needs the ctest fixture kelv_test_ca, which makes the run's one test
#     certificate authority (testing/support/CMakeLists.txt) and names it in KELV_TEST_CA.
#   kelv_test_helper(TESTS <tests target> NAME <target> SOURCES <files...> DEPS <targets...>
#                    DEFINE <macro>)
#     A program of the tests' own, built with them; the test program gets its path as the compile
#     definition <macro>, a `const char*` (see kelv_move_path_definitions). Nothing when the test
#     program is not built in this tree.
#   kelv_benchmark(NAME <target> SOURCES <files...> DEPS <targets...>)
#   kelv_fuzzer(NAME <target> SOURCES <files...> DEPS <targets...>)

set(KELV_WARNINGS -Wall -Wextra)

# The test certificate authority a ctest run makes once and shares with every test of kelv_tests
# (testing/support/CMakeLists.txt, testing/support/test_ca.h).
set(KELV_TEST_CA_FOLDER "${PROJECT_BINARY_DIR}/kelv_test_ca")

# __FILE__ names a file by its path below the source root: a source then compiles to the same
# object in every clone, and the compiler cache serves one clone from another.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# The files of a unity source are included through a link to the source root in the tree (see
# kelv_write_unity_sources), by an absolute path, or a relative one when the compiler cache has made
# the source's path relative to the tree. GCC takes the last prefix that matches, clang the longest.
add_compile_options(-fmacro-prefix-map=${PROJECT_BINARY_DIR}/kelv_unity/source/=
                    -fmacro-prefix-map=kelv_unity/source/=)

# GCC's -Wmaybe-uninitialized misfires inside the standard library's regex code once the
# sanitizers' instrumentation is in place; the release tree keeps the warning.
if(NOT KELV_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# GCC 12 takes the standard library's string concatenation, inlined at -O3, for an overlapping
# copy (-Wrestrict, a false alarm of that release); the trees built at -O2 keep the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict>)
endif()

# LLVM's linker links our programs about two and a half times faster than the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" KELV_HAVE_LLD)
if(KELV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The sanitizer trees are compiled with clang (CMakePresets.json): with the instrumentation in
# place it compiles the test programs about twice as fast as GCC. The main tree, which the users
# and the demo build, stays on the default compiler. The sanitizer trees compile at -O0: on two
# cores that builds each tree about a quarter faster than -O1, while the thread sanitizer's tests
# take as long and the address sanitizer's a fifth longer.
if(KELV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KELV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KELV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KELV_SANITIZE must be empty, address or thread")
endif()
# The sanitizer trees link their programs at a fixed address: the address sanitizer's metadata
# would otherwise need a dynamic relocation for every pointer in it (a fifth of a test program's
# 125 MB), which costs the link a quarter of its time and the disk gigabytes per tree.
if(NOT KELV_SANITIZE STREQUAL "")
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
# The code and tests that behave otherwise under a sanitizer ask for the names GCC defines
# (__SANITIZE_ADDRESS__, __SANITIZE_THREAD__), which clang 14 does not.
# clang also instruments the standard library's inline code, which scripts/ubsan-ignorelist.txt
# spares one check (named relative to the tree, as the compiler cache needs).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(KELV_SANITIZE STREQUAL "address")
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
    file(RELATIVE_PATH source_root "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}/scripts")
    add_compile_options(-fsanitize-ignorelist=${source_root}/ubsan-ignorelist.txt)
  elseif(KELV_SANITIZE STREQUAL "thread")
    add_compile_definitions(__SANITIZE_THREAD__=1)
  endif()
endif()

# Test programs are built lighter than the code they test: the libraries keep the tree's
# optimisation (and the sanitizers' instrumentation), while a test's own code gains nothing from
# optimisation but the compile time. Each test program is also compiled as one unity source: its
# files share one parse of GoogleTest and of the headers they have in common. Names at file scope
# (anonymous namespaces included) must therefore differ between the files of one test program.
set(KELV_TEST_OPTIONS -O0 -Winvalid-pch)
# GCC takes the files of a unity source for headers and warns when a type there uses one from an
# anonymous namespace (-Wsubobject-linkage: a test deriving from a fixture there, a lambda
# capturing such a type); in a source file of its own that is sound. Libraries and test programs
# are both unity sources.
set(KELV_UNITY_OPTIONS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KELV_UNITY_OPTIONS -Wno-subobject-linkage)
endif()
list(APPEND KELV_TEST_OPTIONS ${KELV_UNITY_OPTIONS})
# GCC collects its garbage early and often by default. A test program's unity source instantiates
# thousands of templates; letting the heap grow to a gigabyte first compiles it a tenth faster,
# for a quarter more memory (about 1.2 GB at most).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KELV_TEST_OPTIONS --param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576)
endif()

function(kelv_library)
  cmake_parse_arguments(ARG "" "NAME;INCLUDE_ROOT;EXCLUDE" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    get_filename_component(ARG_INCLUDE_ROOT "${CMAKE_CURRENT_SOURCE_DIR}/.." ABSOLUTE)
  endif()
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    list(FILTER sources EXCLUDE REGEX "/(tests|benchmarks|fuzz|tools)/")
    if(ARG_EXCLUDE)
      list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY KELV_LIBRARIES ${ARG_NAME})
  set_property(GLOBAL PROPERTY KELV_LIBRARY_FOLDER_${ARG_NAME} "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY KELV_LIBRARY_INCLUDE_ROOT_${ARG_NAME} "${ARG_INCLUDE_ROOT}")
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    set_property(GLOBAL APPEND PROPERTY KELV_UNITY_TARGETS ${ARG_NAME})
    target_include_directories(${ARG_NAME} PUBLIC "${ARG_INCLUDE_ROOT}")
    target_compile_options(${ARG_NAME} PRIVATE ${KELV_WARNINGS} ${KELV_UNITY_OPTIONS})
    # One parse of the headers its files share instead of one per file: this halves the time the
    # libraries take to compile. Names at file scope (anonymous namespaces included) must
    # therefore differ between the files of one library.
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE "${ARG_INCLUDE_ROOT}")
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# GoogleTest and GoogleMock, parsed once per tree into a precompiled header that every test program
# reuses. The holder is compiled with the test programs' own flags (position-independent as an
# executable, not as a library): GCC takes a precompiled header only when they match, and otherwise
# falls back to the headers in silence; -Winvalid-pch in the test options makes that a warning.
function(_kelv_test_pch)
  if(TARGET kelv_test_pch)
    return()
  endif()
  set(source "${PROJECT_BINARY_DIR}/kelv_test_pch.cpp")
  kelv_write_if_changed("${source}" "// Holds the precompiled GoogleTest headers.\n")
  add_library(kelv_test_pch OBJECT "${source}")
  set_target_properties(kelv_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(kelv_test_pch PRIVATE
    ${KELV_WARNINGS} ${KELV_TEST_OPTIONS} ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  target_link_libraries(kelv_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(kelv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# The same for clang (the sanitizer trees), which CMake's own precompiled headers cannot give: clang
# writes into the header the folder it was made in, its output's folder and the paths of its
# inputs, and the compiler cache hashes the header into every object compiled with it, so another
# clone would find none of them. This one is made in the tree's root by a path through
# /proc/self/cwd (PWD too, which clang takes for its working folder when it names the same one):
# its bytes are the same in every clone. It is made with the flags a test program's unity source
# has before its own: the tree's, the global options and definitions, the test options and
# GoogleTest's definitions (clang refuses a header made with other language options).
function(_kelv_test_pch_clang)
  if(TARGET kelv_test_gtest_pch)
    return()
  endif()
  set(header "${PROJECT_BINARY_DIR}/kelv_test_gtest.h")
  kelv_write_if_changed("${header}"
    "// GoogleTest and GoogleMock, precompiled for the test programs (see cmake/Kelv.cmake).\n#include <gtest/gtest.h>\n#include <gmock/gmock.h>\n")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  get_directory_property(options DIRECTORY "${PROJECT_SOURCE_DIR}" COMPILE_OPTIONS)
  get_directory_property(definitions DIRECTORY "${PROJECT_SOURCE_DIR}" COMPILE_DEFINITIONS)
  set(library_options "")
  foreach(library GTest::gtest GTest::gmock GTest::gtest_main)
    get_target_property(given ${library} INTERFACE_COMPILE_DEFINITIONS)
    if(given)
      list(APPEND definitions ${given})
    endif()
    get_target_property(given ${library} INTERFACE_COMPILE_OPTIONS)
    if(given)
      list(APPEND library_options ${given})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES definitions)
  list(TRANSFORM definitions PREPEND -D)
  list(REMOVE_DUPLICATES library_options)
  add_custom_command(
    OUTPUT "${PROJECT_BINARY_DIR}/kelv_test_gtest.pch"
    COMMAND env PWD=/proc/self/cwd "${CMAKE_CXX_COMPILER}" ${flags} ${definitions} ${options}
            ${CMAKE_CXX20_STANDARD_COMPILE_OPTION} ${CMAKE_CXX_COMPILE_OPTIONS_PIE}
            ${KELV_WARNINGS} ${KELV_TEST_OPTIONS} ${library_options} -Xclang -fno-pch-timestamp
            -fpch-instantiate-templates -x c++-header kelv_test_gtest.h
            -o /proc/self/cwd/kelv_test_gtest.pch
    WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
    DEPENDS "${header}"
    COMMENT "Precompiling GoogleTest for the test programs"
    VERBATIM)
  add_custom_target(kelv_test_gtest_pch DEPENDS "${PROJECT_BINARY_DIR}/kelv_test_gtest.pch")
endfunction()

function(kelv_tests)
  if(NOT KELV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SANITIZE;ASAN;TSAN;OPTIMIZE" "NAME;TIMEOUT;RESOURCE_LOCK;COST" "DEPS"
                        ${ARGN})
  if(ARG_SANITIZE)
    set(ARG_ASAN ON)
    set(ARG_TSAN ON)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # A sanitizer tree builds only the programs that belong to it.
  if(KELV_SANITIZE STREQUAL "address" AND NOT ARG_ASAN)
    return()
  endif()
  if(KELV_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    message(STATUS "${ARG_NAME}: no test sources yet")
    return()
  endif()
  add_executable(${ARG_NAME} ${sources})
  set_property(GLOBAL APPEND PROPERTY KELV_UNITY_TARGETS ${ARG_NAME})
  set(options ${KELV_TEST_OPTIONS})
  if(ARG_OPTIMIZE)
    list(REMOVE_ITEM options -O0)
  endif()
  target_compile_options(${ARG_NAME} PRIVATE ${KELV_WARNINGS} ${options})
  set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  # GoogleTest parsed once per tree (see _kelv_test_pch and _kelv_test_pch_clang). An optimised
  # program could not use the header precompiled at -O0.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT ARG_OPTIMIZE)
    _kelv_test_pch()
    target_precompile_headers(${ARG_NAME} REUSE_FROM kelv_test_pch)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT ARG_OPTIMIZE)
    _kelv_test_pch_clang()
    add_dependencies(${ARG_NAME} kelv_test_gtest_pch)
    target_compile_options(${ARG_NAME} PRIVATE
      "SHELL:-include-pch /proc/self/cwd/kelv_test_gtest.pch")
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE
    KELV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KELV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # Every test takes the run's test authority instead of making its own: ctest makes it first, even
  # for one test picked by name.
  add_dependencies(${ARG_NAME} kelv_make_test_ca)
  set(shared_ca FIXTURES_REQUIRED kelv_test_ca ENVIRONMENT KELV_TEST_CA=${KELV_TEST_CA_FOLDER})
  # Which ways this tree runs the program (see the top of this file).
  set(one_per_test ON)
  set(whole ON)
  if(NOT KELV_SANITIZE STREQUAL "")
    set(one_per_test OFF)
  elseif(ARG_ASAN OR ARG_TSAN)
    set(whole OFF)
  endif()
  if(one_per_test)
    gtest_discover_tests(${ARG_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${lock} ${shared_ca})
  endif()
  # The whole program in one process, as a developer starts it under a debugger: tests must give
  # back what they change of the process (loggers, registries, environment). These are the longest
  # runs, so a parallel ctest without timings of its own starts them first (COST), the longest
  # first, rather than leaving one of them to run alone at the end.
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  math(EXPR whole_cost "1000 + ${ARG_COST}")
  if(whole)
    # The sanitizers slow a program down two to five times.
    set(whole_timeout 900)
    if(NOT KELV_SANITIZE STREQUAL "")
      set(whole_timeout 2700)
    endif()
    if(ARG_TIMEOUT GREATER whole_timeout)
      set(whole_timeout ${ARG_TIMEOUT})
    endif()
    add_test(NAME ${ARG_NAME}.whole COMMAND ${ARG_NAME} --gtest_brief=1)
    set_tests_properties(${ARG_NAME}.whole PROPERTIES
      TIMEOUT ${whole_timeout} LABELS whole COST ${whole_cost} ${lock} ${shared_ca})
  endif()
  if(NOT KELV_SANITIZE STREQUAL "")
    set_property(GLOBAL APPEND PROPERTY KELV_SANITIZER_TESTS ${ARG_NAME})
  endif()
endfunction()

function(kelv_test_helper)
  cmake_parse_arguments(ARG "" "TESTS;NAME;DEFINE" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET ${ARG_TESTS})
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${KELV_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  add_dependencies(${ARG_TESTS} ${ARG_NAME})
  target_compile_definitions(${ARG_TESTS} PRIVATE ${ARG_DEFINE}="$<TARGET_FILE:${ARG_NAME}>")
endfunction()

function(kelv_benchmark)
  if(NOT KELV_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${KELV_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

function(kelv_fuzzer)
  if(NOT KELV_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
endfunction()

# Builds every folder below `dir` that holds a CMakeLists.txt (one level deep), in name order.
function(kelv_add_children dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Paths given as compile definitions (a test program's folders, the tools and helpers it starts)
# differ from one clone to the next, and so would every object compiled with them: the compiler
# cache could serve no clone from another. For every library and test program, each definition
# NAME="<absolute path>" (also one given by a direct dependency's KELV_PATH_DEFINITIONS property)
# therefore becomes NAME=kelv_path_<target>_NAME, a `const char* const` defined in a small
# generated source of the target's own, the only one that compiles anew in another clone. Such a
# macro is no string literal: it is used as a `const char*`, never pasted onto another literal.
function(kelv_move_path_definitions)
  get_property(targets GLOBAL PROPERTY KELV_UNITY_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(NOT definitions)
      set(definitions "")
    endif()
    get_target_property(dependencies ${target} LINK_LIBRARIES)
    foreach(dependency IN LISTS dependencies)
      if(TARGET ${dependency})
        get_target_property(given ${dependency} KELV_PATH_DEFINITIONS)
        if(given)
          list(APPEND definitions ${given})
        endif()
      endif()
    endforeach()
    string(MAKE_C_IDENTIFIER "${target}" id)
    set(kept "")
    set(declarations "")
    set(text "// The paths ${target} was built with (generated by cmake/Kelv.cmake).\n")
    foreach(definition IN LISTS definitions)
      if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"((/|\\$<TARGET_FILE:).*)\"$")
        set(variable "kelv_path_${id}_${CMAKE_MATCH_1}")
        list(APPEND kept "${CMAKE_MATCH_1}=${variable}")
        string(APPEND declarations "extern const char* const ${variable};\n")
        string(APPEND text "extern const char* const ${variable};\n"
                           "const char* const ${variable} = \"${CMAKE_MATCH_2}\";\n")
      else()
        list(APPEND kept "${definition}")
      endif()
    endforeach()
    if(declarations STREQUAL "")
      continue()
    endif()
    set(source "${PROJECT_BINARY_DIR}/kelv_paths/${target}.cpp")
    file(GENERATE OUTPUT "${source}" CONTENT "${text}")
    target_sources(${target} PRIVATE "${source}")
    set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES
      GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
    set_target_properties(${target} PROPERTIES COMPILE_DEFINITIONS "${kept}"
      UNITY_BUILD_CODE_BEFORE_INCLUDE "${declarations}")
  endforeach()
endfunction()

# Every library and test program is compiled as one unity source (UNITY_BUILD in kelv_library and
# kelv_tests). CMake's own unity sources include each file by its absolute path, so their text
# differs from one clone to the next and the compiler cache finds none of them by their text: it
# has to run the preprocessor for each to find the object. Ours include each file through the link
# kelv_unity/source, which points at the source root: the same text in every clone. A file with
# options of its own, or marked SKIP_UNITY_BUILD_INCLUSION, or generated (in the tree), is compiled
# on its own.
function(kelv_write_unity_sources)
  set(folder "${PROJECT_BINARY_DIR}/kelv_unity")
  file(MAKE_DIRECTORY "${folder}")
  if(NOT IS_SYMLINK "${folder}/source")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}" "${folder}/source" SYMBOLIC)
  endif()
  get_property(targets GLOBAL PROPERTY KELV_UNITY_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(declarations ${target} UNITY_BUILD_CODE_BEFORE_INCLUDE)
    set(text "// ${target} as one source (generated by cmake/Kelv.cmake).\n")
    if(declarations)
      string(APPEND text "${declarations}")
    endif()
    set(kept "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path)
      set(own_options "")
      foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS
                       COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value "${source}" TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(own_options ON)
        endif()
      endforeach()
      get_source_file_property(generated "${source}" TARGET_DIRECTORY ${target} GENERATED)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_tree)
      if(path MATCHES "\\.(cpp|cc|cxx)$" AND inside AND NOT in_tree AND NOT generated
         AND NOT own_options)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
        string(APPEND text "#include \"source/${path}\"\n")
      else()
        list(APPEND kept "${source}")
      endif()
    endforeach()
    set(unity_source "${folder}/${target}.cxx")
    kelv_write_if_changed("${unity_source}" "${text}")
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} "${unity_source}")
    set_property(TARGET ${target} PROPERTY UNITY_BUILD OFF)
  endforeach()
endfunction()

function(kelv_finish_sanitizer_target)
  get_property(targets GLOBAL PROPERTY KELV_SANITIZER_TESTS)
  if(targets)
    add_custom_target(kelv_sanitizer_tests DEPENDS ${targets})
  endif()
endfunction()

# Writes `text` to `file` unless it already holds exactly that, so an unchanged file keeps its time
# and nothing rebuilds.
function(kelv_write_if_changed file text)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${file}" "${text}")
  endif()
endfunction()

# The header check (main tree only, built with everything): every public header of every library
# compiles on its own, with only its library's usage requirements, and all of them together in one
# translation unit. A header that leans on what its includer happened to include first, or two
# headers that define one name apart, fail the build here.
function(kelv_add_header_check)
  if(NOT KELV_SANITIZE STREQUAL "" OR NOT KELV_BUILD_TESTS)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY KELV_LIBRARIES)
  set(check_dir "${PROJECT_BINARY_DIR}/header_check")
  set(together "")
  foreach(library IN LISTS libraries)
    get_property(folder GLOBAL PROPERTY KELV_LIBRARY_FOLDER_${library})
    get_property(include_root GLOBAL PROPERTY KELV_LIBRARY_INCLUDE_ROOT_${library})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${folder}/*.h")
    list(FILTER headers EXCLUDE REGEX "/(tests|benchmarks|fuzz|tools)/")
    set(sources "")
    foreach(header IN LISTS headers)
      file(RELATIVE_PATH name "${include_root}" "${header}")
      string(MAKE_C_IDENTIFIER "${name}" id)
      set(source "${check_dir}/${library}/${id}.cpp")
      # Included twice: the second time proves the include guard.
      set(text "#include \"${name}\"\n#include \"${name}\"\n")
      kelv_write_if_changed("${source}" "${text}")
      list(APPEND sources "${source}")
      string(APPEND together "#include \"${name}\"\n")
    endforeach()
    if(sources)
      add_library(kelv_header_check_${library} OBJECT ${sources})
      # Only whether the header compiles matters: no optimisation, no debug information.
      target_compile_options(kelv_header_check_${library} PRIVATE ${KELV_WARNINGS} -Werror -O0 -g0)
      target_link_libraries(kelv_header_check_${library} PRIVATE ${library})
    endif()
  endforeach()
  set(source "${check_dir}/all_headers.cpp")
  kelv_write_if_changed("${source}" "${together}")
  add_library(kelv_header_check_all OBJECT "${source}")
  target_compile_options(kelv_header_check_all PRIVATE ${KELV_WARNINGS} -Werror -O0 -g0)
  target_link_libraries(kelv_header_check_all PRIVATE ${libraries})
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/KelvBundle.cmake")
