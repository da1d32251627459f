# Every Debian library the build uses is found here once; targets link the imported targets
# by these names.
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl>=3.0)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)

if(FERROWIND_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

if(FERROWIND_BUILD_APP)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  find_package(nlohmann_json 3 REQUIRED)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  if(FERROWIND_BUILD_TESTS)
    pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  endif()
endif()

if(FERROWIND_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # The decoders' and the resampler's peers.
  pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample)
  pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
endif()
