#include "site.h"

#include <libpsl.h>

#include <cstring>
#include <string>

#include "text.h"

namespace site {

namespace {

// libpsl compares lower-case, NUL-terminated names.
std::string lookup_form(std::string_view name) { return text::ascii_lower(name); }

}  // namespace

bool is_public_suffix(std::string_view name) {
  const psl_ctx_t* list = psl_builtin();
  if (list == nullptr || name.empty()) return false;
  const std::string lower = lookup_form(name);
  return psl_is_public_suffix2(list, lower.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::optional<std::string_view> registrable_domain(std::string_view name) {
  const psl_ctx_t* list = psl_builtin();
  if (list == nullptr || name.empty()) return std::nullopt;
  const std::string lower = lookup_form(name);
  const char* found = psl_registrable_domain(list, lower.c_str());
  if (found == nullptr) return std::nullopt;
  // The answer points into `lower`; the same tail of `name` keeps its case.
  return name.substr(static_cast<std::size_t>(found - lower.c_str()));
}

}  // namespace site
