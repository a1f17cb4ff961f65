#pragma once
// Process limits the relay runs into.

namespace platform {

// Raises the soft limit of open files to the hard one: every relayed
// connection holds several descriptors. Failure is ignored.
void raise_open_file_limit();

}  // namespace platform
