# The updater probe: the updater and the relaunch as the program runs them, copied and run by
# the updater's tests against a loopback HTTPS server.
if(FERROWIND_BUILD_APP AND TARGET app_tests)
  add_executable(updater_probe ${CMAKE_CURRENT_SOURCE_DIR}/updater/updater_probe.cpp)
  target_link_libraries(updater_probe PRIVATE orbelune_core project_options)
  add_dependencies(app_tests updater_probe)
  target_compile_definitions(app_tests PRIVATE UPDATER_PROBE="$<TARGET_FILE:updater_probe>"
                             UPDATER_HTTPS_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/updater/https_server.py")
endif()
