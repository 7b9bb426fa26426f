// The real zavrix-service as a child process, run from a packaged-layout copy
// in a temporary folder: the program beside an empty frontend/ folder, its
// data in zavrix_data/ there. It listens on its fixed port 127.0.0.1:8750.
// Standard error (the server's log) goes to a file the test can read.
#pragma once

#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace zavrix::testing {

inline constexpr unsigned short kServicePort = 8750;

class ChildService {
 public:
  // `environment` is added to (and overrides) the test's own environment.
  explicit ChildService(std::map<std::string, std::string> environment);
  ~ChildService();
  ChildService(const ChildService&) = delete;
  ChildService& operator=(const ChildService&) = delete;

  // Starts the program and waits until /api/version answers 200. Throws when
  // it exits or does not answer within `timeout`.
  void start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGKILL, then reaps the child.
  void kill_hard();
  // SIGTERM, then waits for the exit; returns the exit status (128 + signal
  // when a signal ended it).
  int stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path history_dir() const;
  std::filesystem::path export_dir() const;
  // Everything the program wrote to standard error and standard output, over
  // all its runs.
  std::string log() const;

 private:
  TempDir folder_;
  std::map<std::string, std::string> environment_;
  pid_t pid_ = -1;
};

}  // namespace zavrix::testing
