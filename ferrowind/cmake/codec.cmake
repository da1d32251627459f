# Audio decoding (codec): FFmpeg's libavcodec decodes AAC; ALAC, the down-mix and the resampler
# are the receiver's own.
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(ferrowind PRIVATE PkgConfig::AVCODEC)
