#include "console.h"

#include <fmt/format.h>

#include "text.h"

std::string console_line(const JournalRecord& record) {
  return fmt::format("{:<7} {} {} {}\n", to_string(record.outcome), text::fit(record.process, 22),
                     text::fit(record.destination, 45), record.error ? *record.error : record.rule);
}
