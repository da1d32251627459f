# Real AAC-ELD audio through the receiver's decoding paths. Debian's ffmpeg has no ELD
# encoder, so the fixture fetches Debian 12's non-free FDK AAC packages into the build tree at
# test time and builds tests/eld/fdk_eld_encode.cpp against them. FDK is a test tool here:
# nothing of it is linked into the program or the library. Without the packages the fixture
# fails with its reason, and the tests that need it do not pass.
set(ELD_WORK_DIR ${CMAKE_CURRENT_BINARY_DIR}/eld)
add_test(NAME eld_fdk_aac_encoder
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/eld/fetch_fdk_aac.py ${ELD_WORK_DIR} ${CMAKE_CXX_COMPILER}
          ${CMAKE_SOURCE_DIR}/tests/eld/fdk_eld_encode.cpp)
set_tests_properties(eld_fdk_aac_encoder PROPERTIES TIMEOUT 300 FIXTURES_SETUP fdk_eld_encoder)

add_executable(eld_decode_tests
  ${CMAKE_SOURCE_DIR}/tests/eld/eld_decode_test.cpp
  ${CMAKE_SOURCE_DIR}/ferrowind/tests/support/audio_packets.cpp
  ${CMAKE_SOURCE_DIR}/ferrowind/tests/support/loopback.cpp
  ${CMAKE_SOURCE_DIR}/ferrowind/tests/support/media_tools.cpp
  ${CMAKE_SOURCE_DIR}/ferrowind/tests/support/python_peer.cpp
  ${CMAKE_SOURCE_DIR}/ferrowind/tests/support/recording_sinks.cpp)
target_include_directories(eld_decode_tests PRIVATE ${CMAKE_SOURCE_DIR}/ferrowind/tests)
target_link_libraries(eld_decode_tests PRIVATE ferrowind GTest::gtest GTest::gtest_main PkgConfig::OPENSSL PkgConfig::FMT
  PkgConfig::AVCODEC)
target_compile_definitions(eld_decode_tests PRIVATE
  FERROWIND_TEST_DIR="${CMAKE_SOURCE_DIR}/ferrowind/tests"
  FDK_ELD_ENCODER="${ELD_WORK_DIR}/fdk_eld_encode")
gtest_discover_tests(eld_decode_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED fdk_eld_encoder)
