// Any pasted text: the parser answers with settings or one sentence, every
// text it hands out is well-formed UTF-8, and accepted ports are usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "links.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pasted(reinterpret_cast<const char*>(data), size);
  const links::Parsed parsed = links::parse(pasted);
  // A failure must carry a non-empty, well-formed UTF-8 sentence.
  if (const auto* failure = std::get_if<Failure>(&parsed)) {
    if (failure->text.empty() || !text::is_valid_utf8(failure->text)) std::abort();
  } else if (const auto* v = std::get_if<links::VlessLink>(&parsed)) {
    const VlessCfg& s = v->settings;
    if (s.port == 0 || s.server.empty() || s.sni.empty() || s.public_key.size() != 43 || s.uuid.size() != 36)
      std::abort();
    for (const std::string_view t : {std::string_view(s.server), std::string_view(s.sni), std::string_view(s.spider_x),
                                     std::string_view(s.fingerprint)})
      if (!text::is_valid_utf8(t)) std::abort();
  } else {
    // std::get rather than get_if, so any third variant alternative throws and stops the run.
    const auto& t = std::get<links::TrojanLink>(parsed);
    if (t.settings.port == 0 || t.settings.server.empty() || t.settings.password.empty()) std::abort();
    if (!text::is_valid_utf8(t.settings.password) || !text::is_valid_utf8(t.settings.server)) std::abort();
    // An sni, when present, must be non-empty and differ from the server. This catches a parser
    // that copies the server into sni.
    if (t.settings.sni && (t.settings.sni->empty() || *t.settings.sni == t.settings.server)) std::abort();
  }
  return 0;
}
