# The updater fetches its manifest and packages over HTTPS with libcurl.
pkg_check_modules(ORBELUNE_CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(orbelune_core PRIVATE PkgConfig::ORBELUNE_CURL)
