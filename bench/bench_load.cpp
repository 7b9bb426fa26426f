// Throughput and latency under wrk on loopback, keep-alive and a new
// connection per request, beside nginx (one worker) serving the same bytes as
// a static file. Service and nginx take turns, so both see the same noise.
#include "bench/bench_http.h"
#include "bench/records.h"
#include "bench/sections.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace zavrix::bench {
namespace fs = std::filesystem;

namespace {

// One wrk run's summary, converted from the microsecond fields its script prints.
struct WrkResult {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long errors = 0;
};

WrkResult run_wrk(const Config& config, const fs::path& scratch, const std::string& url,
                  bool close_each, int seconds) {
  // The old output is removed first, so a run that prints nothing cannot be read as the previous
  // result.
  const fs::path out = scratch / "wrk.out";
  fs::remove(out);
  // One wrk thread and 16 connections for every case; the Lua script in config.wrk_script supplies
  // the "WRK" summary line parsed below.
  std::vector<std::string> argv = {config.wrk.string(), "-t1",  "-c16",
                                   "-d" + std::to_string(seconds) + "s", "--timeout", "5s",
                                   "-s", config.wrk_script.string()};
  if (close_each) {
    argv.push_back("-H");
    argv.push_back("Connection: close");
  }
  argv.push_back(url);
  Child wrk(argv, {}, out);
  // The wait allows the run's own duration plus 30 s of slack before giving up.
  if (!wrk.wait_exit(std::chrono::seconds(seconds + 30))) throw std::runtime_error("wrk did not end");
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = text.find("WRK ");
  if (at == std::string::npos) throw std::runtime_error("wrk printed no result: " + text);
  std::map<std::string, double> v;
  // Takes only the rest of the "WRK " line, then splits it into space-separated name=value fields.
  std::istringstream fields(text.substr(at + 4, text.find('\n', at) - at - 4));
  std::string field;
  while (fields >> field) {
    const std::size_t eq = field.find('=');
    // Each field is cut at its first '='; a key wrk never printed later reads as 0 through
    // map::operator[].
    v[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
  }
  WrkResult r;
  // Requests per second from a count and a µs duration: 90000 requests over 3000000 µs gives 30000
  // req/s.
  r.rps = v["requests"] / (v["duration_us"] / 1e6);
  r.p50_ms = v["p50_us"] / 1000.0;
  r.p99_ms = v["p99_us"] / 1000.0;
  r.errors = static_cast<long>(v["errors"]);
  return r;
}

// Per-case accumulators, one sample per repetition; `ratio` holds service req/s over nginx req/s
// for the same repetition.
struct Case {
  std::string label;
  std::string service_target;
  std::string nginx_target;
  bool close_each;
  // Only the /api/version cases are judged against the 0.70× target; the history cases are
  // reported without a verdict.
  bool has_goal;
  Samples service_rps, nginx_rps, ratio, service_p50, service_p99, nginx_p50, nginx_p99;
  long errors = 0;
};

// Medians over repetitions of each run's own p50 and p99.
std::string latency_text(const Samples& p50, const Samples& p99) {
  return "p50 " + fixed(p50.median(), 2) + " / p99 " + fixed(p99.median(), 2) + " ms";
}

}  // namespace

void bench_load(const Config& config, Table& table) {
  ScratchDir scratch("zavrix-bench-load");
  const PackagedService service = make_packaged_service(config.service_binary, scratch.path() / "app");
  // A trainee's history: a hundred sessions of forty messages.
  fs::create_directories(service.history_dir());
  // The service must see records before it starts, so the history exists when it first answers.
  write_records(service.history_dir(), 100, 40, 7);
  auto running = start_service(service, {}, scratch.path() / "service.log");

  // nginx serves the very bytes the service answers.
  const fs::path www = scratch.path() / "www";
  fs::create_directories(www);
  KeepAliveClient client(kServicePort);
  // The bodies are fetched from the running service and written out as files, so nginx answers
  // with exactly the same bytes.
  const Reply version = client.get("/api/version");
  const Reply history = client.get("/api/history?limit=20");
  if (version.status != 200 || history.status != 200) throw std::runtime_error("service not ready");
  std::ofstream(www / "version.json") << version.body;
  std::ofstream(www / "history.json") << history.body;
  const fs::path prefix = scratch.path() / "nginx";
  write_nginx_config(prefix, www);
  auto nginx = start_nginx(config, prefix, www, true);

  std::vector<Case> cases = {
      {"/api/version, keep-alive", "/api/version", "/version.json", false, true, {}, {}, {}, {}, {}, {}, {}},
      {"/api/version, new connection each", "/api/version", "/version.json", true, true, {}, {}, {}, {}, {}, {}, {}},
      {"/api/history?limit=20, keep-alive", "/api/history?limit=20", "/history.json", false, false, {}, {}, {}, {}, {}, {}, {}},
      {"/api/history?limit=20, new connection each", "/api/history?limit=20", "/history.json", true, false, {}, {}, {}, {}, {}, {}, {}},
  };
  const int reps = config.quick ? 1 : 3;
  const int seconds = config.quick ? 1 : 3;
  const std::string service_url = "http://127.0.0.1:" + std::to_string(kServicePort);
  const std::string nginx_url = "http://127.0.0.1:" + std::to_string(kNginxPort);
  // Even repetitions run the service first, odd ones nginx first, so neither side always gets the
  // warmer or colder machine.
  for (int rep = 0; rep < reps; ++rep) {
    for (Case& c : cases) {
      WrkResult s, n;
      if (rep % 2 == 0) {
        s = run_wrk(config, scratch.path(), service_url + c.service_target, c.close_each, seconds);
        n = run_wrk(config, scratch.path(), nginx_url + c.nginx_target, c.close_each, seconds);
      } else {
        n = run_wrk(config, scratch.path(), nginx_url + c.nginx_target, c.close_each, seconds);
        s = run_wrk(config, scratch.path(), service_url + c.service_target, c.close_each, seconds);
      }
      c.service_rps.add(s.rps);
      c.nginx_rps.add(n.rps);
      // The ratio is taken per repetition, pairing runs made back to back.
      c.ratio.add(s.rps / n.rps);
      c.service_p50.add(s.p50_ms);
      c.service_p99.add(s.p99_ms);
      c.nginx_p50.add(n.p50_ms);
      c.nginx_p99.add(n.p99_ms);
      // Errors of both servers are summed and only reported as a note, not as part of the verdict.
      c.errors += s.errors + n.errors;
    }
  }

  for (const Case& c : cases) {
    table.add({"load (wrk -t1 -c16)", c.label + ": req/s",
               median_range(c.service_rps, 0) + "; " + latency_text(c.service_p50, c.service_p99),
               "nginx: " + median_range(c.nginx_rps, 0) + "; " + latency_text(c.nginx_p50, c.nginx_p99),
               median_range(c.ratio, 2) + "×",
               c.has_goal ? verdict("≥ 0.70× nginx", c.ratio.median() >= 0.70) : ""});
    // Only cases where wrk counted errors get a note.
    if (c.errors > 0) {
      table.note(c.label + ": wrk counted " + std::to_string(c.errors) + " errors");
    }
  }
}

}  // namespace zavrix::bench
