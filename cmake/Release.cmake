# What makes a release of the tool: on Windows its resources and a stripped
# executable; everywhere the install rules and the packages CPack makes
# from them.
#
#   tavrin-<version>-win32.zip         the 32-bit tavrin.exe
#   tavrin-<version>-win64.zip         the 64-bit tavrin.exe, and the 32-bit
#                                      build beside it as tavrin32.exe
#   tavrin-<version>-linux-<cpu>.deb   tavrin, tavrin-store and their manual
#   tavrin-<version>-linux-<cpu>.tar.gz  pages
#
# Each holds README.md, LICENSE and CHANGELOG.md too.
include(GNUInstallDirs)

set(TAVRIN_RELEASE_DOCS README.md LICENSE CHANGELOG.md)
list(TRANSFORM TAVRIN_RELEASE_DOCS PREPEND ${CMAKE_SOURCE_DIR}/)

if(WIN32)
  # The version resource and the application manifest; see the files.
  enable_language(RC)
  configure_file(${CMAKE_SOURCE_DIR}/Tavrin/Tavrin.rc.in ${CMAKE_BINARY_DIR}/Tavrin.rc @ONLY)
  target_sources(tavrin PRIVATE ${CMAKE_BINARY_DIR}/Tavrin.rc)
  set_property(SOURCE ${CMAKE_BINARY_DIR}/Tavrin.rc APPEND PROPERTY
    OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/Tavrin/tavrin.manifest)
  # windres looks for the manifest on the include path.
  target_include_directories(tavrin PRIVATE ${CMAKE_SOURCE_DIR}/Tavrin)
  # A release executable carries no symbols or debug sections.
  target_link_options(tavrin PRIVATE $<$<CONFIG:Release>:-s>)

  install(TARGETS tavrin RUNTIME DESTINATION .)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TAVRIN_PACKAGE_BITS 64)
    set(TAVRIN_WIN32_TOOL "" CACHE FILEPATH
        "tavrin.exe of a 32-bit build, which the 64-bit package ships beside its own as tavrin32.exe")
    if(TAVRIN_WIN32_TOOL)
      install(PROGRAMS ${TAVRIN_WIN32_TOOL} DESTINATION . RENAME tavrin32.exe)
    endif()
  else()
    set(TAVRIN_PACKAGE_BITS 32)
  endif()
  install(FILES ${TAVRIN_RELEASE_DOCS} DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tavrin-${PROJECT_VERSION}-win${TAVRIN_PACKAGE_BITS})
else()
  install(TARGETS tavrin tavrin-store RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/doc/tavrin.1 ${CMAKE_SOURCE_DIR}/doc/tavrin-store.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${TAVRIN_RELEASE_DOCS} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavrin)

  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_PACKAGE_FILE_NAME tavrin-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libsqlite3-0")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tavrin developers <${TAVRIN_CONTACT}>")
endif()

set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VENDOR "Tavrin developers")
set(CPACK_PACKAGE_CONTACT ${TAVRIN_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Registers and unregisters COM in-process servers")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
