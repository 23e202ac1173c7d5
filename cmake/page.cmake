# The page's web root: the document, stylesheet, bundles (esbuild), fonts (@fontsource) and
# icons, laid out as the program serves them, in ${CMAKE_BINARY_DIR}/page. Rebuilt when
# anything under page/ or the npm lock file changes. Targets that compile the web root in
# depend on the target `page` and on ${CMAKE_BINARY_DIR}/page.stamp.
find_program(NODE_EXECUTABLE node REQUIRED)

set(NIMBREL_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
set(NIMBREL_PAGE_STAMP ${CMAKE_BINARY_DIR}/page.stamp)
file(GLOB_RECURSE NIMBREL_PAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/page/*)

add_custom_command(
  OUTPUT ${NIMBREL_PAGE_STAMP}
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/page/build.mjs --out ${NIMBREL_PAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${NIMBREL_PAGE_STAMP}
  DEPENDS ${NIMBREL_PAGE_SOURCES} ${CMAKE_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Building the page into ${NIMBREL_PAGE_DIR}"
  VERBATIM)
add_custom_target(page ALL DEPENDS ${NIMBREL_PAGE_STAMP})
