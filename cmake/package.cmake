# The Debian package, built by `cpack` (or `cmake --build --preset package
# --target package`) from the install rules. Configure with
# EXTRAER_DEB_LAYOUT=ON for a package that lintian accepts (the "package"
# preset does).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME extraer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the extraer developers")
set(CPACK_PACKAGE_CONTACT "the extraer developers <extraer@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps sees the libraries extraer links; libcrypto is opened at
# the first encrypted archive, out of its sight, so its package is named
# here. CPack adds what dpkg-shlibdeps finds after it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch RAR and ZIP extractor driven by a .env file")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "extraer extracts every RAR and ZIP archive found directly in one folder into
an output folder, one archive after another, and logs one timestamped line
per archive on standard error. It takes no arguments: the two folders come
from the environment or from a .env file in the working directory, which
makes it easy to run from a systemd timer or path unit (examples included).
.
It reads RAR 1.5-4.x archives (LZ and PPMd compression with their filters)
and RAR 5.0 archives, and ZIP archives with stored and DEFLATE entries,
including zip64 and data descriptors. Entry names are cleaned and must stay
inside the output folder; only regular files and directories are created.
Its readers are its own; DEFLATE decoding uses ISA-L and zlib.")

include(CPack)
