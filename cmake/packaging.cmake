# Packages made by CPack from an installed tree: a Debian package on Linux
# (`cpack -G DEB`: mox_VERSION_ARCH.deb) and a zip from the Windows build
# (`cpack -G ZIP`). scripts/package runs either.
set(CPACK_PACKAGE_NAME mox)
# No public address for the maintainers is named yet: .example is the domain
# set aside for such placeholders. Set this when building a package to hand out.
set(MOX_PACKAGE_MAINTAINER "mox developers <dev@mox.example>" CACHE STRING
    "Maintainer of the Debian package: name <address>")
set(CPACK_PACKAGE_VENDOR "mox developers")
set(CPACK_PACKAGE_CONTACT ${MOX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "messages between coding agents on one machine")
set(CPACK_PACKAGE_DESCRIPTION [=[
mox lets AI coding agents that run side by side on one machine find each
other and pass short text messages. Each agent has a perch: a directory with
its record and a SQLite message spool. Agents that listen on TCP get their
messages pushed, the others find them in their spool. mox also serves these
tools to an agent host over the Model Context Protocol.]=])
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME mox-${PROJECT_VERSION}-windows-x86_64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends from the libraries the binary links, and none when it links them
  # statically.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Debian's own conventions for the staged tree (compressed manual page,
  # copyright file, zsh's vendor directory).
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_layout.cmake)
  set(CPACK_MOX_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/dist/debian)
  set(CPACK_MOX_STATIC ${MOX_LINK_STATIC})
endif()

include(CPack)
