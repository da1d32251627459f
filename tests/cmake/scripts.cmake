# The scripts a user runs, against stand-ins of the system commands they call.
add_test(NAME start_mdns_script
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/app/start_mdns_test.py
    --script ${CMAKE_SOURCE_DIR}/scripts/start-mdns)
set_tests_properties(start_mdns_script PROPERTIES TIMEOUT 120)
