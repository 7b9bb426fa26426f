/*
 * Helpers shared by the benchmark sections: summary statistics over samples, child processes whose
 * output goes to a log file, per-process memory, CPU time and children read from /proc, loopback
 * port probes, a packaged service folder, temporary folders, and the result table. Samples keeps
 * the raw values and sorts a copy for each percentile query. Child owns one spawned process until
 * it is reaped, and the destructor calls stop, so destroying a Child ends its process. Table
 * collects rows and notes and renders them as aligned text or as Markdown.
 */
#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zavrix::bench {
namespace fs = std::filesystem;

// Nearest-rank: the value at position ceil(p/100·n) of the sorted values, counted from one. With
// four values, p=50 gives rank 2, the second smallest; p=0 gives rank 0, which is clamped to the
// smallest; p=100 gives the largest.
double Samples::percentile(double p) const {
  if (values_.empty()) return NAN;
  std::vector<double> v = values_;
  std::sort(v.begin(), v.end());
  const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  // The min keeps a p above 100 from indexing past the end.
  return v[std::min(index, v.size() - 1)];
}

double Samples::min() const {
  return values_.empty() ? NAN : *std::min_element(values_.begin(), values_.end());
}

double Samples::max() const {
  return values_.empty() ? NAN : *std::max_element(values_.begin(), values_.end());
}

std::string fixed(double v, int digits) {
  // NaN is what the Samples accessors return when there is no data, and it prints as n/a instead
  // of nan.
  if (std::isnan(v)) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string median_range(const Samples& s, int digits, const std::string& unit) {
  if (s.empty()) return "n/a";
  std::string out = fixed(s.median(), digits) + unit;
  // A single run has no spread, so only the median is shown.
  if (s.size() > 1) out += " [" + fixed(s.min(), digits) + "–" + fixed(s.max(), digits) + "]";
  return out;
}

// Spawns argv[0] as a path, which posix_spawn does not look up in PATH.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
             const fs::path& log_file) {
  std::vector<std::string> env_text;
  // An inherited variable is dropped when extra_env names the same variable. With HOME=a inherited
  // and HOME=b in extra_env, only HOME=b reaches the child.
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra_env) {
      if (x.substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env_text.push_back(entry);
  }
  for (const std::string& x : extra_env) env_text.push_back(x);

  std::vector<char*> args;
  // The pointers point into the strings of argv and env_text, which outlive the posix_spawn call.
  // The trailing nullptr ends each list.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The dup2 action runs after the open, so stderr becomes a copy of the log file descriptor
  // rather than of the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

Child::~Child() { stop(); }

// Once waitpid has collected the child, reaped_ stops any further waitpid on a pid the system may
// have given to another process.
bool Child::running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

bool Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  // Polls every 5 ms, so the answer can lag the child's exit by up to that much.
  while (running()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Child::stop() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Up to 300 polls 10 ms apart give the child about three seconds to exit on SIGTERM before
  // SIGKILL and a blocking waitpid.
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

// Reads 1234 from "VmRSS:    1234 kB": stol skips the blanks and stops at the unit. If the process
// is gone, the stream is unreadable, and nothing is returned.
std::optional<long> proc_status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return std::nullopt;
}

// Sums the first schedstat field of each thread, nanoseconds on a CPU, and divides by 1e6. The
// error_code form makes a missing process yield 0. A thread that ends mid-scan fails its read and
// is skipped.
double cpu_ms(pid_t pid) {
  double total_ns = 0;
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total_ns += ns;
  }
  return total_ns / 1e6;
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // 2 s and 500000 ns give 2000.5 ms.
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> out;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only numeric /proc entries are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...: comm may hold blanks, so start after ')'.
    const std::size_t close = stat.rfind(')');
    // A process that vanished after listing leaves an empty line with no ')' and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    // state is read only to step past it to ppid.
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool port_free(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect means something accepts on the port. Any failure counts as free.
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return !taken;
}

PackagedService make_packaged_service(const fs::path& service_binary, const fs::path& dir) {
  PackagedService p;
  p.dir = dir;
  fs::create_directories(dir / "frontend");
  p.exe = dir / service_binary.filename();
  // A hard link where the folders share a file system: the binary with its
  // debug information is large, and its content is the same.
  std::error_code ec;
  // If linking fails, for example across file systems or because p.exe already exists, the binary
  // is copied over any earlier copy.
  fs::create_hard_link(service_binary, p.exe, ec);
  if (ec) fs::copy_file(service_binary, p.exe, fs::copy_options::overwrite_existing);
  return p;
}

ScratchDir::ScratchDir(const std::string& prefix, fs::path base) {
  if (base.empty()) base = fs::temp_directory_path();
  std::random_device rd;
  // Up to 100 random names of the form prefix-N with N below a billion. create_directory reports
  // false for an existing name, so an existing folder is never taken, and the error_code form
  // moves on instead of throwing.
  for (int i = 0; i < 100; ++i) {
    fs::path candidate = base / (prefix + "-" + std::to_string(rd() % 1000000000u));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder in " + base.string());
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Errors are ignored so the destructor never throws.
  fs::remove_all(path_, ignored);
}

namespace {

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), that is, code points: the
// three-byte dash in median_range counts as one.
std::size_t display_width(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string pad(const std::string& s, std::size_t width) {
  const std::size_t w = display_width(s);
  // A string at or over width comes back unpadded.
  return s + std::string(width > w ? width - w : 0, ' ');
}

}  // namespace

std::string Table::text() const {
  const std::vector<std::string> head = {"section", "figure", "value", "anchor", "ratio", "goal"};
  std::vector<std::size_t> width(head.size());
  // Widths start at the header's and grow to the widest cell in any row.
  for (std::size_t i = 0; i < head.size(); ++i) width[i] = display_width(head[i]);
  const auto cells = [](const Row& r) {
    return std::vector<std::string>{r.section, r.figure, r.value, r.anchor, r.ratio, r.goal};
  };
  for (const Row& r : rows_) {
    const auto c = cells(r);
    for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], display_width(c[i]));
  }
  std::string out;
  const auto line = [&](const std::vector<std::string>& c) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      // The last column is not padded, so lines carry no trailing blanks.
      out += (i ? " | " : "") + (i + 1 < c.size() ? pad(c[i], width[i]) : c[i]);
    }
    out += "\n";
  };
  line(head);
  std::vector<std::string> rule;
  for (std::size_t w : width) rule.push_back(std::string(w, '-'));
  line(rule);
  for (const Row& r : rows_) line(cells(r));
  for (const std::string& n : notes_) out += "* " + n + "\n";
  return out;
}

std::string Table::markdown() const {
  std::string out = "| section | figure | value | anchor | ratio | goal |\n|---|---|---|---|---|---|\n";
  for (const Row& r : rows_) {
    out += "| " + r.section + " | " + r.figure + " | " + r.value + " | " + r.anchor + " | " +
           r.ratio + " | " + r.goal + " |\n";
  }
  // The first note follows the table after a blank line. A closing newline is added only when
  // there are notes.
  for (const std::string& n : notes_) out += "\n- " + n;
  if (!notes_.empty()) out += "\n";
  return out;
}

std::string verdict(const std::string& goal, bool met) {
  return goal + (met ? ": met" : ": MISSED");
}

}  // namespace zavrix::bench
