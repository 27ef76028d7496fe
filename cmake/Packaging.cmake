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

foreach(page charger.1 chargesim.1)
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/man/${page})
    install(FILES ${CMAKE_SOURCE_DIR}/docs/man/${page} DESTINATION share/man/man1)
  endif()
endforeach()

foreach(doc README.md docs/simulator.md docs/operator.md)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${doc})
    install(FILES ${CMAKE_SOURCE_DIR}/${doc} DESTINATION share/doc/charger)
  endif()
endforeach()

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
# The scripts need python3; gnuplot only for plot-charge.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, python3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnuplot-nox")
set(CPACK_STRIP_FILES ON)
include(CPack)
