# windows.cmake - the install of the Windows build, included by packaging/CMakeLists.txt: the two
# programs and the sysop guides side by side in one folder (a board keeps its tools in its own
# tree, C:\MAX say), the guides with CR LF line ends for Windows' own editors; and the zip of it,
# userdesc-1.0.0-win64.zip (win32 from the 32-bit build), made by `cpack` in the build directory.
install(TARGETS veldra quorbin RUNTIME DESTINATION .)

# Each guide keeps its place beside README.md, so the README's links still work.
set(crlf_guides)
foreach(guide README.md docs/veldra.md docs/quorbin.md docs/recovery.md)
  get_filename_component(folder ${guide} DIRECTORY)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/crlf/${guide})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${guide} -DOUT=${out}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/crlf.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${guide} ${CMAKE_CURRENT_SOURCE_DIR}/crlf.cmake
    VERBATIM)
  install(FILES ${out} DESTINATION ./${folder})
  list(APPEND crlf_guides ${out})
endforeach()
set(copyright ${CMAKE_CURRENT_BINARY_DIR}/crlf/copyright.txt)
add_custom_command(
  OUTPUT ${copyright}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/deb/copyright -DOUT=${copyright}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/crlf.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/deb/copyright ${CMAKE_CURRENT_SOURCE_DIR}/crlf.cmake
  VERBATIM)
install(FILES ${copyright} DESTINATION .)
add_custom_target(crlf_guides ALL DEPENDS ${crlf_guides} ${copyright})

set(CPACK_GENERATOR ZIP)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
