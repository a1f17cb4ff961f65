#include "runtime.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

Result<std::unique_ptr<Runtime>> Runtime::create() {
  std::unique_ptr<Runtime> runtime(new Runtime);
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < count; ++i) runtime->workers_.emplace_back([ctx = &runtime->context_] { ctx->run(); });
    runtime->datagram_worker_ = std::thread([ctx = &runtime->datagram_context_] { ctx->run(); });
  } catch (const std::system_error& e) {
    runtime->shutdown();
    return fail(fmt::format("не удалось создать среду выполнения: {}", e.what()));
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  datagram_work_.reset();
  context_.stop();
  datagram_context_.stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
  if (datagram_worker_.joinable()) datagram_worker_.join();
  // Blocking work still running ends on its own; its result goes to the
  // stopped context and is dropped with it.
  blocking_.join();
}
