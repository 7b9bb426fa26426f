// 500 chat turns in flight at once against a fake chat proxy that holds each
// answer 5 s: every turn must be answered 200 and saved; /api/version is
// probed all along, and the service's peak memory read at the end.
#include "bench/bench_http.h"
#include "bench/records.h"
#include "bench/sections.h"
#include "tests/support/fake_http_server.h"

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zavrix::bench {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "5f2dfe12e34a78849baa87786803e5a2b994c9bf0e655a816dcd3f7c731529e5";
constexpr std::size_t kTurns = 500;

// One /api/version probe: when it started and how long it took; both are later compared with the
// burst's times to put it in a phase.
struct Probe {
  SteadyClock::time_point start;
  double ms;
};

// Records whose file parses and holds rounds == 1.
std::size_t saved_records(const fs::path& dir) {
  std::size_t n = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      const Json record = parse_json(text);
      if (record.value("rounds", 0) == 1) ++n;
    } catch (const std::exception&) {
    }
  }
  return n;
}

}  // namespace

void bench_concurrency(const Config& config, Table& table) {
  std::mt19937_64 rng(31);
  const std::string answer = proxy_answer(rng);
  // Every relayed turn gets the same body after 5 s, so all 500 turns are held open at the service
  // at the same time.
  testing::FakeHttpServer fake([&answer](const testing::ReceivedRequest&) {
    testing::FakeReply reply;
    reply.body = answer;
    reply.delay = std::chrono::seconds(5);
    return reply;
  });
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kTurns; ++i) bodies.push_back(chat_request(10, rng));

  const int runs = config.quick ? 1 : 3;
  Samples answered, saved, wait_p99, idle_p99, save_max, intake_max, hwm, idle_rss;
  for (int run = 0; run < runs; ++run) {
    ScratchDir scratch("zavrix-bench-concurrency");
    const PackagedService service = make_packaged_service(config.service_binary, scratch.path() / "app");
    auto running = start_service(
        service, {"ZAVRIX_FC_URL=" + fake.base_url(), std::string("HMAC_SECRET=") + kSecret},
        scratch.path() / "service.log");
    // One keep-alive connection serves both the idle loop and the prober thread; the loop ends
    // before the thread starts, so they never overlap.
    KeepAliveClient probe_client(kServicePort);
    // The anchor: the same probe, paced the same way, for as long as the
    // wait lasts, with nothing else in flight.
    Samples idle;
    // The idle window lasts 1 s in quick mode and 4 s otherwise.
    const auto idle_end = SteadyClock::now() + std::chrono::milliseconds(config.quick ? 1000 : 4000);
    while (SteadyClock::now() < idle_end) {
      const auto t0 = SteadyClock::now();
      probe_client.get("/api/version");
      idle.add(ms_between(t0, SteadyClock::now()));
      // The 2 ms pause matches the prober's pacing, so the idle p99 and the busy p99 are
      // comparable.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    idle_p99.add(idle.percentile(99));
    idle_rss.add(static_cast<double>(proc_status_kib(running->pid(), "VmRSS").value_or(0)) / 1024.0);

    // The fake's count keeps growing across runs, so this run's relayed turns are counted from
    // this baseline.
    const std::size_t relayed_before = fake.received_count();
    std::atomic<bool> stop{false};
    std::vector<Probe> probes;
    int probe_failures = 0;
    // The zero time point means "not yet". It is set once, at the first probe that sees all 500 of
    // this run's turns reach the fake, that is, once every turn is waiting on the proxy.
    SteadyClock::time_point all_relayed{};
    // probes, probe_failures and all_relayed are written only by this thread; the main thread
    // reads them only after join().
    std::thread prober([&] {
      while (!stop) {
        const auto t0 = SteadyClock::now();
        const Reply r = probe_client.get("/api/version");
        if (r.status == 200) {
          probes.push_back({t0, ms_between(t0, SteadyClock::now())});
        } else {
          ++probe_failures;
        }
        if (all_relayed == SteadyClock::time_point{} &&
            fake.received_count() - relayed_before >= kTurns) {
          all_relayed = SteadyClock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto burst_start = SteadyClock::now();
    const BurstResult burst = post_burst(kServicePort, "/api/chat", bodies, std::chrono::seconds(90));
    // The prober stops only after every turn of the burst has been answered or the 90 s limit has
    // passed.
    stop = true;
    prober.join();
    if (probe_failures > 0) {
      table.note("500 turns in flight: " + std::to_string(probe_failures) + " /api/version probes got no 200");
    }

    std::size_t ok = 0;
    for (int s : burst.statuses) ok += s == 200 ? 1 : 0;
    answered.add(static_cast<double>(ok));
    saved.add(static_cast<double>(saved_records(service.history_dir())));
    Samples waiting, intake, saving;
    // Example: burst at 0 s, all relayed at 0.4 s, first answer at 5.1 s. A probe from 0.2 s to
    // 0.21 s counts as intake, one from 1.0 s as waiting, and one that ends at 5.2 s as saving. A
    // probe that starts before the burst and ends before the first answer is dropped.
    for (const Probe& p : probes) {
      // The start time plus the measured duration, turned back into a clock time point, gives the
      // probe's end.
      const auto end = p.start + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double, std::milli>(p.ms));
      if (all_relayed != SteadyClock::time_point{} && p.start >= all_relayed && end <= burst.first_answer) {
        waiting.add(p.ms);
      } else if (p.start >= burst_start && end <= burst.first_answer) {
        intake.add(p.ms);
      } else if (end > burst.first_answer) {
        saving.add(p.ms);
      }
    }
    // NAN marks a run with no waiting probes, for example when the fake never saw all 500 turns.
    wait_p99.add(waiting.empty() ? NAN : waiting.percentile(99));
    intake_max.add(intake.empty() ? 0 : intake.max());
    save_max.add(saving.empty() ? 0 : saving.max());
    hwm.add(static_cast<double>(proc_status_kib(running->pid(), "VmHWM").value_or(0)) / 1024.0);
  }

  // The verdict takes the worst run: all 500 must be answered and saved in every run.
  table.add({"500 turns in flight", "answered 200 / saved with rounds 1 (of 500)",
             median_range(answered, 0) + " / " + median_range(saved, 0),
             "fake chat proxy holds each answer 5 s", "",
             verdict("all 500", answered.min() == kTurns && saved.min() == kTurns)});
  // The ratio compares the median busy p99 with the median idle p99.
  table.add({"500 turns in flight", "/api/version p99 while the 500 wait, ms",
             median_range(wait_p99, 2), "idle p99: " + median_range(idle_p99, 2),
             fixed(wait_p99.median() / idle_p99.median(), 1) + "×",
             verdict("< 10 ms", wait_p99.median() < 10)});
  table.add({"500 turns in flight", "/api/version slowest answer while the 500 arrive / are saved, ms",
             median_range(intake_max, 1) + " / " + median_range(save_max, 1), "", "", ""});
  // The peak is set against the idle resident memory read before that run's burst.
  table.add({"500 turns in flight", "peak resident memory, VmHWM (MiB)", median_range(hwm, 1),
             "idle VmRSS before: " + median_range(idle_rss, 1),
             fixed(hwm.median() / idle_rss.median(), 1) + "×",
             verdict("< 64 MiB", hwm.median() < 64)});
}

}  // namespace zavrix::bench
