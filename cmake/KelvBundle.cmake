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
    kelv_bundle_fonts("${ARG_RESOURCES}" "${contents}/Resources")
  endif()
endfunction()

# The faces a bundle's "Fonts/fonts.json" names ({"faces": {"<face>": "<file>"}}) are Debian's
# DejaVu Sans under the file names given: a file whose name holds "Bold" is the bold face, "Light"
# the extra-light one, any other the book face.
function(kelv_bundle_fonts resources destination)
  set(json_file "${resources}/Fonts/fonts.json")
  if(NOT EXISTS "${json_file}")
    return()
  endif()
  file(READ "${json_file}" json)
  string(JSON count LENGTH "${json}" faces)
  math(EXPR last "${count} - 1")
  set(dejavu "/usr/share/fonts/truetype/dejavu")
  foreach(i RANGE ${last})
    string(JSON face MEMBER "${json}" faces ${i})
    string(JSON file GET "${json}" faces "${face}")
    if(file MATCHES "Bold")
      set(source "${dejavu}/DejaVuSans-Bold.ttf")
    elseif(file MATCHES "Light")
      set(source "${dejavu}/DejaVuSans-ExtraLight.ttf")
    else()
      set(source "${dejavu}/DejaVuSans.ttf")
    endif()
    configure_file("${source}" "${destination}/Fonts/${file}" COPYONLY)
  endforeach()
endfunction()
