// The history listing (limit=20) over 10,000 and 100,000 records, large
// (forty-message conversations) and small (one round). Names beyond the first
// few dozen files are hard links to them (see write_records): the listing
// reads twenty whole files either way. The anchor is the
// bare work on names: reading the folder's names and sorting them, done here
// in the bench process on the same folder with plain readdir.
#include "bench/bench_http.h"
#include "bench/records.h"
#include "bench/sections.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace zavrix::bench {
namespace fs = std::filesystem;

namespace {

struct Point {
  std::string shape;
  std::size_t records = 0;
  Samples listing_ms;
  Samples names_ms;
  Samples listing_cpu_ms;  // per listing, one figure per block
  Samples names_cpu_ms;
};

// The floor of the work on names: readdir, keep the ".json" names, sort them.
Samples names_only(const fs::path& dir, int runs, double* cpu_each) {
  Samples s;
  const double cpu0 = thread_cpu_ms();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = SteadyClock::now();
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw std::runtime_error("cannot read " + dir.string());
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name.size() > 5 && name.substr(name.size() - 5) == ".json") names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end(), std::greater<>());
    s.add(ms_between(t0, SteadyClock::now()));
  }
  *cpu_each = (thread_cpu_ms() - cpu0) / runs;
  return s;
}

// One block: start the service on the folder, `runs` listings, stop; then the
// names-only anchor as many times on the same folder.
void measure_block(const PackagedService& service, const fs::path& log, int runs, Point& p) {
  auto running = start_service(service, {}, log);
  KeepAliveClient client(kServicePort);
  for (int i = 0; i < 2; ++i) client.get("/api/history?limit=20");
  const double cpu0 = cpu_ms(running->pid());
  for (int i = 0; i < runs; ++i) {
    const auto t0 = SteadyClock::now();
    const Reply r = client.get("/api/history?limit=20");
    p.listing_ms.add(ms_between(t0, SteadyClock::now()));
    if (r.status != 200) throw std::runtime_error("listing answered " + std::to_string(r.status));
  }
  p.listing_cpu_ms.add((cpu_ms(running->pid()) - cpu0) / runs);
  running->stop();
  double names_cpu = 0;
  const Samples names = names_only(service.history_dir(), runs, &names_cpu);
  for (double v : names.values()) p.names_ms.add(v);
  p.names_cpu_ms.add(names_cpu);
}

std::string size_text(const fs::path& dir) {
  std::uintmax_t total = 0;
  int n = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    total += e.file_size();
    if (++n == 200) break;
  }
  return fixed(static_cast<double>(total) / n / 1024.0, 1) + " KiB";
}

}  // namespace

void bench_history(const Config& config, Table& table) {
  const std::size_t small_count = config.quick ? 1000 : 10000;
  const std::size_t large_count = config.quick ? 10000 : 100000;
  struct Shape {
    std::string label;
    std::size_t messages;
    std::unique_ptr<ScratchDir> scratch;
    PackagedService service;
  };
  std::vector<Shape> shapes;
  for (const auto& [label, messages] : {std::pair<std::string, std::size_t>{"40 messages", 40},
                                        std::pair<std::string, std::size_t>{"2 messages", 2}}) {
    Shape s{label, messages, std::make_unique<ScratchDir>("zavrix-bench-history"), {}};
    s.service = make_packaged_service(config.service_binary, s.scratch->path() / "app");
    fs::create_directories(s.service.history_dir());
    shapes.push_back(std::move(s));
  }

  // Large and small records take turns in blocks, so both see the same noise.
  std::vector<Point> points;  // large@small_count, small@small_count, large@large_count, small@large_count
  for (const std::size_t count : {small_count, large_count}) {
    for (Shape& s : shapes) {
      const std::size_t have = count == small_count ? 0 : small_count;
      write_records(s.service.history_dir(), count - have, s.messages, count == small_count ? 11 : 13, true);
      Point p;
      p.shape = s.label + " (" + size_text(s.service.history_dir()) + " a file)";
      p.records = count;
      points.push_back(std::move(p));
    }
    Point* pair[2] = {&points[points.size() - 2], &points[points.size() - 1]};
    const int blocks = 6;
    const int runs = count == small_count ? (config.quick ? 10 : 35) : (config.quick ? 5 : 10);
    for (int b = 0; b < blocks; ++b) {
      for (int k = 0; k < 2; ++k) {
        const int i = (b % 2 == 0) ? k : 1 - k;
        measure_block(shapes[i].service, shapes[i].scratch->path() / "service.log", runs, *pair[i]);
      }
    }
  }

  for (const Point& p : points) {
    const bool goal_row = p.records == small_count;
    table.add({"history listing", std::to_string(p.records) + " records of " + p.shape +
                                      ": limit=20, ms (" + std::to_string(p.listing_ms.size()) + " requests)",
               "p50 " + fixed(p.listing_ms.median(), 2) + " / p99 " + fixed(p.listing_ms.percentile(99), 2) +
                   "; CPU " + fixed(p.listing_cpu_ms.median(), 2),
               "readdir+sort floor: p50 " + fixed(p.names_ms.median(), 2) + "; CPU " +
                   fixed(p.names_cpu_ms.median(), 2),
               fixed(p.listing_cpu_ms.median() / p.names_cpu_ms.median(), 2) + "× (CPU)",
               goal_row ? verdict("p50 < 5 ms at " + std::to_string(small_count), p.listing_ms.median() < 5) : ""});
  }
  // Large minus small at each count: the part that depends on file sizes,
  // on CPU time, which the other programs on the machine disturb least.
  const auto cpu = [&](int i) { return points[i].listing_cpu_ms.median(); };
  const double extra_at_small = cpu(0) - cpu(1);
  const double extra_at_large = cpu(2) - cpu(3);
  const double growth = cpu(2) / cpu(0);
  const double growth_names = points[2].names_cpu_ms.median() / points[0].names_cpu_ms.median();
  // Allowance for noise: 5% of the listing's CPU at the larger count, at least 0.5 ms.
  const double allowance = std::max(0.5, 0.05 * cpu(2));
  table.add({"history listing", "large minus small records, CPU ms a listing (at " +
                                    std::to_string(small_count) + " → " + std::to_string(large_count) + ")",
             fixed(extra_at_small, 2) + " → " + fixed(extra_at_large, 2),
             "10× the names: listing CPU " + fixed(growth, 1) + "×, readdir+sort floor " +
                 fixed(growth_names, 1) + "×",
             "",
             verdict("size part flat (±" + fixed(allowance, 1) + " ms)",
                     std::abs(extra_at_large - extra_at_small) <= allowance)});
}

}  // namespace zavrix::bench
