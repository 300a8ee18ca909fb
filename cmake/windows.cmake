# The Windows build (cmake/mingw64.cmake, or scripts/build-windows DIR):
# quillbar.exe statically linked, the tests of the portable layers and of the
# Windows platform as Windows programs (run under Wine by tests/wine/), and
# QUILLBAR-WIN64.ZIP, what a Windows sysop unpacks.
add_executable(quillbar app/win_main.cc)
target_link_libraries(quillbar PRIVATE quillbar_app)
# --version gives the project's version, the one the Linux program and the manuals carry.
target_compile_definitions(quillbar PRIVATE QB_VERSION="${PROJECT_VERSION}")
target_link_options(quillbar PRIVATE -municode -static -s -Wl,--gc-sections -Wl,-O1)

add_library(quillbar_builder STATIC tools/builder/bbs_builder.cc)
target_link_libraries(quillbar_builder PUBLIC quillbar_bbsfiles)

# quillbar-tool.exe: the toolkit's commands and inspection over its Windows room.
# The JSON and TOML libraries are header-only: their headers are taken from the
# build machine's /usr/include, each folder alone (a folder of links in the build
# tree), so that no other header of the build machine reaches the Windows build.
set(QB_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header-only)
foreach(header nlohmann/json.hpp toml++/toml.h)
  get_filename_component(folder ${header} DIRECTORY)
  string(MAKE_C_IDENTIFIER ${folder} id)
  find_path(QB_${id}_INCLUDE ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QB_${id}_INCLUDE)
    message(FATAL_ERROR "${header} not found: install nlohmann-json3-dev and libtomlplusplus-dev "
                        "(scripts/install-deps installs all that the build needs)")
  endif()
  file(MAKE_DIRECTORY ${QB_HEADER_ONLY_DIR})
  file(CREATE_LINK ${QB_${id}_INCLUDE}/${folder} ${QB_HEADER_ONLY_DIR}/${folder} SYMBOLIC)
endforeach()
file(READ ${CMAKE_SOURCE_DIR}/tools/demo.toml QB_DEMO_TOML)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tools/demo_description.inc
     CONTENT "R\"QBDEMO(@QB_DEMO_TOML@)QBDEMO\"\n" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS tools/demo.toml)
file(GLOB QB_TOOL_SOURCES CONFIGURE_DEPENDS tools/commands/*.cc tools/examine/*.cc
     tools/platform/*.cc tools/platform/win/*.cc)
add_executable(quillbar-tool ${QB_TOOL_SOURCES})
target_include_directories(quillbar-tool SYSTEM PRIVATE ${QB_HEADER_ONLY_DIR})
target_include_directories(quillbar-tool PRIVATE ${CMAKE_BINARY_DIR}/tools)
target_compile_definitions(quillbar-tool PRIVATE QB_VERSION="${PROJECT_VERSION}")
target_link_libraries(quillbar-tool PRIVATE quillbar_builder quillbar_bbsfiles quillbar_store
                      quillbar_dosenv)
target_link_options(quillbar-tool PRIVATE -municode -static -s -Wl,--gc-sections -Wl,-O1)

# A stand-in for a Windows node of the tests: it holds the header lock of a file.
add_executable(qbwinlock tests/win/lock_holder.cc)
target_link_options(qbwinlock PRIVATE -static -s)

# The release: the program and its read-me with Windows line ends.
configure_file(doc/win/README.TXT ${CMAKE_BINARY_DIR}/README.TXT @ONLY NEWLINE_STYLE DOS)
set(QB_WIN_RELEASE quillbar.exe quillbar-tool.exe README.TXT)
if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  configure_file(LICENSE ${CMAKE_BINARY_DIR}/LICENSE.TXT @ONLY NEWLINE_STYLE DOS)
  list(APPEND QB_WIN_RELEASE LICENSE.TXT)
endif()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/QUILLBAR-WIN64.ZIP
  COMMAND ${CMAKE_COMMAND} -E rm -f QUILLBAR-WIN64.ZIP
  COMMAND ${CMAKE_COMMAND} -E tar cf QUILLBAR-WIN64.ZIP --format=zip ${QB_WIN_RELEASE}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS quillbar quillbar-tool ${QB_WIN_RELEASE}
  VERBATIM)
add_custom_target(quillbar_win_zip ALL DEPENDS ${CMAKE_BINARY_DIR}/QUILLBAR-WIN64.ZIP)

# The tests, from the distribution's GoogleTest sources; without them only the
# programs are built.
set(QB_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built for Windows")
if(NOT QB_TESTS OR NOT EXISTS ${QB_GTEST_SOURCE}/CMakeLists.txt)
  message(STATUS "Windows tests not built (GoogleTest sources not at ${QB_GTEST_SOURCE})")
  return()
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${QB_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own code is not held to the project's warnings.
foreach(t gtest gtest_main)
  target_compile_options(${t} PRIVATE -w)
endforeach()

# One test program a layer, as on Linux, from the tests that run on the
# simulation; the Windows platform's own tests beside the platform layer's.
function(qb_win_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quillbar_sim quillbar_fault gtest_main)
  target_link_options(${name} PRIVATE -static)
endfunction()
file(GLOB dosenv_tests CONFIGURE_DEPENDS tests/dosenv/*_test.cc tests/dosenv/sim/*_test.cc
     tests/dosenv/fault/*_test.cc tests/win/*_test.cc)
qb_win_tests(dosenv_test SOURCES ${dosenv_tests} tests/dosenv/host/host_clock_test.cc
             LIBS quillbar_dosenv)
file(GLOB store_tests CONFIGURE_DEPENDS tests/store/*_test.cc)
list(REMOVE_ITEM store_tests ${CMAKE_SOURCE_DIR}/tests/store/host_lock_test.cc)
qb_win_tests(store_test SOURCES ${store_tests} tests/store/store_fixture_helper.cc
             LIBS quillbar_store)
file(GLOB bbsfiles_tests CONFIGURE_DEPENDS tests/bbsfiles/*_test.cc)
qb_win_tests(bbsfiles_test SOURCES ${bbsfiles_tests} tests/support/sim_run.cc
             tests/support/console_lines.cc LIBS quillbar_app quillbar_builder)
qb_win_tests(app_test SOURCES tests/app/account_commands_test.cc tests/app/dispatcher_test.cc
             tests/app/membership_commands_test.cc tests/support/sim_run.cc
             tests/support/console_lines.cc LIBS quillbar_app quillbar_builder)
