# Pairing with independent controllers over loopback against receiver_harness: the npm
# package hap-controller (pinned in tests/senders/hap/package-lock.json) and a Python
# controller on the `cryptography` package, also beside a flood of pairing steps.
if(TARGET receiver_harness)
  find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  set(HAP_PEER_DIR ${CMAKE_SOURCE_DIR}/tests/senders/hap)

  # A fresh clone has no node_modules: install the locked packages, running none of their
  # install scripts.
  add_test(NAME pairing_hap_peer_install
    COMMAND /bin/sh -c "test -d node_modules/hap-controller || ${NPM_EXECUTABLE} ci --ignore-scripts --no-audit --no-fund"
    WORKING_DIRECTORY ${HAP_PEER_DIR})
  set_tests_properties(pairing_hap_peer_install PROPERTIES TIMEOUT 300 FIXTURES_SETUP hap_peer)

  add_test(NAME pairing_hap_controller
    COMMAND ${NODE_EXECUTABLE} ${HAP_PEER_DIR}/pairing_client.js $<TARGET_FILE:receiver_harness>
    WORKING_DIRECTORY ${HAP_PEER_DIR})
  set_tests_properties(pairing_hap_controller PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED hap_peer)

  add_test(NAME pairing_python_controller
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/ferrowind/tests/protocol_peers/pairing_client.py
            $<TARGET_FILE:receiver_harness>)
  set_tests_properties(pairing_python_controller PROPERTIES TIMEOUT 120)

  # The same controller pairing beside connections that flood the pairing steps; prints the
  # receiver's CPU during the flood.
  add_test(NAME pairing_flood
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/ferrowind/tests/protocol_peers/pairing_client.py
            $<TARGET_FILE:receiver_harness> flood)
  set_tests_properties(pairing_flood PROPERTIES TIMEOUT 120)

  # Honest pairings beside hostile floods (looks, bare connections, pairing steps from fresh and
  # churning connections), and what those floods make the receiver log. The budget's pairings
  # are held to 2 s each, so they run alone.
  foreach(mode looks budget log)
    add_test(NAME pairing_beside_floods_${mode}
      COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/ferrowind/tests/protocol_peers/pairing_floods.py
              $<TARGET_FILE:receiver_harness> ${mode})
    set_tests_properties(pairing_beside_floods_${mode} PROPERTIES TIMEOUT 180)
  endforeach()
  set_tests_properties(pairing_beside_floods_budget PROPERTIES RUN_SERIAL TRUE)
endif()
