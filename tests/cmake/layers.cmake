# The include check every build runs, on trees a test makes.
add_test(NAME check_layers_script
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/check_layers_test.py
    ${CMAKE_SOURCE_DIR}/ferrowind/cmake/check_layers.cmake)
set_tests_properties(check_layers_script PROPERTIES TIMEOUT 120)
