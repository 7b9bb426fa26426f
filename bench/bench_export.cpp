// Export of 1,000 sessions of forty messages: time and peak memory. The
// anchor is the bare file work: reading the same 1,000 files and writing
// their bytes into one file flushed to the disk, done here in the bench.
#include "bench/bench_http.h"
#include "bench/records.h"
#include "bench/sections.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zavrix::bench {
namespace fs = std::filesystem;

namespace {

// Reads each record file whole into one string, then writes it with a single write() and an fsync.
// The time covers all three steps. Throws when the output cannot be opened or the write comes up
// short.
double copy_floor_ms(const fs::path& history, const std::vector<std::string>& ids, const fs::path& out) {
  const auto t0 = SteadyClock::now();
  std::string all;
  for (const std::string& id : ids) {
    std::ifstream in(history / (id + ".json"), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + out.string());
  const ssize_t n = ::write(fd, all.data(), all.size());
  ::fsync(fd);
  ::close(fd);
  // The check comes after close(), so the descriptor is released even on a short write.
  if (n != static_cast<ssize_t>(all.size())) throw std::runtime_error("short write");
  return ms_between(t0, SteadyClock::now());
}

}  // namespace

void bench_export(const Config& config, Table& table) {
  ScratchDir scratch("zavrix-bench-export");
  const PackagedService service = make_packaged_service(config.service_binary, scratch.path() / "app");
  fs::create_directories(service.history_dir());
  const std::vector<std::string> ids = write_records(service.history_dir(), 1000, 40, 41);
  auto running = start_service(service, {}, scratch.path() / "service.log");
  // Resident memory is read once, before any export.
  const double idle_rss =
      static_cast<double>(proc_status_kib(running->pid(), "VmRSS").value_or(0)) / 1024.0;

  Json body = Json::object();
  body["session_ids"] = ids;
  body["user_name"] = "张晓明";
  const std::string text = to_compact_text(body);
  KeepAliveClient client(kServicePort);
  const int runs = config.quick ? 2 : 5;
  Samples export_ms, floor_ms, ratio;
  double file_mib = 0;
  Samples export_cpu;
  for (int i = 0; i < runs; ++i) {
    // Service CPU is read around each request, so export_cpu holds the CPU time that one export
    // costs.
    const double cpu0 = cpu_ms(running->pid());
    const auto t0 = SteadyClock::now();
    const Reply r = client.post_json("/api/export", text);
    export_ms.add(ms_between(t0, SteadyClock::now()));
    export_cpu.add(cpu_ms(running->pid()) - cpu0);
    if (r.status != 200) throw std::runtime_error("export answered " + std::to_string(r.status) + ": " + r.body);
    const Json answer = parse_json(r.body);
    // Any count other than 1,000 records stops the bench and shows the answer.
    if (answer.value("records", 0) != 1000) throw std::runtime_error("export wrote " + r.body);
    // The export file's size is taken from the path in the answer; the value from the last run is
    // kept.
    file_mib = static_cast<double>(fs::file_size(answer.at("path").get<std::string>())) / (1024.0 * 1024.0);
    // The floor is measured right after each export, on the same files, into the scratch folder.
    floor_ms.add(copy_floor_ms(service.history_dir(), ids, scratch.path() / "copy.out"));
    // Each ratio pairs an export with the floor measured just after it.
    ratio.add(export_ms.values().back() / floor_ms.values().back());
  }
  const double hwm = static_cast<double>(proc_status_kib(running->pid(), "VmHWM").value_or(0)) / 1024.0;

  table.add({"export", "1,000 sessions of 40 messages: time, ms (CPU)",
             median_range(export_ms, 1) + " (CPU " + fixed(export_cpu.median(), 1) + ")",
             "read the files + write their bytes + fsync: " + median_range(floor_ms, 1),
             median_range(ratio, 1) + "×", ""});
  // Peak memory is given as a multiple of the export file's size.
  table.add({"export", "peak resident memory, VmHWM (MiB)", fixed(hwm, 1),
             "idle VmRSS " + fixed(idle_rss, 1) + "; export file " + fixed(file_mib, 1) + " MiB",
             fixed(hwm / file_mib, 1) + "× the file", ""});
}

}  // namespace zavrix::bench
