#pragma once

// Runs one operation to its end on an I/O context of its own, driven by the calling thread, as
// the program's threads drive their tasks: a test waits in the form the program waits in.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace orbelune::testing {

template <class T>
T drive(asio::awaitable<T> operation) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace orbelune::testing
