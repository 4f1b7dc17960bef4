# Makes the Windows Installer package of one bitness from the files of that
# bitness's zip, with wixl:
#
#   cmake -DBITS=32|64 -DBUILD_NUMBER=N -DSOURCE=DIR -DOUTPUT=FILE.msi
#         -P cmake/windows/Installer.cmake
#
# DIR holds the zip's files (tavrin.exe, README.txt, LICENSE.txt, and in the
# 64-bit one tavrin32.exe). The product version is 1.2.N.
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/WindowsRelease.cmake)

tavrin_require_defines(BITS BUILD_NUMBER SOURCE OUTPUT)
if(BITS STREQUAL 64)
  set(arch x64)
elseif(BITS STREQUAL 32)
  set(arch x86)
else()
  message(FATAL_ERROR "Installer.cmake: BITS is 32 or 64, not ${BITS}")
endif()
find_program(WIXL wixl REQUIRED)
get_filename_component(OUTPUT ${OUTPUT} ABSOLUTE)

tavrin_product_version(version ${BUILD_NUMBER})
string(TOUPPER ${TAVRIN_UPGRADE_CODE_${BITS}} upgrade_code)
tavrin_package_code(product_code ${BITS} "product ${version}")
tavrin_package_code(tool_guid ${BITS} "component Tool")
tavrin_package_code(text_guid ${BITS} "component Text")
tavrin_package_code(capture_guid ${BITS} "component Capture")

execute_process(
  COMMAND ${WIXL} -a ${arch} -o ${OUTPUT}
    -D Bits=${BITS} -D Version=${version}
    -D ProductCode=${product_code} -D UpgradeCode=${upgrade_code}
    -D ToolGuid=${tool_guid} -D TextGuid=${text_guid} -D CaptureGuid=${capture_guid}
    ${CMAKE_CURRENT_LIST_DIR}/tavrin.wxs
  # wixl looks for the files to pack relative to where it runs, and takes
  # no absolute path.
  WORKING_DIRECTORY ${SOURCE}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wixl failed (${status}) making ${OUTPUT}")
endif()
