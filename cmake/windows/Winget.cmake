# Writes the winget manifest set of the zips (the version, installer and
# default-locale manifests), each zip a portable package with the command
# alias tavrin (and tavrin-capture where the zips hold it):
#
#   cmake -DBUILD_NUMBER=N -DRELEASE_URL=https://... -DPACKAGES=DIR
#         -DOUTPUT=DIR -P cmake/windows/Winget.cmake
#
# The zips are read from PACKAGES, for their checksums; each installer's
# address is RELEASE_URL followed by the zip's name. The package version is
# the installers' product version, 1.2.N.
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsRelease.cmake)

tavrin_require_defines(BUILD_NUMBER RELEASE_URL PACKAGES OUTPUT)
tavrin_check_release_url("${RELEASE_URL}")
if(NOT RELEASE_URL MATCHES "/$")
  string(APPEND RELEASE_URL "/")
endif()

set(WINGET_ID Tavrin.Tavrin)
set(WINGET_MANIFEST_VERSION 1.6.0)
tavrin_product_version(WINGET_VERSION ${BUILD_NUMBER})

# The commands each zip gives, as the alias and the program's name.
set(commands "tavrin=tavrin.exe" "tavrin-capture=tavrin-capture.exe")

set(WINGET_COMMANDS "")
foreach(command IN LISTS commands)
  string(REGEX REPLACE "=.*" "" alias "${command}")
  string(APPEND WINGET_COMMANDS "- ${alias}\n")
endforeach()
string(STRIP "${WINGET_COMMANDS}" WINGET_COMMANDS)

set(WINGET_INSTALLERS "")
foreach(bits_arch IN ITEMS 32=x86 64=x64)
  string(REGEX REPLACE "=.*" "" bits "${bits_arch}")
  string(REGEX REPLACE ".*=" "" arch "${bits_arch}")
  set(top tavrin-${TAVRIN_VERSION}-win${bits})
  set(zip ${PACKAGES}/${top}.zip)
  if(NOT EXISTS ${zip})
    message(FATAL_ERROR "Winget.cmake: no ${zip}")
  endif()
  file(SHA256 ${zip} sha256)
  string(TOUPPER ${sha256} sha256)
  string(APPEND WINGET_INSTALLERS
    "- Architecture: ${arch}\n"
    "  InstallerUrl: ${RELEASE_URL}${top}.zip\n"
    "  InstallerSha256: ${sha256}\n"
    "  NestedInstallerFiles:\n")
  foreach(command IN LISTS commands)
    string(REGEX REPLACE "=.*" "" alias "${command}")
    string(REGEX REPLACE ".*=" "" program "${command}")
    string(APPEND WINGET_INSTALLERS
      "  - RelativeFilePath: ${top}\\${program}\n"
      "    PortableCommandAlias: ${alias}\n")
  endforeach()
endforeach()
string(STRIP "${WINGET_INSTALLERS}" WINGET_INSTALLERS)

file(MAKE_DIRECTORY ${OUTPUT})
foreach(kind_name IN ITEMS version=${WINGET_ID} installer=${WINGET_ID}.installer
                           locale=${WINGET_ID}.locale.en-US)
  string(REGEX REPLACE "=.*" "" kind "${kind_name}")
  string(REGEX REPLACE ".*=" "" name "${kind_name}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/winget/${kind}.yaml.in ${OUTPUT}/${name}.yaml @ONLY NEWLINE_STYLE UNIX)
endforeach()
