// Program entry: version line, argument pass, run mode, error exit.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "config.h"
#include "paths.h"
#include "platform/args.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "result.h"
#include "version.h"

namespace {

void print_out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void print_err(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

Result<void> run_preview(const CliOptions&) {
  auto config = load_config(config_path());
  if (!config) return fail(config.error());
  // The window comes here.
  return {};
}

Result<void> run_interception(const CliOptions&, const std::vector<std::string>& rest) {
  if (!platform::is_elevated()) {
    print_out("Нужны права администратора, запрашиваю повышение…\n");
    auto exe = platform::executable_path();
    if (!exe) return fail(fmt::format("не найден путь к программе: {}", exe.error()));
    return platform::relaunch_elevated(*exe, rest);
  }
  const auto path = config_path();
  auto config = load_config(path);
  if (!config) return fail(config.error());
  print_out(fmt::format("Конфигурация: {}\n", utf8_of(path)));
  print_out(fmt::format("Прокси: {}://{}:{}\n", config->proxy.type, config->proxy.host, config->proxy.port));
  print_out(fmt::format("Правил: {}, порт перехвата: {}\n", config->rules.size(), config->listen_port));
  return {};
}

Result<void> run(const CliOptions& options, const std::vector<std::string>& rest) {
  switch (run_mode(options)) {
    case RunMode::Import:
    case RunMode::HelperTest:
      return {};
    case RunMode::Preview:
      return run_preview(options);
    case RunMode::Interception:
      return run_interception(options, rest);
  }
  return {};
}

int error_exit(const std::string& error, const std::vector<std::string>& args) {
  print_err(fmt::format("\nОшибка: {}\n", error));
  if (error_exit_waits_for_enter(args)) {
    print_err("\nНажмите Enter, чтобы закрыть окно.\n");
    std::string line;
    std::getline(std::cin, line);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  print_out(fmt::format("{} {}\n", kProductName, kVersion));
  const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  // The arguments after the program's own path.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  const CliOptions options = parse_cli(rest);
  auto result = run(options, rest);
  if (!result) return error_exit(result.error(), args);
  return 0;
}
