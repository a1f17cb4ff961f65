/*
 * Turns every console control event into clearing the given flag, and reports each event as
 * handled.
 */
#include "platform/console.h"

#include <windows.h>

namespace platform {

namespace {

std::atomic<bool>* g_running = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  if (g_running != nullptr) g_running->store(false);
  return TRUE;
}

}  // namespace

void clear_on_stop_request(std::atomic<bool>* running) {
  g_running = running;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace platform
