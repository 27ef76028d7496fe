# Install rules and the Debian package: the two programs, the record tools, the man pages and
# the operator's documents.
include(GNUInstallDirs)

foreach(program charger chargesim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()

install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/decode-log ${CMAKE_SOURCE_DIR}/scripts/plot-charge
  DESTINATION bin)

# The man pages are installed compressed, as Debian policy wants: gzip -9n (no name and no
# time stamp in the header, so that a page always packs to the same bytes), at build time into
# the build folder.
find_program(GZIP_PROGRAM gzip)
set(CHARGER_MAN_PAGES)
foreach(page charger.1 chargesim.1)
  set(source ${CMAKE_SOURCE_DIR}/docs/man/${page})
  if(NOT EXISTS ${source})
    continue()
  endif()
  if(GZIP_PROGRAM)
    set(packed ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${packed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_BINARY_DIR}/man/${page}
      COMMAND ${GZIP_PROGRAM} -9nf ${CMAKE_BINARY_DIR}/man/${page}
      DEPENDS ${source}
      COMMENT "Compressing the man page ${page}"
      VERBATIM)
    list(APPEND CHARGER_MAN_PAGES ${packed})
    install(FILES ${packed} DESTINATION share/man/man1)
  else()
    message(WARNING "gzip not found: the man page ${page} is installed uncompressed")
    install(FILES ${source} DESTINATION share/man/man1)
  endif()
endforeach()
if(CHARGER_MAN_PAGES)
  add_custom_target(man_pages ALL DEPENDS ${CHARGER_MAN_PAGES})
endif()

foreach(doc README.md docs/simulator.md docs/operator.md docs/mqtt.md)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${doc})
    install(FILES ${CMAKE_SOURCE_DIR}/${doc} DESTINATION share/doc/charger)
  endif()
endforeach()
# The terms of the package, in Debian's machine-readable copyright format.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/charger)

# The headless service and its example settings. The unit names the program by the prefix it
# is installed under, known only when installing (/usr in the package).
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/charger@.service.in\" unit)
  string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/bin\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/packaging/charger@.service\" \"\${unit}\")
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/charger@.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/charger.default
  DESTINATION share/doc/charger/examples)

# The charge profiles, a configuration file that an upgrade keeps as the operator edited it: in
# /etc/charger under the prefix /usr (the package's), else in PREFIX/etc/charger, as GNU
# installation directories have it.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(charger_sysconf /etc/charger)
  else()
    set(charger_sysconf \"\${CMAKE_INSTALL_PREFIX}/etc/charger\")
  endif()
  file(INSTALL \"${CMAKE_SOURCE_DIR}/packaging/profiles.toml\" DESTINATION \"\${charger_sysconf}\")
")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/charger/profiles.toml\n")

# The version is the project's; a project without one is packed as 0.1.0.
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.1.0)
endif()

set(CPACK_PACKAGE_NAME charger)
set(CPACK_PACKAGE_VENDOR "charger developers")
set(CPACK_PACKAGE_CONTACT "charger developers <charger@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "battery charging station console and its equipment simulator")
set(CPACK_PACKAGE_DESCRIPTION
  "charger drives a battery charging station from a terminal: a SCPI programmable\n\
DC power supply and a bus of smart battery packs, each on a serial port or a\n\
terminal server. chargesim simulates that equipment for demonstrations, tests\n\
and operator training. decode-log and plot-charge read the records of a run.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The scripts need python3; gnuplot only for plot-charge. A charger built with MQTT publishing
# needs the client library; the broker and its clients are the operator's choice.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, python3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnuplot-nox")
if(CHARGER_WITH_MQTT)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libmosquitto1")
  string(APPEND CPACK_DEBIAN_PACKAGE_SUGGESTS ", mosquitto-clients")
endif()
# The charge profiles are read with toml++.
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libtomlplusplus3")
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_STRIP_FILES ON)
include(CPack)
