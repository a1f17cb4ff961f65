#pragma once
// A helper program started by this one: empty standard input, standard output
// and error each to a pipe, no console window, no handle of ours but its pipe
// ends, and bound to this program's life so that it never outlives it
// (Windows: a job object that kills its processes when the program ends;
// Linux: a parent-death signal set in the child before it runs the program).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace platform {

// How the child's life was tied to ours.
enum class LifeBinding : std::uint8_t { Bound, NoJob, NotAssigned };

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;  // releases handles; does not end the process

  virtual std::uint32_t pid() const = 0;

  // Without waiting: nothing while it runs; once it has ended, its exit status
  // as text ("код 3", "сигнал 9"); or the system's reason.
  virtual Result<std::optional<std::string>> exit_status() = 0;

  // Ends it at once and waits until it is gone. Safe after it has ended.
  virtual void terminate() = 0;
};

// One read end of an output pipe, read by a thread of its own.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // Blocks until bytes come: their count, 0 at the end of the stream, or the
  // system's reason.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

struct StartedChild {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<OutputPipe> output;  // standard output
  std::unique_ptr<OutputPipe> errors;  // standard error
  LifeBinding binding = LifeBinding::Bound;
};

// Starts `exe` with `args` (not including the program itself) in
// `working_folder`, or returns the system's reason.
Result<StartedChild> start_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 const std::filesystem::path& working_folder);

}  // namespace platform
