# What the Windows installers and the winget manifests share: the product
# version and the codes that stay the same from one version to the next.
# Included by Installer.cmake
# and Winget.cmake, which scripts/package runs in script mode. Run itself,
#
#   cmake -DBUILD_NUMBER=N [-DRELEASE_URL=URL] -P cmake/windows/WindowsRelease.cmake
#
# it prints the product version of build N, and nothing else, on standard
# output, or fails with a message when N or URL cannot be taken.
include(${CMAKE_CURRENT_LIST_DIR}/../Version.cmake)

# tavrin_product_version(OUT BUILD): the installers' product version,
# the tool's major and minor version and the build number: 1.2.N.
function(tavrin_product_version out build)
  if(NOT build MATCHES "^(0|[1-9][0-9]*)$" OR build GREATER 65535)
    message(FATAL_ERROR "build number ${build}: a whole number from 0 to 65535 is needed")
  endif()
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" major_minor "${TAVRIN_VERSION}")
  set(${out} "${major_minor}.${build}" PARENT_SCOPE)
endfunction()

# The upgrade code of each bitness's product, the same in every version, so
# that Windows Installer knows a newer package as an upgrade of the product
# installed. The two are different products: on a 64-bit Windows both may
# be installed, each in its own Program Files.
set(TAVRIN_UPGRADE_CODE_32 aa8e87c1-138c-4285-8500-975c5faddb85)
set(TAVRIN_UPGRADE_CODE_64 58fd5dbe-f8d0-4d0b-82c7-fb36ea5a2887)

# tavrin_package_code(OUT BITS NAME): a code made from the upgrade code and
# NAME, so that the same NAME always gives the same code. The components'
# codes are made from their names; the product code from the product
# version, so that each version has its own, as a major upgrade needs.
function(tavrin_package_code out bits name)
  string(UUID code NAMESPACE ${TAVRIN_UPGRADE_CODE_${bits}} NAME "${name}" TYPE SHA1 UPPER)
  set(${out} ${code} PARENT_SCOPE)
endfunction()

# tavrin_check_release_url(URL): fails unless URL is what winget takes as
# the start of an installer's address.
function(tavrin_check_release_url url)
  if(NOT url MATCHES "^[Hh][Tt][Tt][Pp][Ss]?://[^ \t\r\n]+$")
    message(FATAL_ERROR "release address ${url}: an http:// or https:// address without spaces is needed")
  endif()
endfunction()

# tavrin_require_defines(VARIABLE...): fails, naming the script that runs,
# unless each VARIABLE was given with -D.
function(tavrin_require_defines)
  get_filename_component(script "${CMAKE_SCRIPT_MODE_FILE}" NAME)
  foreach(variable IN LISTS ARGN)
    if(NOT DEFINED ${variable})
      message(FATAL_ERROR "${script}: -D${variable}=... is needed")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tavrin_require_defines(BUILD_NUMBER)
  tavrin_product_version(product_version "${BUILD_NUMBER}")
  if(RELEASE_URL)
    tavrin_check_release_url("${RELEASE_URL}")
  endif()
  # message() writes to standard error; echo gives the script a clean line.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${product_version})
endif()
