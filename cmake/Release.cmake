# What makes a release of the tool: on Windows its resources and a stripped
# executable; everywhere the install rules and the packages CPack makes
# from them.
#
#   tavrin-<version>-win32.zip         tavrin-<version>-win32/: the 32-bit
#                                      tavrin.exe and tavrin-capture.exe,
#                                      README.txt, LICENSE.txt
#   tavrin-<version>-win64.zip         tavrin-<version>-win64/: the same with
#                                      the 64-bit programs, and the 32-bit
#                                      builds beside them as tavrin32.exe
#                                      and tavrin-capture32.exe
#   tavrin-<version>-linux-<cpu>.deb   tavrin, tavrin-store, tavrin-capture, their manual
#                                      pages, README.md, and Debian's
#                                      copyright and changelog files
#   tavrin-<version>-linux-<cpu>.tar.gz  tavrin-<version>/: the programs and
#                                      manual pages under bin/ and share/,
#                                      with README.md, LICENSE, CHANGELOG.md
include(GNUInstallDirs)

set(TAVRIN_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)

# Writes TEXT to FILE when it differs from what FILE holds, so that what
# depends on FILE is not made again for nothing.
function(tavrin_write_if_changed file text)
  file(WRITE ${file}.new "${text}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()

# The text files of a Windows package, with CR LF line ends: README.txt
# from its source cmake/windows/README.txt.in, with the capture command's
# section (README-capture.txt), and LICENSE.txt the license.
function(tavrin_windows_text_files)
  set(source_dir ${CMAKE_SOURCE_DIR}/cmake/windows)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${source_dir}/README.txt.in ${source_dir}/README-capture.txt ${source_dir}/WindowsRelease.cmake
    ${CMAKE_SOURCE_DIR}/LICENSE)
  include(${source_dir}/WindowsRelease.cmake)
  file(READ ${source_dir}/README-capture.txt TAVRIN_README_CAPTURE)
  string(PREPEND TAVRIN_README_CAPTURE "\n\n")
  file(READ ${source_dir}/README.txt.in readme)
  string(CONFIGURE "${readme}" readme @ONLY)
  string(REPLACE "\n" "\r\n" readme "${readme}")
  tavrin_write_if_changed(${TAVRIN_PACKAGE_DIR}/README.txt "${readme}")
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
  string(REPLACE "\n" "\r\n" license "${license}")
  tavrin_write_if_changed(${TAVRIN_PACKAGE_DIR}/LICENSE.txt "${license}")
endfunction()

# Debian's copyright file in its machine-readable form, from LICENSE: its
# copyright line, and its permission text as the license's paragraphs.
function(tavrin_debian_copyright output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
  file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE lines)
  set(holder "")
  set(body "")
  set(in_body OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
      set(holder "${CMAKE_MATCH_1}")
      set(in_body ON)
    elseif(in_body AND "${body}" STREQUAL "" AND "${line}" STREQUAL "")
      # The blank line between the copyright line and the text.
    elseif(in_body)
      if("${line}" STREQUAL "")
        string(APPEND body " .\n")
      else()
        string(APPEND body " ${line}\n")
      endif()
    endif()
  endforeach()
  if(NOT holder OR NOT body)
    message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the license text")
  endif()
  # Debian calls this license Expat: "MIT" names several.
  string(CONCAT copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: tavrin\n"
    "Upstream-Contact: Tavrin developers <${TAVRIN_CONTACT}>\n"
    "\n"
    "Files: *\n"
    "Copyright: ${holder}\n"
    "License: Expat\n"
    "\n"
    "License: Expat\n"
    "${body}")
  tavrin_write_if_changed(${output} "${copyright}")
endfunction()

if(WIN32)
  # The version resource and the application manifest; see the files.
  enable_language(RC)
  configure_file(${CMAKE_SOURCE_DIR}/Tavrin/Tavrin.rc.in ${CMAKE_BINARY_DIR}/Tavrin.rc @ONLY)
  target_sources(tavrin PRIVATE ${CMAKE_BINARY_DIR}/Tavrin.rc)
  set_property(SOURCE ${CMAKE_BINARY_DIR}/Tavrin.rc TARGET_DIRECTORY tavrin APPEND PROPERTY
    OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/Tavrin/tavrin.manifest)
  # windres looks for the manifest on the include path.
  target_include_directories(tavrin PRIVATE ${CMAKE_SOURCE_DIR}/Tavrin)
  # A release executable carries no symbols or debug sections.
  target_link_options(tavrin PRIVATE $<$<CONFIG:Release>:-s>)

  install(TARGETS tavrin tavrin-capture RUNTIME DESTINATION .)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(TAVRIN_PACKAGE_BITS 64)
    set(TAVRIN_WIN32_TOOL "" CACHE FILEPATH
        "tavrin.exe of a 32-bit build, which the 64-bit package ships beside its own as tavrin32.exe")
    if(TAVRIN_WIN32_TOOL)
      install(PROGRAMS ${TAVRIN_WIN32_TOOL} DESTINATION . RENAME tavrin32.exe)
      # The capture command's 32-bit twin, from the same build.
      get_filename_component(win32_build ${TAVRIN_WIN32_TOOL} DIRECTORY)
      install(PROGRAMS ${win32_build}/TavrinCapture/tavrin-capture.exe DESTINATION . RENAME tavrin-capture32.exe)
    endif()
  else()
    set(TAVRIN_PACKAGE_BITS 32)
  endif()
  tavrin_windows_text_files()
  install(FILES ${TAVRIN_PACKAGE_DIR}/README.txt ${TAVRIN_PACKAGE_DIR}/LICENSE.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tavrin-${PROJECT_VERSION}-win${TAVRIN_PACKAGE_BITS})
else()
  # Three install components: the tool (programs, manual pages, README),
  # the license and changelog as they are, and in their place what Debian
  # asks of a .deb. An install, and the tarball, have the first two;
  # the .deb the first and the last.
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tavrin)
  install(TARGETS tavrin tavrin-store tavrin-capture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${doc_dir} COMPONENT tool)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION ${doc_dir}
          COMPONENT docs)

  # The Debian revision is the top entry of the package's changelog, which
  # has to be of this version.
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in top LIMIT_COUNT 1)
  if(NOT top MATCHES "^tavrin \\(${PROJECT_VERSION}-([0-9]+)\\) ")
    message(FATAL_ERROR "cmake/debian/changelog.in: its top entry is not of version ${PROJECT_VERSION}: ${top}")
  endif()
  set(TAVRIN_DEBIAN_REVISION ${CMAKE_MATCH_1})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${TAVRIN_PACKAGE_DIR}/changelog.Debian @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/CHANGELOG.md ${TAVRIN_PACKAGE_DIR}/changelog COPYONLY)
  tavrin_debian_copyright(${TAVRIN_PACKAGE_DIR}/copyright)

  # Manual pages and changelogs compressed as Debian asks: at most, and
  # without a name or time in the header, so the same sources give the
  # same bytes.
  find_program(TAVRIN_GZIP gzip REQUIRED)
  set(compressed)
  foreach(source IN ITEMS ${CMAKE_SOURCE_DIR}/doc/tavrin.1 ${CMAKE_SOURCE_DIR}/doc/tavrin-store.1
                          ${CMAKE_SOURCE_DIR}/doc/tavrin-capture.1
                          ${TAVRIN_PACKAGE_DIR}/changelog.Debian ${TAVRIN_PACKAGE_DIR}/changelog)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${TAVRIN_PACKAGE_DIR}/${name}.gz
      COMMAND ${TAVRIN_GZIP} -9 -n -c ${source} > ${TAVRIN_PACKAGE_DIR}/${name}.gz
      DEPENDS ${source} VERBATIM)
    list(APPEND compressed ${TAVRIN_PACKAGE_DIR}/${name}.gz)
  endforeach()
  add_custom_target(tavrin_package_files ALL DEPENDS ${compressed})
  install(FILES ${TAVRIN_PACKAGE_DIR}/tavrin.1.gz ${TAVRIN_PACKAGE_DIR}/tavrin-store.1.gz
                ${TAVRIN_PACKAGE_DIR}/tavrin-capture.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  install(FILES ${TAVRIN_PACKAGE_DIR}/copyright ${TAVRIN_PACKAGE_DIR}/changelog.Debian.gz
                ${TAVRIN_PACKAGE_DIR}/changelog.gz
          DESTINATION ${doc_dir} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME tavrin
          COMPONENT debian EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_PACKAGE_FILE_NAME tavrin-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  # Each generator makes one package of the components that
  # PackageContents.cmake picks for it.
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/PackageContents.cmake)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

  set(CPACK_DEBIAN_PACKAGE_NAME tavrin)
  set(CPACK_DEBIAN_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}.deb)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAVRIN_DEBIAN_REVISION})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tavrin developers <${TAVRIN_CONTACT}>")
  # The libraries' versions from what the binaries link; SQLite's from what
  # the store's SQL needs, which is more than its functions: upsert
  # (INSERT ... ON CONFLICT) came with 3.24.0.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-0 (>= 3.24.0)")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tavrin loads each .ocx or .dll file it is given and calls its\n"
    "DllRegisterServer entry point, or with -u finds the registered server\n"
    "of the object and calls its DllUnregisterServer; -f reports an object's\n"
    "registered server and CLSID, -l lists the registered ProgIDs.\n"
    ".\n"
    "On Linux a server module is a shared object exporting those entry\n"
    "points, and the registry is a store in an SQLite database, which\n"
    "tavrin-store brings registry editor files into and writes them from.")
endif()

set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VENDOR "Tavrin developers")
set(CPACK_PACKAGE_CONTACT ${TAVRIN_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "register and unregister COM in-process servers")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
