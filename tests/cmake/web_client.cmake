# The web client's unit tests (Vitest in Node), with a media batch written by the native
# drain_media_batch for its parser to read.
if(NOT FERROWIND_BUILD_APP OR NOT TARGET app_tests)
  return()
endif()
find_program(ORBELUNE_WEB_NPM npm)
if(NOT ORBELUNE_WEB_NPM)
  return()
endif()
# The linter over the client's sources and tests: faults such as a promise whose failure is lost.
add_test(NAME web_client_lint
  COMMAND ${CMAKE_COMMAND} -DNPM=${ORBELUNE_WEB_NPM} -DPROJECT_DIR=${CMAKE_SOURCE_DIR}/web -DRUN_SCRIPT=lint
          -P ${CMAKE_SOURCE_DIR}/tools/npm_project.cmake)
set_tests_properties(web_client_lint PROPERTIES TIMEOUT 300)
set(web_fixture ${CMAKE_CURRENT_BINARY_DIR}/web-batch-fixture)
add_test(NAME web_client_batch_fixture
  COMMAND app_tests --gtest_filter=DrainMediaBatch.WritesTheWebClientFixture)
set_tests_properties(web_client_batch_fixture PROPERTIES
  ENVIRONMENT "ORBELUNE_BATCH_FIXTURE=${web_fixture}" FIXTURES_SETUP web_batch_fixture TIMEOUT 60)
add_test(NAME web_client_unit
  COMMAND ${CMAKE_COMMAND} -DNPM=${ORBELUNE_WEB_NPM} -DPROJECT_DIR=${CMAKE_SOURCE_DIR}/web -DRUN_SCRIPT=test
          -P ${CMAKE_SOURCE_DIR}/tools/npm_project.cmake)
set_tests_properties(web_client_unit PROPERTIES
  ENVIRONMENT "ORBELUNE_BATCH_FIXTURE=${web_fixture}" FIXTURES_REQUIRED web_batch_fixture TIMEOUT 300)

# The AirPlay source in real browsers: the test page built from the client's own modules, a
# clip made by ffmpeg at test time, Chromium through playwright-core and WebKitGTK under Xvfb.
# Browser and webview tests hold the "webview" lock: run side by side on a small machine they
# starve each other's decoders and event loops.
set(web_harness ${CMAKE_CURRENT_BINARY_DIR}/web-harness)
add_test(NAME web_client_harness
  COMMAND ${CMAKE_COMMAND} -DNPM=${ORBELUNE_WEB_NPM} -DPROJECT_DIR=${CMAKE_SOURCE_DIR}/web -DRUN_SCRIPT=build:harness
          -P ${CMAKE_SOURCE_DIR}/tools/npm_project.cmake)
set_tests_properties(web_client_harness PROPERTIES
  ENVIRONMENT "HARNESS_OUT_DIR=${web_harness}" FIXTURES_SETUP web_harness TIMEOUT 300)
find_program(ORBELUNE_WEB_NODE node)
if(ORBELUNE_WEB_NODE AND TARGET asset_http_server)
  add_test(NAME web_client_playback_chromium COMMAND ${ORBELUNE_WEB_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/playback.test.mjs)
  set_tests_properties(web_client_playback_chromium PROPERTIES
    FIXTURES_REQUIRED "web_harness;assets_browser_npm"
    ENVIRONMENT "ASSET_SERVER=$<TARGET_FILE:asset_http_server>;HARNESS_DIR=${web_harness}"
    SKIP_RETURN_CODE 77
    RESOURCE_LOCK webview
    TIMEOUT 240)
endif()
# The annotation exchange between two Chromium pages of the embedded client, joined by the
# test's own event bus.
if(ORBELUNE_WEB_NODE AND TARGET asset_http_server)
  add_test(NAME web_client_annotation_chromium COMMAND ${ORBELUNE_WEB_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/annotation.test.mjs)
  set_tests_properties(web_client_annotation_chromium PROPERTIES
    FIXTURES_REQUIRED assets_browser_npm
    ENVIRONMENT "ASSET_SERVER=$<TARGET_FILE:asset_http_server>"
    SKIP_RETURN_CODE 77
    RESOURCE_LOCK webview
    TIMEOUT 180)
endif()
# The shell probe is defined by the Xvfb fragment, on the same condition.
if(TARGET orbelune_platform_gtk)
  add_test(NAME web_client_playback_xvfb
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/xvfb/playback_xvfb_test.py
      --program $<TARGET_FILE:orbelune_shell_probe> --harness ${web_harness}
      --make-clip ${CMAKE_CURRENT_SOURCE_DIR}/browser/make_clip.py --cache ${CMAKE_CURRENT_BINARY_DIR}/webview-cache)
  set_tests_properties(web_client_playback_xvfb PROPERTIES
    FIXTURES_REQUIRED web_harness SKIP_RETURN_CODE 77 RESOURCE_LOCK webview TIMEOUT 300)
endif()
# The program itself: its page starts a native session, the receiver's port comes from the log
# file, and a test sender's mirrored clip is drawn in the page's preview.
if(TARGET orbelune)
  add_test(NAME web_client_program_xvfb
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/xvfb/program_airplay_xvfb_test.py
      --program $<TARGET_FILE:orbelune> --artefacts ${CMAKE_CURRENT_BINARY_DIR}/xvfb-artefacts
      --cache ${CMAKE_CURRENT_BINARY_DIR}/webview-cache)
  set_tests_properties(web_client_program_xvfb PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK webview TIMEOUT 300)
  # The overlay drawn on and taken down, and the title bar's buttons, under a compositing manager
  # and a window manager.
  add_test(NAME web_client_program_desktop_xvfb
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/xvfb/program_desktop_xvfb_test.py
      --program $<TARGET_FILE:orbelune> --artefacts ${CMAKE_CURRENT_BINARY_DIR}/xvfb-artefacts
      --cache ${CMAKE_CURRENT_BINARY_DIR}/webview-cache)
  set_tests_properties(web_client_program_desktop_xvfb PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK webview TIMEOUT 300)
endif()
