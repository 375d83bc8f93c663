# windows-tests.cmake - the tests of the Windows build: GoogleTest built with mingw from Debian's
# sources, every test run under wine in a throwaway prefix (wine-run.sh), and a check that the
# programs import nothing but Windows' own DLLs. Included by tests/CMakeLists.txt.
set(USERDESC_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows tests")
if(NOT EXISTS ${USERDESC_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "The Windows tests build GoogleTest from ${USERDESC_GTEST_SOURCE} "
                      "(Debian: googletest); set USERDESC_GTEST_SOURCE to its sources")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE) # it uses Windows' own threads
add_subdirectory(${USERDESC_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_property(TARGET gtest gtest_main PROPERTY COMPILE_OPTIONS "") # not held to our warnings

# Debian's wine runs 32-bit programs only with wine32 (the i386 architecture), which this
# machine may lack; such a build is made and checked, and its tests are shown as skipped.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT EXISTS /usr/lib/wine/wine)
  set(wine_runs OFF)
  set(wine_missing "this wine runs no 32-bit programs (Debian's wine32:i386 is not installed)")
else()
  find_program(USERDESC_WINE NAMES wine NAMES_PER_DIR NO_CMAKE_FIND_ROOT_PATH)
  set(wine_runs OFF)
  if(USERDESC_WINE)
    set(wine_runs ON)
  endif()
  set(wine_missing "wine is not installed (Debian: wine, wine64)")
endif()
option(USERDESC_WINE_TESTS "Run the Windows build's tests under wine" ${wine_runs})
if(USERDESC_WINE_TESTS)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh
                                    ${CMAKE_BINARY_DIR}/wine)
else()
  message(STATUS "Windows tests are built but not run: ${wine_missing}")
  add_test(NAME windows_tests_not_run
           COMMAND sh -c "echo \"not run: $0\"; exit 77" "${wine_missing}")
  set_tests_properties(windows_tests_not_run PROPERTIES SKIP_RETURN_CODE 77)
endif()

function(windows_tests target)
  if(USERDESC_WINE_TESTS) # listed at test time, so that building needs no wine
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                         PROPERTIES TIMEOUT 600)
  endif()
endfunction()

add_test(NAME windows_programs_import_only_system_dlls
         COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-imports.sh ${USERDESC_OBJDUMP}
                 $<TARGET_FILE:veldra> $<TARGET_FILE:quorbin> $<TARGET_FILE:mkboard>)
