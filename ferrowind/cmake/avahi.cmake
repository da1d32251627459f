# The system mDNS responder and browser (net/mdns_avahi).
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
target_link_libraries(ferrowind PRIVATE PkgConfig::AVAHI)
