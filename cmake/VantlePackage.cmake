# What `cmake --install` puts in place and how CPack makes the Debian package
# of it. Only the program and its documentation are installed, all in the
# component "vantle"; the package is made from that component alone, so an
# install rule that a test or benchmark dependency brings along cannot end up
# in it.
#
#   cmake --install build --prefix /usr/local
#   (cd build && cpack -G DEB)    # or tools/package.sh

include(GNUInstallDirs)

find_program(VANTLE_GZIP NAMES gzip REQUIRED)

# Debian ships man pages compressed and man reads them so everywhere, so the
# page is installed gzipped by every install, not only the package's. -n
# leaves the time stamp out, so the same page gives the same bytes.
set(vantle_man_gz ${CMAKE_BINARY_DIR}/vantle.1.gz)
add_custom_command(
  OUTPUT ${vantle_man_gz}
  COMMAND ${VANTLE_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/docs/vantle.1 > ${vantle_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/vantle.1
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_target(vantle_man ALL DEPENDS ${vantle_man_gz})

install(TARGETS vantle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vantle)
install(FILES ${vantle_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT vantle)
install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vantle COMPONENT vantle)

set(CPACK_PACKAGE_NAME vantle)
set(CPACK_PACKAGE_VENDOR "The Vantle developers")
set(CPACK_PACKAGE_CONTACT "The Vantle developers <dev@vantle.dev>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.vantle.dev/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-mode web browser driving a headless Firefox")
set(CPACK_PACKAGE_DESCRIPTION
  "Vantle starts a headless Firefox, lets it lay out and run every page, and\n"
  "draws what Firefox renders in the terminal: the page's text in its own\n"
  "colours over a background of coloured half-block pixels. Keys, clicks,\n"
  "scrolling and typing go back into the page.\n"
  "\n"
  "With --http-server-mode it serves pages over HTTP as plain text or\n"
  "simple HTML instead.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# One component, packaged as one .deb named vantle_<version>_<arch>.deb.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};vantle;vantle;/")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries are found by dpkg-shlibdeps from the program itself;
# what it runs is named here: Firefox, ps (procps) and which (debianutils).
# debianutils is Essential, which Debian lets a package name only with a
# version; 5 is the one that offers which as an alternative.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "firefox-esr | firefox, procps, debianutils (>= 5)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The program is left unstripped: the stack in its "shutting down" record
# names functions from the symbol table, and a Release build has no other
# debug information to split off.

include(CPack)
