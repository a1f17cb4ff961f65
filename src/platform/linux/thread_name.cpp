#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace platform {

void name_current_thread(std::string_view name) {
  constexpr std::size_t kLimit = 15;  // the kernel's 16 bytes with the NUL
  const std::string cut(name.substr(0, kLimit));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform
