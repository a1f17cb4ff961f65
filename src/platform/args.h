#pragma once
// The command line as UTF-8 texts, the program path first.

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace platform
