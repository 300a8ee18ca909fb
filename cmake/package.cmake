# What `cmake --install` puts beside the binaries, and the Debian package made of
# it (`cpack -G DEB` in the build directory, below /usr), laid out as Debian's own
# checks (lintian) want it: manual pages and the changelog compressed, a
# machine-readable copyright file, the README with links that work where it is
# installed, and the override of the one tag that is meant.  A further file for
# the package is one more install() rule here; one that must be compressed goes
# through qb_install_gzipped.

# A copy compressed as Debian ships such files: best compression, and neither name
# nor time in the gzip header, so that the same sources give the same bytes.
find_program(QB_GZIP gzip REQUIRED)
function(qb_install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(out ${CMAKE_BINARY_DIR}/gz/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
    COMMAND sh -c "\"$1\" -9nc \"$2\" >\"$3\"" sh ${QB_GZIP} ${source} ${out}
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(gzip_${name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${destination})
endfunction()

file(GLOB QB_MAN1 CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/*.1)
foreach(page ${QB_MAN1})
  qb_install_gzipped(${page} share/man/man1)
endforeach()

# The changelog's newest entry names the version being built: a release adds its
# entry before its version goes into project().
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog QB_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QB_CHANGELOG_TOP MATCHES "^quillbar \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not for version "
                      "${PROJECT_VERSION}; add one")
endif()
qb_install_gzipped(${CMAKE_SOURCE_DIR}/packaging/changelog share/doc/quillbar)
install(FILES packaging/copyright doc/quillbar-tool.schema.json DESTINATION share/doc/quillbar)
install(FILES packaging/quillbar.lintian-overrides DESTINATION share/lintian/overrides
        RENAME quillbar)
install(FILES packaging/quillbar.bash-completion DESTINATION share/bash-completion/completions
        RENAME quillbar)

# The installed README lies beside the schema rather than above doc/, so its link
# to the schema is made to point there; the licence it links to is the copyright
# file there.
file(READ ${CMAKE_SOURCE_DIR}/README.md QB_README)
string(REPLACE "](doc/quillbar-tool.schema.json)" "](quillbar-tool.schema.json)" QB_README
               "${QB_README}")
string(REPLACE "](LICENSE)" "](copyright)" QB_README "${QB_README}")
set(QB_README_OUT ${CMAKE_BINARY_DIR}/installed/README.md)
if(EXISTS ${QB_README_OUT})
  file(READ ${QB_README_OUT} QB_README_BEFORE)
endif()
if(NOT QB_README STREQUAL QB_README_BEFORE)
  file(WRITE ${QB_README_OUT} "${QB_README}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)
install(FILES ${QB_README_OUT} DESTINATION share/doc/quillbar)

# quillbar-tool is an ordinary dynamically linked program: it gets the hardening
# of the distribution's own packages (dpkg-buildflags with every feature on: stack
# protector, format checks, fortified calls, read-only relocations bound at start),
# where the build machine has dpkg-buildflags.  The flags that choose optimisation,
# debug information and file paths stay the build type's.  quillbar itself is
# static and starts without a loader; the sanitizer build keeps its own flags.
option(QB_HARDENING "Build quillbar-tool with dpkg-buildflags' hardening" ON)
find_program(QB_DPKG_BUILDFLAGS dpkg-buildflags)
if(QB_HARDENING AND QB_DPKG_BUILDFLAGS AND NOT QB_SANITIZE AND TARGET quillbar-tool)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${QB_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(g|O.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
    # Fortified calls need an optimising build (glibc warns otherwise).
    if(CMAKE_BUILD_TYPE STREQUAL "Debug")
      list(FILTER flags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
    endif()
    if(kind STREQUAL "LDFLAGS")
      target_link_options(quillbar-tool PRIVATE ${flags})
    else()
      target_compile_options(quillbar-tool PRIVATE ${flags})
    endif()
  endforeach()
endif()

set(CPACK_PACKAGE_NAME quillbar)
set(CPACK_PACKAGE_VENDOR "QUILLBAR")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "changes a caller's standing in a multi-node BBS's data files")
set(CPACK_PACKAGE_DESCRIPTION
    "quillbar is run by the BBS to catch up, join, unjoin, validate and\n\
delete callers in the BBS's own data files, byte-compatible with the BBS\n\
and under its locks, while other nodes work on the same files.\n\
quillbar-tool makes, shows, checks, repairs and backs up those files.")
# The Maintainer field (and the address the changelog and copyright files give):
# whoever builds the package for their machines sets their own.
set(QB_MAINTAINER "QUILLBAR maintainers <quillbar@example.org>"
    CACHE STRING "the package's maintainer")
# A build directory configured before kept root's address, which Debian refuses.
if(QB_MAINTAINER STREQUAL "QUILLBAR maintainers <root@localhost>")
  set(QB_MAINTAINER "QUILLBAR maintainers <quillbar@example.org>"
      CACHE STRING "the package's maintainer" FORCE)
endif()
set(CPACK_PACKAGE_CONTACT "${QB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The completions of both programs work only where bash-completion is installed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
include(CPack)
