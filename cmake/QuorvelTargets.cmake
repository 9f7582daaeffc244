# Source lists are globbed so that a new file joins its target without editing CMake.
# quorvel_sources(<out-var> <dir> [EXCLUDE <regex>...]) collects *.cpp below <dir>.
function(quorvel_sources out dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER found EXCLUDE REGEX "${pattern}")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
