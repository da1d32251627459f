# The web client's unit tests (Vitest in Node), with a media batch written by the native
# drain_media_batch for its parser to read.
if(NOT FERROWIND_BUILD_APP OR NOT TARGET app_tests)
  return()
endif()
find_program(ORBELUNE_WEB_NPM npm)
if(NOT ORBELUNE_WEB_NPM)
  return()
endif()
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
