# Install rules: the program, its manual page, its documentation and the
# configuration and service units. Tests, fuzz harnesses and benchmarks have
# no install rules and stay in the build folder.
include(GNUInstallDirs)

# The Debian package (debian/rules) puts the units where systemd finds them
# and the settings in /etc/extraer/.env, the service's working directory; a
# plain install gives them as examples in the documentation folder.
option(EXTRAER_DEB_LAYOUT "Install the service units and /etc/extraer/.env as the Debian package has them" OFF)

# The version is written by hand in the manual page and the changelog: stop
# at configure time when one of them is behind project().
foreach(versioned docs/extraer.1 debian/changelog)
  file(STRINGS ${PROJECT_SOURCE_DIR}/${versioned} firstLines LIMIT_COUNT 40)
  string(FIND "${firstLines}" "${PROJECT_VERSION}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${versioned} does not name version ${PROJECT_VERSION}")
  endif()
endforeach()

install(TARGETS extraer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/extraer.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# README.md links to docs/envfile.md and docs/trust.md: they keep that
# place beside it, so the links resolve in the installed copy too.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/envfile.md docs/trust.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The default instance, and the templates for more (extraer@NAME.*).
set(units systemd/extraer.service systemd/extraer.timer systemd/extraer.path
          systemd/extraer-queue.service systemd/extraer@.service systemd/extraer@.timer
          systemd/extraer@.path systemd/extraer-queue@.service)
if(EXTRAER_DEB_LAYOUT)
  # Debian 12's systemd and debhelper look for package units here. The
  # copyright file (debian/copyright) holds the licence.
  install(FILES ${units} DESTINATION /lib/systemd/system)
  install(FILES examples/env.example DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/extraer
          RENAME .env)
else()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES examples/env.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  install(FILES ${units} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd)
endif()
