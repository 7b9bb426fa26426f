// zavrix-bench: runs every benchmark section against the service binary and
// prints one table. Figures only: nothing here fails on a number.
//
//   zavrix-bench --service build/zavrix-service --wrk-script bench/wrk_report.lua
//                [--quick] [--only start,load,history,relay,concurrency,export,speech]
//                [--markdown FILE] [--shared-network]
#include "bench/sections.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// 500 turns in flight need about a thousand descriptors in the service and
// as many here; children inherit the raised limit.
void raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t want = 8192;
  if (r.rlim_cur < want) {
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// The service listens on the fixed port 8750, which other programs on this
// machine may use too. In a network namespace of its own the run has a
// loopback to itself; children (the service, nginx, wrk) inherit it.
bool own_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zavrix::bench;
  Config config;
  std::string only;
  std::string markdown;
  bool shared_network = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--service") config.service_binary = next();
    else if (a == "--wrk-script") config.wrk_script = next();
    else if (a == "--wrk") config.wrk = next();
    else if (a == "--nginx") config.nginx = next();
    else if (a == "--quick") config.quick = true;
    else if (a == "--shared-network") shared_network = true;
    else if (a == "--only") only = "," + next() + ",";
    else if (a == "--markdown") markdown = next();
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  if (config.service_binary.empty() || config.wrk_script.empty()) {
    std::cerr << "usage: zavrix-bench --service PATH --wrk-script PATH [--quick] [--only LIST] "
                 "[--markdown FILE]\n";
    return 2;
  }
  config.service_binary = std::filesystem::absolute(config.service_binary);
  config.wrk_script = std::filesystem::absolute(config.wrk_script);
  raise_descriptor_limit();
  const bool isolated = !shared_network && own_loopback();

  const std::pair<const char*, std::function<void(const Config&, Table&)>> sections[] = {
      {"start", bench_cold_start},   {"load", bench_load},           {"history", bench_history},
      {"relay", bench_relay},        {"concurrency", bench_concurrency},
      {"export", bench_export},      {"speech", bench_speech},
  };

  Table table;
  const std::string load_before = load_average();
  for (const auto& [name, run] : sections) {
    if (!only.empty() && only.find("," + std::string(name) + ",") == std::string::npos) continue;
    std::cerr << "[bench] " << name << " ..." << std::endl;
    const auto t0 = SteadyClock::now();
    try {
      run(config, table);
    } catch (const std::exception& e) {
      table.add({name, "did not complete", e.what(), "", "", ""});
    }
    std::cerr << "[bench] " << name << " took " << fixed(ms_between(t0, SteadyClock::now()) / 1000, 1)
              << " s" << std::endl;
  }
  const std::string load_after = load_average();
  table.note("load average (1, 5, 15 min) before: " + load_before + "; after: " + load_after +
             " on " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores");
  table.note(isolated ? "run in a network namespace of its own (loopback only)"
                      : "run on the machine's shared loopback");
  table.note("value: median [min–max] of runs, or p50 / p99 over the requests named; "
             "ratio: value ÷ anchor, both measured in the same run");

  std::cout << table.text() << std::flush;
  if (!markdown.empty()) std::ofstream(markdown) << table.markdown();
  return 0;
}
