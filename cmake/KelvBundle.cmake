# Application bundles around executables, laid out as on the Mac:
#
#   kelv_app_bundle(TARGET <executable target> NAME <bundle name> INFO_PLIST <template>
#                   [RESOURCES <folder>] [EXECUTABLE <file name>])
#
# The executable is built as "<binary dir>/<NAME>.app/Contents/MacOS/<EXECUTABLE>" (default: the
# target's name). INFO_PLIST is configured into "Contents/Info.plist" with @KELV_BUNDLE_EXECUTABLE@
# (the executable's file name) and @KELV_BUNDLE_VERSION@ (the project version); every file below
# RESOURCES is copied into "Contents/Resources" keeping its relative path (".lproj" folders
# included). Both are copied at configure time and copied again whenever a source changes.
# Nothing happens when the target does not exist in this tree (a test left out of a sanitizer tree).
function(kelv_app_bundle)
  cmake_parse_arguments(ARG "" "TARGET;NAME;INFO_PLIST;RESOURCES;EXECUTABLE" "" ${ARGN})
  if(NOT TARGET ${ARG_TARGET})
    return()
  endif()
  if(NOT ARG_EXECUTABLE)
    set(ARG_EXECUTABLE ${ARG_TARGET})
  endif()
  set(contents "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.app/Contents")
  set_target_properties(${ARG_TARGET} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${contents}/MacOS"
    OUTPUT_NAME "${ARG_EXECUTABLE}")
  set(KELV_BUNDLE_EXECUTABLE "${ARG_EXECUTABLE}")
  set(KELV_BUNDLE_VERSION "${PROJECT_VERSION}")
  configure_file("${ARG_INFO_PLIST}" "${contents}/Info.plist" @ONLY)
  if(ARG_RESOURCES)
    file(GLOB_RECURSE resources CONFIGURE_DEPENDS RELATIVE "${ARG_RESOURCES}" "${ARG_RESOURCES}/*")
    foreach(resource IN LISTS resources)
      configure_file("${ARG_RESOURCES}/${resource}" "${contents}/Resources/${resource}" COPYONLY)
    endforeach()
  endif()
endfunction()
