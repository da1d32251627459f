# Independent AirPlay 1 senders (and node-airtunes2 as an AirPlay 2 sender) stream a known WAV
# to receiver_harness over loopback:
# PulseAudio's and PipeWire's RAOP sinks and the npm package node-airtunes2 (pinned in
# tests/senders/airtunes/package-lock.json). Each plays two seconds.
if(TARGET receiver_harness)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  set(AIRTUNES_PEER_DIR ${CMAKE_SOURCE_DIR}/tests/senders/airtunes)
  set(AP1_SENDERS ${CMAKE_SOURCE_DIR}/tests/senders/ap1_senders.py)

  # Its install scripts would build a native module the JavaScript path does not need.
  add_test(NAME ap1_airtunes_peer_install
    COMMAND /bin/sh -c "test -d node_modules/node-airtunes2 || ${NPM_EXECUTABLE} ci --ignore-scripts --no-audit --no-fund"
    WORKING_DIRECTORY ${AIRTUNES_PEER_DIR})
  set_tests_properties(ap1_airtunes_peer_install PROPERTIES TIMEOUT 300 FIXTURES_SETUP airtunes_peer)

  foreach(sender pulseaudio pipewire-udp pipewire-tcp airtunes int-session int-resend)
    add_test(NAME ap1_sender_${sender}
      COMMAND /usr/bin/python3 ${AP1_SENDERS} $<TARGET_FILE:receiver_harness> ${sender} ${AIRTUNES_PEER_DIR})
    # The senders' daemons are private to each test, but their audio timing suffers when
    # several run at once.
    set_tests_properties(ap1_sender_${sender} PROPERTIES TIMEOUT 120 RESOURCE_LOCK ap1_senders)
  endforeach()
  set_tests_properties(ap1_sender_airtunes PROPERTIES FIXTURES_REQUIRED airtunes_peer)

  # node-airtunes2 in its AirPlay 2 mode: transient pairing, and a PIN with pair-verify.
  foreach(mode transient pin)
    add_test(NAME ap2_sender_airtunes_${mode}
      COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/senders/ap2_airtunes.py $<TARGET_FILE:receiver_harness> ${mode}
              ${AIRTUNES_PEER_DIR})
    set_tests_properties(ap2_sender_airtunes_${mode} PROPERTIES TIMEOUT 120 RESOURCE_LOCK ap1_senders
                         FIXTURES_REQUIRED airtunes_peer)
  endforeach()
endif()

# PulseAudio's sink over a network namespace that drops 5 % of the audio data packets: with
# the sender's resends, at least 99.5 % of the source plays bit-exact. Skipped (77) where no
# network namespace can be made (not root).
if(TARGET receiver_harness)
  add_test(NAME ap1_lossy_network_pulseaudio
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/senders/ap1_lossy_network.py $<TARGET_FILE:receiver_harness> 5 99.5)
  set_tests_properties(ap1_lossy_network_pulseaudio PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
                       RESOURCE_LOCK ap1_senders)
  # node-airtunes2's realtime AirPlay 2 stream over 3 % loss: it resends nothing, so some 97 %
  # plays bit-exact, each lost packet as its silence, so none plays earlier than its time.
  add_test(NAME ap2_lossy_network_airtunes
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/senders/ap1_lossy_network.py $<TARGET_FILE:receiver_harness> 3 94
            airtunes-ap2 ${AIRTUNES_PEER_DIR})
  set_tests_properties(ap2_lossy_network_airtunes PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
                       RESOURCE_LOCK ap1_senders FIXTURES_REQUIRED airtunes_peer)
endif()

# A sender written from the protocol: a burst after a stall played whole, and a flood of gaps
# that plays no more than its time while another connection is answered.
if(TARGET receiver_harness)
  foreach(case burst flood)
    add_test(NAME ap1_bursts_${case}
      COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/senders/ap1_bursts.py $<TARGET_FILE:receiver_harness> ${case})
    set_tests_properties(ap1_bursts_${case} PROPERTIES TIMEOUT 120 RESOURCE_LOCK ap1_senders)
  endforeach()
endif()

# One control connection: an idle PulseAudio sink gives way to node-airtunes2, a streaming one
# is kept.
if(TARGET receiver_harness)
  foreach(case idle streaming)
    add_test(NAME replace_sender_${case}
      COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/senders/replace_senders.py $<TARGET_FILE:receiver_harness>
              ${case} ${AIRTUNES_PEER_DIR})
    set_tests_properties(replace_sender_${case} PROPERTIES TIMEOUT 120 RESOURCE_LOCK ap1_senders)
  endforeach()
  set_tests_properties(replace_sender_idle PROPERTIES FIXTURES_REQUIRED airtunes_peer)
endif()
