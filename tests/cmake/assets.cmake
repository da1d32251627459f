# The fixture asset table (tests/fixtures/assets through the embed tool) and the tests of
# the build-time side.
if(NOT FERROWIND_BUILD_APP)
  return()
endif()

set(fixture_dir ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/assets)
file(GLOB_RECURSE fixture_files CONFIGURE_DEPENDS ${fixture_dir}/*)
set(fixture_source ${CMAKE_CURRENT_BINARY_DIR}/generated/fixture_assets.cpp)
add_custom_command(OUTPUT ${fixture_source}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND embed_assets --input ${fixture_dir} --output ${fixture_source} --function fixture_assets
          --require /index.html
  DEPENDS embed_assets ${fixture_files}
  COMMENT "Embedding the asset fixture"
  VERBATIM)
add_library(orbelune_fixture_assets STATIC ${fixture_source})
target_include_directories(orbelune_fixture_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(orbelune_fixture_assets PRIVATE project_options)

if(TARGET app_tests)
  target_link_libraries(app_tests PRIVATE orbelune_fixture_assets)
endif()

add_executable(asset_build_tests ${CMAKE_CURRENT_SOURCE_DIR}/tools/asset_build_test.cpp)
target_link_libraries(asset_build_tests PRIVATE orbelune_asset_build orbelune_fixture_assets GTest::gtest GTest::gtest_main)
target_compile_definitions(asset_build_tests PRIVATE ASSET_FIXTURE_DIR="${fixture_dir}")
gtest_discover_tests(asset_build_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
