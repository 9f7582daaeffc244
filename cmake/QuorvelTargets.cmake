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

# quorvel_include_root(<target> <PUBLIC|PRIVATE> <entry>...) gives <target> its own
# include root in the build tree, holding symbolic links to exactly the parts of the
# source tree it may include, so that an #include across the layers does not compile.
# An entry is a folder ("kit", "platform/linux") or a glob of files ("platform/*.h");
# a target sees its own root and the PUBLIC roots of what it links.
function(quorvel_include_root target scope)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${target})
  set(links "")
  foreach(entry IN LISTS ARGN)
    if(entry MATCHES "[*?]")
      file(GLOB matches CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${entry})
      list(APPEND links ${matches})
    else()
      list(APPEND links ${entry})
    endif()
  endforeach()
  foreach(rel IN LISTS links)
    set(link ${root}/${rel})
    set(source ${PROJECT_SOURCE_DIR}/${rel})
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} current)
      if(current STREQUAL source)
        continue()
      endif()
      file(REMOVE ${link})
    endif()
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${link} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
