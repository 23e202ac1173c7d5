# Installation and the Debian package. `cmake --install` lays out the program, its desktop entry,
# its AppStream description and its icons under the usual XDG paths; CPack turns the same layout
# into build/nimbrel_<version>_<arch>.deb (`make package`), whose Depends dpkg-shlibdeps derives
# from the libraries the program links.
include(GNUInstallDirs)

# The desktop entry, the AppStream id and the icon all carry the application identifier, so that
# desktops tie the window, the menu entry and the software centre's listing together.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/app/app_info.hpp identifier_line REGEX "identifier = \"")
string(REGEX REPLACE ".*identifier = \"([^\"]+)\".*" "\\1" NIMBREL_APP_ID "${identifier_line}")
set(packaging_dir ${CMAKE_SOURCE_DIR}/packaging)
if(NOT EXISTS ${packaging_dir}/${NIMBREL_APP_ID}.desktop)
  message(FATAL_ERROR "packaging/${NIMBREL_APP_ID}.desktop is missing: the desktop entry is named by the application identifier")
endif()

set(NIMBREL_PACKAGE_MAINTAINER "Nimbrel Team <team@nimbrel.app>" CACHE STRING "Maintainer field of the Debian package")

# TEMPLATE with this file's variables filled in, compressed as Debian wants it: gzip -9, without
# the name and time stamp that would make each build's bytes differ.
function(nimbrel_gzipped_file template output)
  configure_file(${template} ${output} @ONLY)
  execute_process(COMMAND gzip -9n INPUT_FILE ${output} OUTPUT_FILE ${output}.gz COMMAND_ERROR_IS_FATAL ANY)
endfunction()
string(TIMESTAMP NIMBREL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
nimbrel_gzipped_file(${packaging_dir}/nimbrel.1 ${CMAKE_BINARY_DIR}/packaging/nimbrel.1)
nimbrel_gzipped_file(${packaging_dir}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog)

install(TARGETS nimbrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/nimbrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_dir}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(NIMBREL_WITH_GUI)
  install(FILES ${packaging_dir}/${NIMBREL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${packaging_dir}/${NIMBREL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  set(hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  # The rendered icons (icons/make-icons.sh), each in the theme folder of its pixel size.
  foreach(icon "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
    string(REPLACE "=" ";" icon "${icon}")
    list(GET icon 0 file)
    list(GET icon 1 size)
    install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${hicolor}/${size}/apps RENAME ${NIMBREL_APP_ID}.png)
  endforeach()
  install(FILES ${CMAKE_SOURCE_DIR}/icons/logo.svg DESTINATION ${hicolor}/scalable/apps RENAME ${NIMBREL_APP_ID}.svg)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbrel)
set(CPACK_PACKAGE_VENDOR "Nimbrel Team")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find the fastest DNS server for your network")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Nimbrel measures how quickly DNS resolvers answer and ranks them: plain DNS\n"
  "over UDP or TCP, DNS over TLS, DNS over HTTPS, or the time of a TCP connect,\n"
  "against a catalogue of public resolvers, your own, and the ones your system\n"
  "uses. Results appear as cards sorted fastest first, with per-query graphs.\n"
  "\n"
  "Besides the window, nimbrel --invoke and nimbrel --stdio run the same\n"
  "measurements from scripts.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NIMBREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://nimbrel.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
