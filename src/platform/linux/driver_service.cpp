#include "platform/driver_service.h"

namespace platform {

// The packet stand-in is a library of ours; no driver stays behind it.
Result<void> stop_driver_service(std::string_view) { return fail("служб драйверов здесь нет"); }

}  // namespace platform
