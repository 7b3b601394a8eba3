# Install rules: the program, its manual page, its documentation and the
# example configuration and service units. Tests, fuzz harnesses and
# benchmarks have no install rules and stay in the build folder.
include(GNUInstallDirs)

# Debian wants compressed manual pages and changelogs and its own copyright
# file; a plain `cmake --install` gives the files as they are in the tree.
option(EXTRAER_DEB_LAYOUT "Install the manual page and changelog compressed, and the copyright file, as Debian wants them" OFF)

# The version is written by hand in the manual page and the changelog: stop
# at configure time when one of them is behind project().
foreach(versioned docs/extraer.1 packaging/deb/changelog)
  file(STRINGS ${PROJECT_SOURCE_DIR}/${versioned} firstLines LIMIT_COUNT 40)
  string(FIND "${firstLines}" "${PROJECT_VERSION}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${versioned} does not name version ${PROJECT_VERSION}")
  endif()
endforeach()

install(TARGETS extraer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES README.md docs/envfile.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/env.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES examples/systemd/extraer.service examples/systemd/extraer.timer
              examples/systemd/extraer.path
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd)

if(EXTRAER_DEB_LAYOUT)
  # -n keeps the name and time out of the gzip header, so the package is
  # the same from one build to the next.
  set(gzipped ${PROJECT_BINARY_DIR}/deb/extraer.1.gz ${PROJECT_BINARY_DIR}/deb/changelog.gz)
  add_custom_command(
    OUTPUT ${gzipped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deb
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/extraer.1 > ${PROJECT_BINARY_DIR}/deb/extraer.1.gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/deb/changelog > ${PROJECT_BINARY_DIR}/deb/changelog.gz
    DEPENDS docs/extraer.1 packaging/deb/changelog
    VERBATIM)
  add_custom_target(extraer_deb_docs ALL DEPENDS ${gzipped})
  install(FILES ${PROJECT_BINARY_DIR}/deb/extraer.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/deb/changelog.gz packaging/deb/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES docs/extraer.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
