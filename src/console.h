#pragma once
// Console output of the timed text run: one line per new connection, then
// the rule candidates.

#include <string>

#include "stats.h"
#include "suggest.h"

// "{:<7} {:<22} {:<45} {}": outcome, program fitted to 22, destination fitted
// to 45 (a UDP flow's with " UDP" after it), then the error text or the rule
// label.
std::string console_line(const JournalRecord& record);

// "  {target} · {program} · попыток {n}": the target is "host:port" when the
// candidate has a site name, else the dotted address and port.
std::string suggestion_line(const Candidate& candidate);
