/*
 * Turns SIGINT, SIGTERM and SIGHUP into a cleared flag: the handler only stores false into the
 * registered atomic.
 */
#include "platform/console.h"

#include <csignal>

namespace platform {

namespace {

std::atomic<bool>* g_running = nullptr;

extern "C" void on_stop_signal(int) {
  if (g_running != nullptr) g_running->store(false);
}

}  // namespace

// A new call replaces any earlier flag.
void clear_on_stop_request(std::atomic<bool>* running) {
  g_running = running;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

}  // namespace platform
