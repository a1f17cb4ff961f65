#pragma once
// The asynchronous run time: one io_context served by several worker threads,
// and one with a thread of its own for the relay's UDP side.

#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "result.h"

class Runtime {
 public:
  // Starts the workers (the machine's hardware threads, at least two), or
  // "не удалось создать среду выполнения: {}".
  static Result<std::unique_ptr<Runtime>> create();

  // Shuts down; the io_context then destroys the tasks that never finished,
  // and with them their sockets.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }

  // For the relay's UDP side. Its strand does all of its work one piece at a
  // time anyway; on a thread of its own each datagram is spared the hand-offs
  // between the shared workers (a futex wake-up and wait apiece).
  asio::io_context& datagram_context() { return datagram_context_; }

  // How many worker threads serve the context.
  std::size_t threads() const { return workers_.size(); }

  // Where blocking work goes (socket tables, console tools), so that the
  // network threads never wait for it.
  asio::any_io_executor blocking() { return blocking_.get_executor(); }

  // Stops the workers (the datagram thread too) and joins them. Safe to call twice.
  void shutdown();

 private:
  Runtime() = default;

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  asio::thread_pool blocking_{1};
  std::vector<std::thread> workers_;
  asio::io_context datagram_context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> datagram_work_{datagram_context_.get_executor()};
  std::thread datagram_worker_;
};
