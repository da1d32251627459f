# receiver_harness: a receiver on loopback for tests with outside clients (not part of the
# product). Tests that start it find its path in RECEIVER_HARNESS.
add_executable(receiver_harness
  ${CMAKE_SOURCE_DIR}/tests/harness/receiver_harness.cpp
  ${CMAKE_SOURCE_DIR}/ferrowind/tests/support/recording_sinks.cpp)
target_include_directories(receiver_harness PRIVATE ${CMAKE_SOURCE_DIR}/ferrowind/tests)
target_link_libraries(receiver_harness PRIVATE ferrowind PkgConfig::FMT)

target_compile_definitions(ferrowind_tests PRIVATE RECEIVER_HARNESS="$<TARGET_FILE:receiver_harness>")
add_dependencies(ferrowind_tests receiver_harness)

add_test(NAME receiver_harness_smoke
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/harness/harness_smoke.py $<TARGET_FILE:receiver_harness>)
set_tests_properties(receiver_harness_smoke PROPERTIES TIMEOUT 60)

# Not under the sanitizers: with no descriptor left, their runtime cannot probe memory and
# reports objects as invalid that are not.
if(NOT FERROWIND_SANITIZE)
  add_test(NAME receiver_harness_accept_errors
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/harness/harness_accept_errors.py $<TARGET_FILE:receiver_harness>)
  set_tests_properties(receiver_harness_accept_errors PROPERTIES TIMEOUT 60)
endif()

add_test(NAME receiver_harness_shutdown
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/harness/harness_shutdown.py $<TARGET_FILE:receiver_harness>)
set_tests_properties(receiver_harness_shutdown PROPERTIES TIMEOUT 60)

add_test(NAME receiver_harness_deadlines
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/harness/harness_deadlines.py $<TARGET_FILE:receiver_harness>)
set_tests_properties(receiver_harness_deadlines PROPERTIES TIMEOUT 60)

# A sender written for the test walks the AirPlay 2 road: pairing, the encrypted control
# channel, session SETUP with its event channel, playback and control requests, TEARDOWN.
add_test(NAME receiver_harness_ap2_road
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/harness/ap2_road.py $<TARGET_FILE:receiver_harness>)
set_tests_properties(receiver_harness_ap2_road PROPERTIES TIMEOUT 180)

# A realtime AirPlay 2 sender that needs the answer's control port streams PCM and ALAC; the
# recording matches the source, and a compression type the receiver cannot map plays nothing.
add_test(NAME receiver_harness_ap2_realtime
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/harness/ap2_realtime.py $<TARGET_FILE:receiver_harness>)
set_tests_properties(receiver_harness_ap2_realtime PROPERTIES TIMEOUT 180)

# A paired sender repeating its session and stream SETUPs holds a bounded number of the
# receiver's listening sockets, and the next sender is served.
add_test(NAME receiver_harness_ap2_limits
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/harness/ap2_limits.py $<TARGET_FILE:receiver_harness>)
set_tests_properties(receiver_harness_ap2_limits PROPERTIES TIMEOUT 180)

# Who holds the receiver with one holder: a paused sender kept through looks, a claim while a
# sender plays answered 453, a quiet holder and one whose stream carries no audio replaced by a
# claim, a sender served among bare connections, a connect flood counted in one WARN, a paused
# sender kept through requests that claim nothing, and TEARDOWN with any body freeing the receiver.
add_test(NAME receiver_harness_holder
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/harness/harness_holder.py $<TARGET_FILE:receiver_harness>)
set_tests_properties(receiver_harness_holder PROPERTIES TIMEOUT 150)
