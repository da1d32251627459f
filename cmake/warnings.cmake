# Warnings and sanitizers are applied per target so third-party code is left alone.
add_library(project_options INTERFACE)
# No -Wnull-dereference: at -O2 without sanitizers GCC 12 reports asio's own scheduler
# (thread_info reached through inlining, checked by its caller), so optimised builds could not
# use -Werror. No -Wmismatched-new-delete either: once a coroutine frame's allocation is
# inlined, GCC 12 pairs asio's frame operator delete with the ::operator new inside the frame
# allocator (its recycling cache pairs them correctly) and reports a mismatch.
target_compile_options(project_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-mismatched-new-delete>)
if(FERROWIND_WERROR)
  target_compile_options(project_options INTERFACE -Werror)
endif()
if(FERROWIND_SANITIZE)
  target_compile_options(project_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(project_options INTERFACE -fsanitize=address,undefined)
endif()
# asio picks aligned_alloc or operator new by whether a standard header came first in the
# translation unit; units that include asio first would free with the other one. One choice
# for every unit.
target_compile_definitions(project_options INTERFACE ASIO_NO_DEPRECATED ASIO_NO_TS_EXECUTORS
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
