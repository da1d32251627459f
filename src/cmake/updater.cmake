# The updater fetches its manifest and packages over HTTPS with libcurl.
target_link_libraries(orbelune_updater PRIVATE PkgConfig::CURL)
