# Chromium as the independent judge of served pages: a loopback HTTP server answers through
# serve_app_request, and playwright-core drives Debian's chromium against it.
if(NOT FERROWIND_BUILD_APP OR NOT TARGET orbelune_fixture_assets)
  return()
endif()

add_executable(asset_http_server ${CMAKE_CURRENT_SOURCE_DIR}/browser/asset_http_server.cpp)
target_link_libraries(asset_http_server PRIVATE orbelune_core orbelune_fixture_assets Threads::Threads)

find_program(ORBELUNE_NODE node)
find_program(ORBELUNE_TEST_NPM npm)
if(ORBELUNE_NODE AND ORBELUNE_TEST_NPM)
  set(browser_dir ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  add_test(NAME assets_browser_packages
    COMMAND ${CMAKE_COMMAND} -DNPM=${ORBELUNE_TEST_NPM} -DPROJECT_DIR=${browser_dir}
            -P ${CMAKE_SOURCE_DIR}/tools/npm_project.cmake)
  set_tests_properties(assets_browser_packages PROPERTIES FIXTURES_SETUP assets_browser_npm TIMEOUT 600)
  add_test(NAME assets_browser_policy COMMAND ${ORBELUNE_NODE} ${browser_dir}/policy.test.mjs)
  set_tests_properties(assets_browser_policy PROPERTIES
    FIXTURES_REQUIRED assets_browser_npm
    ENVIRONMENT "ASSET_SERVER=$<TARGET_FILE:asset_http_server>"
    SKIP_RETURN_CODE 77
    RESOURCE_LOCK webview
    TIMEOUT 180)
endif()
