#include "platform/limits.h"

namespace platform {

namespace {

// Sockets are not counted against a per-process limit on Windows; the relay
// allows itself this many all the same. Outgoing connections take a local
// port each from the 16384 of the default dynamic range, so the machine runs
// out of those long before a relay reaches its ceiling.
constexpr std::uint64_t kSocketAllowance = 65536;

}  // namespace

void raise_open_file_limit() {}

std::uint64_t open_file_limit() { return kSocketAllowance; }

SpareDescriptors::SpareDescriptors(int count) : count_(count) {}

SpareDescriptors::~SpareDescriptors() = default;

void SpareDescriptors::release() {}

bool SpareDescriptors::retake() { return true; }

}  // namespace platform
