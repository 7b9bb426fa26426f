/*
 * Runs the service program as a forked child from a copy in a temporary folder, so tests can kill
 * it and start it again. The constructor copies the program and makes frontend/; start() builds
 * the merged environment, forks, sends the child's output to service.log and polls /api/version
 * until the child answers. start(), stop() and kill_hard() all keep pid_ at -1 whenever no child
 * is live, which is what running() reads. The destructor kills a child that is still live.
 */
#include "tests/reliability/child_service.h"

#include "tests/support/test_http.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace zavrix::testing {

namespace fs = std::filesystem;

namespace {

// Only a 200 counts; a refused connection throws, and that means not listening yet, so polling
// goes on.
bool version_answers() {
  try {
    return http_get(kServicePort, "/api/version").status == 200;
  } catch (const std::exception&) {
    return false;  // not listening (yet)
  }
}

}  // namespace

ChildService::ChildService(std::map<std::string, std::string> environment)
    : environment_(std::move(environment)) {
  // The copy beside frontend/ gives the program its packaged layout, with its data in zavrix_data/
  // under the same folder.
  fs::copy_file(ZAVRIX_SERVICE_PROGRAM, folder() / "zavrix-service");
  fs::create_directory(folder() / "frontend");
}

ChildService::~ChildService() {
  if (running()) kill_hard();
}

fs::path ChildService::history_dir() const { return folder() / "zavrix_data" / "data" / "history"; }
fs::path ChildService::export_dir() const { return folder() / "zavrix_data" / "data" / "exports"; }

std::string ChildService::log() const {
  std::error_code ec;
  // Before the first start no log exists, so an empty string is returned instead of a read error.
  if (!fs::exists(folder() / "service.log", ec)) return {};
  return read_file(folder() / "service.log");
}

void ChildService::start(std::chrono::milliseconds timeout) {
  if (running()) throw std::logic_error("the service is running already");
  std::map<std::string, std::string> env;
  // Each inherited entry is split at its first '=', so a value that holds '=' stays whole; an
  // entry with no '=' is dropped.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The constructor's map is applied last, so its values win over inherited ones.
  for (const auto& [name, value] : environment_) env[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of entries, which must stay alive until execve.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Paths are built before the fork, so the child only calls open, dup2, execve and _exit.
  const std::string program = (folder() / "zavrix-service").string();
  const std::string log_path = (folder() / "service.log").string();

  // Another program on the port would answer in the child's place.
  if (version_answers()) throw std::runtime_error("127.0.0.1:8750 is taken by another program");

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // O_APPEND keeps every run's output in one file, which log() reads. If open fails, the child
    // keeps the parent's streams.
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG checks without blocking. A child that has already exited is reaped here and pid_ is
    // cleared before the throw.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("zavrix-service exited during start-up: " + log());
    }
    if (version_answers()) return;
    if (std::chrono::steady_clock::now() > deadline) {
      // Reaps the child, so nothing is left running and the destructor has nothing to do.
      kill_hard();
      throw std::runtime_error("zavrix-service did not answer in time: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildService::kill_hard() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int ChildService::stop() {
  if (!running()) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // For example, a child ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace zavrix::testing
