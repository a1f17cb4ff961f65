// A stand-in for schtasks: keeps one task as a file in the folder named by
// FAKE_SCHTASKS_DIR, records every call (arguments joined by "|") in "calls",
// keeps a copy of the definition file it was given as "given.xml", and
// refuses everything while a file "refuse" exists (printing its text).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kNoTask = "ОШИБКА: Системе не удается найти указанный файл.";

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("FAKE_SCHTASKS_DIR");
  if (!dir_env) return 2;
  const fs::path dir = dir_env;
  const std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream calls(dir / "calls", std::ios::app | std::ios::binary);
    for (std::size_t i = 0; i < args.size(); ++i) calls << (i ? "|" : "") << args[i];
    calls << "\n";
  }
  if (args.empty()) return 2;
  const fs::path task = dir / "task";
  const std::string& verb = args[0];
  if (verb == "/Query") {
    if (fs::exists(task)) {
      std::cout << "Corvanel Autostart   N/A   Готово\n";
      return 0;
    }
    std::cerr << kNoTask << "\n";
    return 1;
  }
  if (fs::exists(dir / "refuse")) {
    std::cout << "  " << read(dir / "refuse") << "\n";
    std::cerr << " \xff\n";  // not UTF-8: must come back replaced
    return 1;
  }
  if (verb == "/Create") {
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == "/XML") fs::copy_file(args[i + 1], dir / "given.xml", fs::copy_options::overwrite_existing);
    std::ofstream(task) << "defined\n";
    std::cout << "УСПЕХ: Запланированная задача \"Corvanel Autostart\" успешно создана.\n";
    return 0;
  }
  if (verb == "/Delete") {
    if (!fs::exists(task)) {
      std::cerr << kNoTask << "\n";
      return 1;
    }
    fs::remove(task);
    return 0;
  }
  return 2;
}
