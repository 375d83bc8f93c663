# layers.cmake - the parts of docs/map.md as the build keeps them: a part sees only its own headers
# and those of the parts it links, and its objects link against those parts alone, so an include
# or a call the wrong way fails the build instead of resolving through whatever is linked anyway.

# Each part's include root in the build tree holds one link, <folder> -> the part's source folder.
# A target's include path is its own root and, through its PUBLIC link libraries, the roots of the
# parts it may call; "quorbin/quorbin.h" is then no name at all to stream/.
set(USERDESC_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)

function(userdesc_include_root folder out)
  set(root ${USERDESC_INCLUDE_ROOT}/${folder})
  set(link ${root}/${folder})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} points_at)
    if(NOT points_at STREQUAL "${CMAKE_SOURCE_DIR}/${folder}") # the tree was moved
      file(REMOVE ${link})
    endif()
  endif()
  if(NOT IS_SYMLINK ${link})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${link} RESULT failed SYMBOLIC)
    if(failed)
      message(FATAL_ERROR "cannot link ${link} to ${CMAKE_SOURCE_DIR}/${folder}: ${failed}")
    endif()
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# userdesc_part(<target> <folder> [<part target> ...]): the library <target> built from <folder>
# may include and call the listed parts (each with all it may call in turn) and nothing else.
# Its link check, built with everything else, links every object of the part against the listed
# parts alone; a call to a part above it or beside it is then an undefined symbol there, even
# where a program's link would have found it in an archive pulled in for another part.
function(userdesc_part target folder)
  userdesc_include_root(${folder} root)
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${ARGN})
  add_executable(linkcheck_${target} ${PROJECT_SOURCE_DIR}/cmake/linkcheck_main.cpp
                                     $<TARGET_OBJECTS:${target}>)
  target_link_libraries(linkcheck_${target} PRIVATE ${ARGN})
  string(REPLACE ";" "," deps "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY USERDESC_PARTS "${folder}:${deps}")
  set_property(GLOBAL APPEND PROPERTY USERDESC_PART_TARGETS "${target}=${folder}")
endfunction()

# The parts and what each links, written for the check of the test run (cmake/check-layers.cmake)
# in folder names, to be held against the table of docs/map.md.
function(userdesc_write_parts file)
  get_property(parts GLOBAL PROPERTY USERDESC_PARTS)
  get_property(names GLOBAL PROPERTY USERDESC_PART_TARGETS)
  set(text "")
  foreach(part ${parts})
    string(REGEX REPLACE "[:,]" ";" fields "${part}")
    list(POP_FRONT fields folder)
    set(deps "")
    foreach(dep ${fields})
      foreach(pair ${names})
        if(pair MATCHES "^${dep}=(.*)$")
          list(APPEND deps ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endforeach()
    string(REPLACE ";" " " deps "${deps}")
    string(APPEND text "${folder}: ${deps}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
