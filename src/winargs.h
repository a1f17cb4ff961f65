#pragma once
// Windows command lines: a list of arguments joined into the one text a
// Windows program receives, quoted so that CommandLineToArgvW (and the C
// runtime) give back exactly the same list.

#include <string>
#include <string_view>
#include <vector>

namespace winargs {

// One argument, quoted only when it needs to be.
std::string quote(std::string_view argument);

// The arguments quoted and joined with single spaces.
std::string command_line(const std::vector<std::string>& arguments);

}  // namespace winargs
