#pragma once
// The console's stop request (Ctrl+C, window closed, logoff, shutdown).

#include <atomic>

namespace platform {

// From now on a stop request clears `*running` and is reported as handled.
// `running` must live until the process ends.
void clear_on_stop_request(std::atomic<bool>* running);

}  // namespace platform
