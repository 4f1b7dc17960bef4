# Read by CPack once for each package it makes. The .deb is made of the
# install components below: the copyright and changelog files Debian asks
# for in place of the license file. The tarball holds what an install
# does, in one folder of the version's name.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL tool debian)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX /tavrin-${CPACK_PACKAGE_VERSION})
endif()
