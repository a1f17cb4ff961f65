#pragma once
// Site names against the public suffix list (libpsl's built-in copy): where
// the part a registrant owns begins. Reads only; never fails.

#include <optional>
#include <string_view>

namespace site {

// True when `name` (ASCII, any case, no trailing dot) is a public suffix on
// the list itself, such as "co.uk" or "com"; the list's catch-all rule for
// unknown top-level names does not count.
bool is_public_suffix(std::string_view name);

// The tail of `name` that one registrant owns ("bbc.co.uk" of
// "www.bbc.co.uk"), as a view into `name`; nothing when the name is itself a
// public suffix or holds no label before one.
std::optional<std::string_view> registrable_domain(std::string_view name);

}  // namespace site
