# libcurl for the DNS-over-HTTPS client (multi interface, HTTP/2 through nghttp2).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.85)
target_link_libraries(nimbrel_core PUBLIC PkgConfig::CURL)
