// Cold start: exec of the service to its first 200 on /api/version, and its
// resident memory once idle; beside nginx started the same way.
#include "bench/bench_http.h"
#include "bench/sections.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace zavrix::bench {
namespace fs = std::filesystem;

namespace {

// The last 600 characters of a log, enough to show a start-up error inside an exception message.
std::string tail_of(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

// A service stopped a moment ago may still hold the port while it exits.
bool wait_port_free(unsigned short port) {
  // Up to 500 checks 10 ms apart, about five seconds in all.
  for (int i = 0; i < 500; ++i) {
    if (port_free(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

long rss_with_children_kib(pid_t pid) {
  // A process whose status cannot be read adds 0 instead of failing the measurement.
  long total = proc_status_kib(pid, "VmRSS").value_or(0);
  for (pid_t c : child_pids(pid)) total += proc_status_kib(c, "VmRSS").value_or(0);
  return total;
}

}  // namespace

std::unique_ptr<Child> start_service(const PackagedService& service,
                                     const std::vector<std::string>& env,
                                     const fs::path& log_file) {
  // A busy port would make the readiness check below reach whatever program holds it, so that case
  // is refused up front.
  if (!wait_port_free(kServicePort)) {
    throw std::runtime_error("127.0.0.1:8750 is taken by another program; stop it and run again");
  }
  auto child = std::make_unique<Child>(std::vector<std::string>{service.exe.string()}, env, log_file);
  // The returned Child owns the process; the caller keeps it for as long as the service should
  // run.
  if (!wait_for_200(kServicePort, "/api/version", std::chrono::seconds(20))) {
    throw std::runtime_error("the service did not answer /api/version: " + tail_of(log_file));
  }
  return child;
}

void write_nginx_config(const fs::path& prefix, const fs::path& root) {
  fs::create_directories(prefix / "logs");
  std::ofstream conf(prefix / "nginx.conf");
  // One worker, as the service has one event loop. Every request is logged,
  // as the service logs every request in its standalone run.
  conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
       << (::geteuid() == 0 ? "user www-data;\n" : "")
       << "pid " << (prefix / "nginx.pid").string() << ";\n"
       << "error_log " << (prefix / "logs" / "error.log").string() << " warn;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n"
       << "  access_log " << (prefix / "logs" / "access.log").string() << ";\n"
       << "  keepalive_requests 1000000;\n"
       << "  default_type application/json;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << kNginxPort << ";\n"
       << "    root " << root.string() << ";\n"
       << "  }\n"
       << "}\n";
}

std::unique_ptr<Child> start_nginx(const Config& config, const fs::path& prefix,
                                   const fs::path& root, bool wait) {
  if (!wait_port_free(kNginxPort)) {
    throw std::runtime_error("127.0.0.1:8751 is taken by another program; stop it and run again");
  }
  (void)root;
  auto child = std::make_unique<Child>(
      std::vector<std::string>{config.nginx.string(), "-p", prefix.string() + "/", "-c",
                               (prefix / "nginx.conf").string(), "-e",
                               (prefix / "logs" / "error.log").string()},
      std::vector<std::string>{}, prefix / "logs" / "stderr.log");
  // With `wait` false the process is returned right after it starts, without checking that it
  // serves.
  if (wait && !wait_for_200(kNginxPort, "/version.json", std::chrono::seconds(20))) {
    throw std::runtime_error("nginx did not come up: " + tail_of(prefix / "logs" / "error.log") +
                             tail_of(prefix / "logs" / "stderr.log"));
  }
  return child;
}

void bench_cold_start(const Config& config, Table& table) {
  ScratchDir scratch("zavrix-bench-start");
  const PackagedService service = make_packaged_service(config.service_binary, scratch.path() / "app");
  const fs::path prefix = scratch.path() / "nginx";
  const fs::path www = scratch.path() / "www";
  fs::create_directories(www);
  // A fixed body, because only nginx's readiness is measured here, not its bytes.
  std::ofstream(www / "version.json") << R"({"version":"S1.2.0"})";
  write_nginx_config(prefix, www);

  const int runs = config.quick ? 5 : 15;
  Samples service_ms, nginx_ms, service_rss, nginx_rss, ratios, no_ca_ms, no_ca_rss;
  Samples service_cpu, nginx_cpu, no_ca_cpu, true_ms;
  // Exec to the first 200 (and the CPU used by then), then the resident
  // memory once idle.
  const auto start_once = [&](const std::vector<std::string>& env, Samples& ms, Samples& rss,
                              Samples& cpu) {
    if (!wait_port_free(kServicePort)) throw std::runtime_error("127.0.0.1:8750 is taken");
    const auto t0 = SteadyClock::now();
    Child child({service.exe.string()}, env, scratch.path() / "service.log");
    if (!wait_for_200(kServicePort, "/api/version", std::chrono::seconds(20))) {
      throw std::runtime_error("the service did not start: " + tail_of(scratch.path() / "service.log"));
    }
    ms.add(ms_between(t0, SteadyClock::now()));
    // CPU is read at the first 200, before the idle wait, so it counts start-up work only.
    cpu.add(cpu_ms(child.pid()));
    // A pause of 300 ms lets the process settle to idle before its resident memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss.add(static_cast<double>(proc_status_kib(child.pid(), "VmRSS").value_or(0)) / 1024.0);
    // Each run stops its process, so the next start finds the port free.
    child.stop();
  };
  for (int i = 0; i < runs; ++i) {
    // The first run also pays for loading the binary from disk; it is
    // measured like the others.
    start_once({}, service_ms, service_rss, service_cpu);
    // Diagnosis: the same start with an empty certificate store, which shows
    // what loading the system's CA bundle at set-up costs.
    start_once({"SSL_CERT_FILE=/dev/null"}, no_ca_ms, no_ca_rss, no_ca_cpu);
    {
      const auto t0 = SteadyClock::now();
      auto child = start_nginx(config, prefix, www, true);
      nginx_ms.add(ms_between(t0, SteadyClock::now()));
      double cpu = cpu_ms(child->pid());
      // nginx's time sums the master and its worker processes, as its memory does below.
      for (pid_t c : child_pids(child->pid())) cpu += cpu_ms(c);
      nginx_cpu.add(cpu);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      nginx_rss.add(static_cast<double>(rss_with_children_kib(child->pid())) / 1024.0);
      child->stop();
    }
    // Pairs the two starts of this iteration, the last sample in each list.
    ratios.add(service_ms.values().back() / nginx_ms.values().back());
    {
      // The machine's floor for making a process at all.
      const auto t0 = SteadyClock::now();
      // The time for a process that does nothing gives a floor for the start-up numbers above it.
      Child child({"/bin/true"}, {}, "/dev/null");
      child.wait_exit(std::chrono::seconds(10));
      true_ms.add(ms_between(t0, SteadyClock::now()));
    }
  }

  table.add({"cold start", "exec to first 200 on /api/version, ms (CPU used by then)",
             median_range(service_ms, 2) + " (CPU " + fixed(service_cpu.median(), 2) + ")",
             "nginx exec to first 200: " + median_range(nginx_ms, 2) + " (CPU " +
                 fixed(nginx_cpu.median(), 2) + ")",
             median_range(ratios, 2) + "×", verdict("< 20 ms", service_ms.median() < 20)});
  table.add({"cold start", "baseline: exec of /bin/true to its exit, ms", median_range(true_ms, 2), "", "", ""});
  // VmRSS comes in KiB; the division by 1024 above turns it into MiB.
  table.add({"cold start", "idle resident memory, VmRSS (MiB)", median_range(service_rss, 1),
             "nginx master+worker: " + median_range(nginx_rss, 1),
             fixed(service_rss.median() / nginx_rss.median(), 2) + "×",
             verdict("< 10 MiB", service_rss.median() < 10)});
  table.add({"cold start", "diagnosis: the same without the CA bundle (SSL_CERT_FILE=/dev/null)",
             median_range(no_ca_ms, 2) + " ms (CPU " + fixed(no_ca_cpu.median(), 2) + "); " +
                 median_range(no_ca_rss, 1) + " MiB",
             "with it: " + fixed(service_ms.median(), 2) + " ms (CPU " +
                 fixed(service_cpu.median(), 2) + "); " + fixed(service_rss.median(), 1) + " MiB",
             fixed(no_ca_ms.median() / service_ms.median(), 2) + "×", ""});
}

}  // namespace zavrix::bench
