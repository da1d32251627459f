# The media queue, the session's stop signal and the task signal they wait on under
# ThreadSanitizer. A target of its own:
# the main test build may use AddressSanitizer, which cannot be combined with it, so the units
# are compiled here again without the project's sanitizer options.
if(FERROWIND_BUILD_APP)
  add_executable(media_queue_tsan
    ${CMAKE_CURRENT_SOURCE_DIR}/tsan/media_queue_tsan.cpp
    ${CMAKE_SOURCE_DIR}/src/airplay/media_packet_queue.cpp
    ${CMAKE_SOURCE_DIR}/src/airplay/native_session.cpp
    ${CMAKE_SOURCE_DIR}/ferrowind/src/exec/signal.cpp
    ${CMAKE_SOURCE_DIR}/ferrowind/src/exec/task.cpp
    ${CMAKE_SOURCE_DIR}/ferrowind/src/util/log.cpp
    ${CMAKE_SOURCE_DIR}/ferrowind/src/util/text.cpp)
  # The queue holds the receiver's payloads as the receiver's own type (a header only).
  target_include_directories(media_queue_tsan PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/ferrowind/src)
  target_compile_definitions(media_queue_tsan PRIVATE ASIO_NO_DEPRECATED ASIO_NO_TS_EXECUTORS ASIO_DISABLE_STD_ALIGNED_ALLOC)
  target_compile_options(media_queue_tsan PRIVATE -fsanitize=thread -fno-omit-frame-pointer -O1 -g -Wno-tsan)
  target_link_options(media_queue_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(media_queue_tsan PRIVATE Threads::Threads PkgConfig::FMT GTest::gtest GTest::gtest_main)
  add_test(NAME media_queue_tsan COMMAND media_queue_tsan)
  set_tests_properties(media_queue_tsan PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
