// What every benchmark section needs: samples and their percentiles, child
// processes with their memory figures from /proc, the service copied into a
// packaged folder of its own, and the table the run prints at its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavrix::bench {

using SteadyClock = std::chrono::steady_clock;

inline double ms_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A bag of measurements (milliseconds, requests per second, KiB, ...).
class Samples {
 public:
  void add(double v) { values_.push_back(v); }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // Nearest-rank percentile, p in [0, 100].
  double percentile(double p) const;
  double median() const { return percentile(50); }
  double min() const;
  double max() const;
  const std::vector<double>& values() const { return values_; }

 private:
  std::vector<double> values_;
};

// "12.3" with `digits` decimals.
std::string fixed(double v, int digits);
// "12.3 [11.9–13.0]": median with the range of the runs.
std::string median_range(const Samples& s, int digits, const std::string& unit = "");

// A child process with its standard output and error sent to a file. Killed
// (SIGTERM, then SIGKILL) and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
        const std::filesystem::path& log_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `timeout` for the child to end by itself; true if it did.
  bool wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, a short wait, then SIGKILL; returns once reaped.
  void stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A "VmRSS"-style field of /proc/PID/status in KiB, or nothing.
std::optional<long> proc_status_kib(pid_t pid, const char* field);
// CPU time the process has used so far, all its threads, in milliseconds
// (/proc/PID/task/*/schedstat, nanosecond resolution). On a shared, loaded
// machine this is steadier than wall time, which also counts the time the
// process waited for a core.
double cpu_ms(pid_t pid);
// The same for the calling thread.
double thread_cpu_ms();

// The pids whose parent is `pid` (scanned from /proc).
std::vector<pid_t> child_pids(pid_t pid);

// True when nothing listens on 127.0.0.1:port.
bool port_free(unsigned short port);

// The service binary copied into a folder of its own with an empty frontend/
// beside it: the packaged layout, so everything it writes stays in
// `dir/zavrix_data`, never in the source tree.
struct PackagedService {
  std::filesystem::path dir;
  std::filesystem::path exe;
  std::filesystem::path history_dir() const { return dir / "zavrix_data" / "data" / "history"; }
  std::filesystem::path export_dir() const { return dir / "zavrix_data" / "data" / "exports"; }
};
PackagedService make_packaged_service(const std::filesystem::path& service_binary,
                                      const std::filesystem::path& dir);

// A fresh folder below `base` (the system's temporary folder by default),
// removed with its content when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix, std::filesystem::path base = {});
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One line of the final table.
struct Row {
  std::string section;
  std::string figure;
  std::string value;
  std::string anchor;
  std::string ratio;
  std::string goal;
};

class Table {
 public:
  void add(Row row) { rows_.push_back(std::move(row)); }
  void note(std::string text) { notes_.push_back(std::move(text)); }
  // A plain-text table with aligned columns (widths counted in code points).
  std::string text() const;
  // The same as a Markdown table, for the README.
  std::string markdown() const;

 private:
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
};

// Goal columns: "< 20 ms: yes" / "< 20 ms: NO".
std::string verdict(const std::string& goal, bool met);

}  // namespace zavrix::bench
