# Install rules and the Debian package: the two programs, the record tools, the man pages and
# the operator's documents.
include(GNUInstallDirs)

# Installing and packing build the programs and the package's files alone (the target
# `programs`), never the tests and benchmarks that `all` holds: `cpack` and the package target
# build that target first, and `cmake --install` takes the tree as built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_INSTALL_COMMANDS "${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target programs")

foreach(program charger chargesim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()

install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/decode-log ${CMAKE_SOURCE_DIR}/scripts/plot-charge
  DESTINATION bin)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/pack-history DESTINATION bin
  RENAME charger-pack-history)

# The man pages are installed compressed, as Debian policy wants: gzip -9n (no name and no
# time stamp in the header, so that a page always packs to the same bytes), at build time into
# the build folder.
find_program(GZIP_PROGRAM gzip)
set(CHARGER_MAN_PAGES)
foreach(page charger.1 chargesim.1 decode-log.1 plot-charge.1 charger-pack-history.1)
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
  add_dependencies(programs man_pages)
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
# The age after which systemd-tmpfiles removes a run's records.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/charger.tmpfiles
  DESTINATION lib/tmpfiles.d RENAME charger.conf)

# The package's changelog, compressed as the man pages are (a native package: changelog.gz).
if(GZIP_PROGRAM)
  set(packed_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${packed_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog
            ${CMAKE_BINARY_DIR}/packaging/changelog
    COMMAND ${GZIP_PROGRAM} -9nf ${CMAKE_BINARY_DIR}/packaging/changelog
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
    COMMENT "Compressing the package's changelog"
    VERBATIM)
  add_custom_target(package_changelog ALL DEPENDS ${packed_changelog})
  add_dependencies(programs package_changelog)
  install(FILES ${packed_changelog} DESTINATION share/doc/charger)
else()
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/changelog DESTINATION share/doc/charger)
endif()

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
and operator training. decode-log and plot-charge read the records of a run;\n\
charger-pack-history reports which pack is ageing from the history of every run.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The scripts need python3; gnuplot only for the plots. The libraries the programs link
# (libmosquitto's too, when built with MQTT publishing) are named at the versions the build
# used: by dpkg-shlibdeps from the symbols the programs take, as Debian's own packages are;
# without it (dpkg-dev not installed), at the upstream versions installed here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
find_program(DPKG_QUERY_PROGRAM dpkg-query)
set(charger_libraries libc6 libstdc++6 libsqlite3-0 libtomlplusplus3)
if(CHARGER_WITH_MQTT)
  list(APPEND charger_libraries libmosquitto1)
endif()
if(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  foreach(library ${charger_libraries})
    set(installed "")
    if(DPKG_QUERY_PROGRAM)
      execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -W --showformat=\${Version} ${library}
        OUTPUT_VARIABLE installed ERROR_QUIET)
    endif()
    # Without the epoch and the Debian revision: 2.36-9+deb12u14 -> 2.36.
    string(REGEX REPLACE "^([0-9]+:)?([^-]+)(-.*)?$" "\\2" upstream "${installed}")
    if(upstream)
      string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${library} (>= ${upstream})")
    else()
      string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${library}")
    endif()
  endforeach()
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnuplot-nox")
if(CHARGER_WITH_MQTT)
  string(APPEND CPACK_DEBIAN_PACKAGE_SUGGESTS ", mosquitto-clients")
endif()
# The maintainer scripts: systemd told of the unit on install and removal, a running procedure
# stopped safely before its program goes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The charge profiles' file is a configuration file, kept on upgrade.
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_STRIP_FILES ON)
include(CPack)
