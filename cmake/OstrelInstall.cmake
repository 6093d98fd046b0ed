# Installation and the Debian package: the program, its desktop entry (which
# registers the "ostrel" link scheme), icons in the hicolor theme and a man
# page; `cpack` (or the `package` target) builds ostrel_<version>_<arch>.deb
# from the same rules. Also compiles the default window icon and the authors
# line into ostrel_core.
include(GNUInstallDirs)

set(OSTREL_AUTHORS "The Ostrel developers" CACHE STRING
  "Authors line of the package information and maintainer of the Debian package")

# The version text lives in src/app/app_config.h; a malformed one stops here
# (and in the compiler, which parses the same line).
file(STRINGS ${PROJECT_SOURCE_DIR}/src/app/app_config.h version_line REGEX "kVersionText = ")
string(REGEX MATCH "\"([^\"]*)\"" version_match "${version_line}")
set(OSTREL_APP_VERSION "${CMAKE_MATCH_1}")
if(NOT OSTREL_APP_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "src/app/app_config.h: the version text \"${OSTREL_APP_VERSION}\" is not MAJOR.MINOR.PATCH")
endif()

set(ostrel_icons ${PROJECT_SOURCE_DIR}/packaging/icons)
set(window_icon_cpp ${PROJECT_BINARY_DIR}/generated/app_build_constants.cpp)
function(ostrel_embed_icon IN OUT AUTHORS)
  include(${PROJECT_SOURCE_DIR}/cmake/embed_icon.cmake)
endfunction()
ostrel_embed_icon(${ostrel_icons}/16x16.rgba ${window_icon_cpp} "${OSTREL_AUTHORS}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ostrel_icons}/16x16.rgba ${CMAKE_CURRENT_LIST_DIR}/embed_icon.cmake ${PROJECT_SOURCE_DIR}/src/app/app_config.h)
target_sources(ostrel_core PRIVATE ${window_icon_cpp})

# Every bundle icon must be there when the build is configured.
set(ostrel_icon_sizes "16x16.png=16x16" "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
foreach(pair ${ostrel_icon_sizes})
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  if(NOT EXISTS ${ostrel_icons}/${file})
    message(FATAL_ERROR "icon missing: packaging/icons/${file}")
  endif()
  install(FILES ${ostrel_icons}/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME io.ostrel.desktop.png)
endforeach()

install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/io.ostrel.desktop.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${PROJECT_SOURCE_DIR}/packaging/ostrel.1.in ${PROJECT_BINARY_DIR}/packaging/ostrel.1 @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/ostrel.1.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -f -k ${PROJECT_BINARY_DIR}/packaging/ostrel.1
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/ostrel.1
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_target(ostrel_man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/ostrel.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/ostrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${OSTREL_APP_VERSION})
set(CPACK_PACKAGE_VENDOR "${OSTREL_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "A decentralized P2P chat application with local-first data and permission-based sharing")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSTREL_AUTHORS}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Dependencies from the shared libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The interface's typeface and emoji; it falls back to the system's without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-inter, fonts-noto-color-emoji")
include(CPack)

# Checks of the installed tree and of the package (label "packaging"); the
# system install runs only where OSTREL_ALLOW_SYSTEM_INSTALL=1 allows it.
set(packaging_tests ${PROJECT_SOURCE_DIR}/tests/packaging)
add_test(NAME install_layout COMMAND bash ${packaging_tests}/install_layout.sh ${PROJECT_BINARY_DIR})
add_test(NAME deb_package COMMAND bash ${packaging_tests}/deb_package.sh ${PROJECT_BINARY_DIR})
add_test(NAME deb_system_install COMMAND bash ${packaging_tests}/deb_system_install.sh ${PROJECT_BINARY_DIR})
set_tests_properties(install_layout deb_package deb_system_install PROPERTIES
  LABELS packaging TIMEOUT 300 RESOURCE_LOCK ostrel_packages SKIP_RETURN_CODE 77)
# A missing or wrongly sized window icon stops the build with its reason.
foreach(case "missing=window icon missing" "short=holds 100 bytes")
  string(REPLACE "=" ";" case "${case}")
  list(GET case 0 bad)
  list(GET case 1 reason)
  add_test(NAME window_icon_${bad}_fails_the_build
    COMMAND ${CMAKE_COMMAND} -DIN=${packaging_tests}/icon_${bad}.rgba
            -DOUT=${PROJECT_BINARY_DIR}/packaging/icon_${bad}.cpp -DAUTHORS=x
            -P ${CMAKE_CURRENT_LIST_DIR}/embed_icon.cmake)
  set_tests_properties(window_icon_${bad}_fails_the_build PROPERTIES LABELS packaging
    PASS_REGULAR_EXPRESSION "${reason}")
endforeach()
