// Relay overhead: one chat turn through the service to an instant fake chat
// proxy, against the very request the service sent replayed straight to the
// fake on a new connection (as the service connects anew for every turn).
// Turns alternate with replays, so both see the same noise. Run twice: with
// the records on the disk (each save is flushed to it) and on tmpfs, which
// separates the cost of the disk flush from the service's own work.
#include "backend/tls.h"
#include "bench/bench_http.h"
#include "bench/records.h"
#include "bench/sections.h"
#include "tests/support/fake_http_server.h"

#include <stdexcept>

namespace zavrix::bench {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "5f2b8c1e9a7d4f60b3e2c8a91d7f6e5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e";

std::string raw_request_of(const testing::ReceivedRequest& r) {
  std::string raw = r.method + " " + r.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : r.headers) raw += name + ": " + value + "\r\n";
  return raw + "\r\n" + r.body;
}

}  // namespace

void bench_relay(const Config& config, Table& table) {
  std::mt19937_64 rng(21);
  const std::string answer = proxy_answer(rng);
  testing::FakeHttpServer fake([&answer](const testing::ReceivedRequest&) {
    testing::FakeReply reply;
    reply.body = answer;
    return reply;
  });

  const int turns = config.quick ? 50 : 300;
  for (const bool on_tmpfs : {false, true}) {
    ScratchDir scratch("zavrix-bench-relay");
    const PackagedService service = make_packaged_service(config.service_binary, scratch.path() / "app");
    std::unique_ptr<ScratchDir> shm;
    if (on_tmpfs) {
      shm = std::make_unique<ScratchDir>("zavrix-bench-relay", "/dev/shm");
      fs::create_directory_symlink(shm->path(), service.dir / "zavrix_data");
    }
    auto running = start_service(
        service, {"ZAVRIX_FC_URL=" + fake.base_url(), std::string("HMAC_SECRET=") + kSecret},
        scratch.path() / "service.log");
    KeepAliveClient client(kServicePort);
    // A session twenty messages in, one turn after another.
    const std::string body = chat_request(20, rng, uuid4(rng));
    for (int i = 0; i < 5; ++i) {
      const Reply r = client.post_json("/api/chat", body);
      if (r.status != 200) throw std::runtime_error("chat answered " + std::to_string(r.status) + ": " + r.body);
    }
    const std::string direct = raw_request_of(fake.received().back());

    Samples through, straight, added;
    int failures = 0;
    const double cpu0 = cpu_ms(running->pid());
    for (int i = 0; i < turns; ++i) {
      const auto t0 = SteadyClock::now();
      const Reply a = client.post_json("/api/chat", body);
      const auto t1 = SteadyClock::now();
      const Reply b = one_shot(fake.port(), direct);
      const auto t2 = SteadyClock::now();
      if (a.status != 200 || b.status != 200) ++failures;
      through.add(ms_between(t0, t1));
      straight.add(ms_between(t1, t2));
    }
    const double cpu_each = (cpu_ms(running->pid()) - cpu0) / turns;
    const double added_p50 = through.median() - straight.median();
    const double added_p99 = through.percentile(99) - straight.percentile(99);
    table.add({"chat relay", std::string("added per turn, records on ") +
                                 (on_tmpfs ? "tmpfs (no disk flush)" : "disk") + ", ms (" +
                                 std::to_string(turns) + " turns)",
               "p50 " + fixed(added_p50, 3) + " / p99 " + fixed(added_p99, 3) + "; service CPU " +
                   fixed(cpu_each, 3) + " a turn",
               "straight to the fake: p50 " + fixed(straight.median(), 3) + " / p99 " +
                   fixed(straight.percentile(99), 3) + "; through: p50 " + fixed(through.median(), 3),
               fixed(through.median() / straight.median(), 2) + "×",
               verdict("< 0.5 ms at p50", added_p50 < 0.5)});
    if (failures > 0) table.note("chat relay: " + std::to_string(failures) + " turns did not answer 200");
  }

  // Against an https chat proxy every turn first builds a client TLS context,
  // which loads the system's CA bundle; the loopback fake above is plain http,
  // so that part is measured on its own.
  Samples context_ms;
  for (int i = 0; i < (config.quick ? 3 : 10); ++i) {
    const auto t0 = SteadyClock::now();
    const auto context = make_client_tls_context();
    context_ms.add(ms_between(t0, SteadyClock::now()));
  }
  table.add({"chat relay", "client TLS context with the system CA bundle, built per https turn, ms",
             median_range(context_ms, 2), "", "", ""});
}

}  // namespace zavrix::bench
