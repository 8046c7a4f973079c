# Debian packages of the two programs, made by CPack in the build tree (`make package`, or
# `cpack` in a configured and built tree): quarnell-relay (the relay as a systemd service, its
# defaults file and man page) and quarnell-desk (the customer's program, which carries its web
# page compiled in and needs no file beside it). Their Depends come from dpkg-shlibdeps, run on
# the binaries as they are packaged.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(QD_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)

# Where this system's packages put their units: /lib/systemd/system on Debian 12.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(QD_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
endif()
if(NOT QD_SYSTEMD_UNIT_DIR)
  set(QD_SYSTEMD_UNIT_DIR /lib/systemd/system)
endif()

# The man page gzipped as Debian installs them (-n: no name or time stamp, so the same page
# gives the same bytes), at configure time so that cpack needs nothing built but the programs.
set(QD_MAN_PAGE ${QD_DEPLOY_DIR}/man/quarnell-relay.1)
set(QD_MAN_PAGE_GZ ${PROJECT_BINARY_DIR}/packaging/quarnell-relay.1.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QD_MAN_PAGE})
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc ${QD_MAN_PAGE} OUTPUT_FILE ${QD_MAN_PAGE_GZ}
                RESULT_VARIABLE gzipResult)
if(NOT gzipResult EQUAL 0)
  message(FATAL_ERROR "gzip of ${QD_MAN_PAGE} failed: ${gzipResult}")
endif()

# The relay's defaults file is the operator's to edit: dpkg keeps their copy on upgrades.
# (CPack puts the file in the control archive under its own name.)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/relay/conffiles "/etc/default/quarnell-relay\n")

install(TARGETS quarnell-relay RUNTIME DESTINATION bin COMPONENT relay)
install(FILES ${QD_DEPLOY_DIR}/systemd/quarnell-relay.service
        DESTINATION ${QD_SYSTEMD_UNIT_DIR} COMPONENT relay)
install(FILES ${QD_DEPLOY_DIR}/default/quarnell-relay DESTINATION /etc/default COMPONENT relay)
install(FILES ${QD_MAN_PAGE_GZ} DESTINATION share/man/man1 COMPONENT relay)
install(FILES ${PROJECT_SOURCE_DIR}/docs/OPERATIONS.md
        DESTINATION share/doc/quarnell-relay COMPONENT relay)
install(FILES ${QD_DEPLOY_DIR}/haproxy.cfg
        DESTINATION share/doc/quarnell-relay/examples COMPONENT relay)

install(TARGETS quarnell-desk RUNTIME DESTINATION bin COMPONENT desk)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnell)
set(CPACK_PACKAGE_VENDOR "Quarnell Network")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quarnell Desk developers <desk@quarnell.example>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL relay desk)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QD_DEB_ARCHITECTURE
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(QD_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QD_DEB_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME quarnell-relay)
# Descriptions: the summary, then lines of at most 72 characters.
set(CPACK_COMPONENT_RELAY_DESCRIPTION
    "Quarnell Desk session relay for a support organisation's server
The relay pairs a support technician's viewer with the customer's
quarnell-desk by the six-digit code that quarnell-desk shows, and
forwards their WebSocket messages. It runs as a systemd service under
a dynamic user; its options are in /etc/default/quarnell-relay.")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/relay/conffiles)

set(CPACK_DEBIAN_DESK_PACKAGE_NAME quarnell-desk)
set(CPACK_COMPONENT_DESK_DESCRIPTION
    "Quarnell Desk remote support, the program the person being helped runs
quarnell-desk shows a six-digit code to read out to support, streams
the screen to a relay, carries out the technician's clicks and key
presses and exchanges files with the technician. Its local console is
a page at http://127.0.0.1:8770.")
# Run when found on PATH: xdg-open opens the console page, zenity shows the code.
set(CPACK_DEBIAN_DESK_PACKAGE_RECOMMENDS "xdg-utils, zenity | kdialog | x11-utils")

include(CPack)
