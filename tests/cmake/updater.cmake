# The updater against outside peers (openssl, minisign, Python's HTTPS server): the updater
# probe, the updater and the relaunch as the program runs them, copied and run by each case.
# Each case makes its certificates and keys and runs the probe a few times, which takes a while
# on a loaded machine.
if(FERROWIND_BUILD_APP AND FERROWIND_BUILD_TESTS)
  add_executable(updater_probe ${CMAKE_CURRENT_SOURCE_DIR}/updater/updater_probe.cpp)
  target_link_libraries(updater_probe PRIVATE orbelune_core project_options)
  add_executable(updater_peer_tests ${CMAKE_CURRENT_SOURCE_DIR}/updater/updater_peers_test.cpp)
  target_link_libraries(updater_peer_tests PRIVATE orbelune_core GTest::gtest GTest::gtest_main project_options)
  add_dependencies(updater_peer_tests updater_probe)
  target_compile_definitions(updater_peer_tests PRIVATE UPDATER_PROBE="$<TARGET_FILE:updater_probe>"
                             UPDATER_HTTPS_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/updater/https_server.py")
  gtest_discover_tests(updater_peer_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 400)
endif()
