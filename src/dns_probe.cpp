/*
 * Arms the probe with a lower-cased name and marks it seen when an observed query matches that
 * name.
 */
#include "dns_probe.h"

#include "text.h"

void DnsProbe::arm(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    expected_ = text::ascii_lower(name);
  }
  seen_.store(false);
  armed_.store(true);
}

void DnsProbe::observe(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  std::lock_guard lock(mutex_);
  if (!expected_.empty() && lower == expected_) seen_.store(true);
}
