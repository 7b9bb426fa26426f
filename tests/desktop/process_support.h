// Running real programs from tests: the launcher, an X server, a window
// manager and the X tools that inspect windows. Every child runs in a process
// group of its own, which is killed when the test lets go of it, so nothing
// outlives a failed test.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zavrix::testing {

// The test's own environment with changes: a value of nullopt removes the
// variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
std::vector<std::string> make_environment(const EnvChanges& changes);

struct SpawnOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;            // the whole environment
  std::filesystem::path cwd;               // the test's own when empty
  std::filesystem::path output;            // stdout and stderr go here (appended); /dev/null when empty
  bool without_standard_streams = false;   // start with descriptors 1 and 2 closed
  int pass_fd = -1;                        // handed to the child as descriptor 3
};

class ChildProcess {
 public:
  explicit ChildProcess(const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the process has ended within `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  void send(int signal);
  // Once the process has ended: waits until nothing it started is left
  // running in its process group (web-view helpers finishing their writes).
  bool wait_for_group(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct CommandResult {
  int status = -1;  // exit code, or -1 when it did not exit normally in time
  std::string output;
};

// Runs a command to its end (killed after `timeout`) and returns its
// standard output.
CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Polls `ready` every 50 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

}  // namespace zavrix::testing
