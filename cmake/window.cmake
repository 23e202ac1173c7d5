# The asset table (a build-time Brotli packer and its generated tables) and the desktop window
# (GTK 3 + WebKitGTK 4.1). Named so that it is included after page.cmake, whose `page` target
# and stamp the page's table depends on.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(nimbrel_core PUBLIC PkgConfig::BROTLIDEC)

add_executable(nimbrel_pack_assets src/tools/pack_assets.cpp)
target_link_libraries(nimbrel_pack_assets PRIVATE PkgConfig::BROTLIENC)

# nimbrel_asset_table(TARGET FUNCTION ROOT [DEPENDS file...] PATHS path...)
# A static library defining `const nimbrel::AssetTable& FUNCTION()` over the files ROOT/path.
function(nimbrel_asset_table target function root)
  cmake_parse_arguments(PARSE_ARGV 3 table "" "" "DEPENDS;PATHS")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND nimbrel_pack_assets --root ${root} --output ${output} --depfile ${output}.d
            --function ${function} ${table_PATHS}
    DEPENDS nimbrel_pack_assets ${table_DEPENDS}
    DEPFILE ${output}.d
    COMMENT "Packing ${target} from ${root}"
    VERBATIM)
  add_library(${target} STATIC ${output})
  target_link_libraries(${target} PUBLIC nimbrel_core)
endfunction()

# The page's web root as the window serves it.
set(NIMBREL_PAGE_ASSET_PATHS
  /index.html
  /assets/css/style.css
  /assets/js/app.min.js
  /assets/js/main.js
  /bundle.min.js
  /assets/js/dns-worker.js
  /assets/settings.json
  /assets/fonts/pt-sans-narrow-v19-latin-regular.woff2
  /fonts/pt-sans-narrow-v19-latin-regular.woff2
  /assets/fonts/pt-sans-narrow-v19-latin-700.woff2
  /fonts/pt-sans-narrow-v19-latin-700.woff2
  /assets/fonts/raleway-v37-latin-regular.woff2
  /fonts/raleway-v37-latin-regular.woff2
  /assets/images/app-icon.svg
  /assets/images/icons/favicon.svg
  /assets/images/icons/favicon.ico
  /assets/images/icons/favicon-96x96.png
  /assets/images/icons/apple-touch-icon.png
  /assets/images/icons/web-app-manifest-192x192.png
  /assets/images/icons/web-app-manifest-512x512.png
  /assets/images/icons/site.webmanifest
  /assets/images/.gitkeep
  /assets/fonts/.gitkeep
  /fonts/.gitkeep)

if(NOT NIMBREL_WITH_GUI)
  return()
endif()

pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

set(page_stamp)
if(TARGET page)
  set(page_stamp ${CMAKE_BINARY_DIR}/page.stamp)
endif()
nimbrel_asset_table(nimbrel_page_assets page_assets ${CMAKE_BINARY_DIR}/page
  DEPENDS ${page_stamp}
  PATHS ${NIMBREL_PAGE_ASSET_PATHS})
if(TARGET page)
  add_dependencies(nimbrel_page_assets page)
endif()

# The program's icon for the window, when the icons have been drawn.
set(program_icon_paths)
foreach(icon 32x32.png 128x128.png 128x128@2x.png)
  if(EXISTS ${CMAKE_SOURCE_DIR}/icons/${icon})
    list(APPEND program_icon_paths /${icon})
  endif()
endforeach()

file(GLOB GTK_SOURCES CONFIGURE_DEPENDS src/app/gtk/*.cpp)
add_library(nimbrel_gtk STATIC ${GTK_SOURCES})
target_link_libraries(nimbrel_gtk PUBLIC nimbrel_core nimbrel_page_assets PkgConfig::WEBKITGTK)
if(program_icon_paths)
  nimbrel_asset_table(nimbrel_program_icons program_icons ${CMAKE_SOURCE_DIR}/icons PATHS ${program_icon_paths})
  target_link_libraries(nimbrel_gtk PUBLIC nimbrel_program_icons)
  target_compile_definitions(nimbrel_gtk PRIVATE NIMBREL_HAS_ICONS)
endif()

target_link_libraries(nimbrel PRIVATE nimbrel_gtk)
target_compile_definitions(nimbrel PRIVATE NIMBREL_HAS_GUI)
