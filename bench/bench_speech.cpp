// Speech: the time /api/tts adds beyond the speech service's own time, for a
// text of 1,000 characters. The service runs in this process with the real
// speech client pointed at a fake read-aloud service on loopback that thinks
// a fixed time and then streams audio of realistic size (about 220 s of
// speech at 48 kbit/s).
#include "backend/edge_speech.h"
#include "backend/http_server.h"
#include "backend/service.h"
#include "bench/bench_http.h"
#include "bench/fake_speech_service.h"
#include "bench/records.h"
#include "bench/sections.h"

#include <stdexcept>
#include <thread>

namespace zavrix::bench {
namespace fs = std::filesystem;

void bench_speech(const Config& config, Table& table) {
  constexpr auto kThink = std::chrono::milliseconds(200);
  // Matches the stated audio: 48 kbit/s is 6000 bytes/s, and 6000 × 220 s = 1,320,000 bytes.
  constexpr std::size_t kAudioBytes = 1'320'000;
  FakeSpeechService fake(kThink, kAudioBytes, 4096);

  ScratchDir scratch("zavrix-bench-speech");
  fs::create_directories(scratch.path() / "tmp");
  ServiceOptions options;
  EdgeSpeechOptions speech;
  speech.endpoint = fake.endpoint();
  options.speech = make_edge_speech_client(speech);
  options.temp_dir = scratch.path() / "tmp";
  options.cloud_function_url = "http://127.0.0.1:9";
  const auto service = setup_service(Keys{}, packaged_layout(scratch.path() / "app"), options);
  ServerOptions server_options;
  // Port 0 lets the system pick a free port, which server.port() reports once listen() has run;
  // listening before the thread starts means the client can connect at once.
  server_options.port = 0;
  server_options.log_level = LogLevel::warning;
  HttpServer server(service->routes, server_options);
  server.listen();
  std::thread loop([&server] { server.run(); });

  std::mt19937_64 rng(51);
  Json body = Json::object();
  body["text"] = chinese_text(1000, rng);
  body["emotion"] = "neutral";
  const std::string text = to_compact_text(body);
  KeepAliveClient client(server.port());
  const int runs = config.quick ? 3 : 12;
  Samples total_ms, added_ms;
  std::vector<std::pair<SteadyClock::time_point, SteadyClock::time_point>> spans;
  std::string failure;
  // Runs `runs + 1` requests: index 0 warms up and is timed only into `spans`.
  for (int i = 0; i <= runs; ++i) {
    const auto t0 = SteadyClock::now();
    const Reply r = client.post_json("/api/tts", text);
    const auto t1 = SteadyClock::now();
    // The body size must match exactly, so a short or error answer stops the loop instead of
    // skewing the times.
    if (r.status != 200 || r.body.size() != kAudioBytes) {
      failure = "status " + std::to_string(r.status) + ", " + std::to_string(r.body.size()) +
                " bytes: " + r.body.substr(0, 200);
      break;
    }
    spans.emplace_back(t0, t1);
    if (i == 0) continue;  // warm-up
    total_ms.add(ms_between(t0, t1));
    // Time added is total minus the fake's fixed 200 ms: a 212.4 ms request adds 12.4 ms.
    added_ms.add(ms_between(t0, t1) - static_cast<double>(kThink.count()));
  }
  // The server is stopped and its thread joined before throwing, so no joinable thread is
  // destroyed.
  server.stop();
  loop.join();
  if (!failure.empty()) throw std::runtime_error("/api/tts failed: " + failure);

  // Where the added time goes: one connection per request, in order.
  const auto lines = fake.timelines();
  Samples before_connect, handshake, between_messages, after_audio;
  // Pairs request i with the fake's i-th connection, assuming one connection per request in order.
  // Index 0, the warm-up, is skipped, and the shorter list bounds the loop.
  for (std::size_t i = 1; i < spans.size() && i < lines.size(); ++i) {
    before_connect.add(ms_between(spans[i].first, lines[i].accepted));
    handshake.add(ms_between(lines[i].accepted, lines[i].first_message));
    between_messages.add(ms_between(lines[i].first_message, lines[i].second_message));
    after_audio.add(ms_between(lines[i].last_frame, spans[i].second));
  }
  table.add({"speech", "/api/tts, 1,000 characters: time added, ms",
             median_range(added_ms, 1),
             "fake service's own time " + std::to_string(kThink.count()) + " ms; total " +
                 median_range(total_ms, 1),
             fixed(total_ms.median() / static_cast<double>(kThink.count()), 2) + "×", ""});
  table.add({"speech", "of which (p50, ms): until connected / WebSocket handshake / between the client's two messages / last audio frame to answer received",
             fixed(before_connect.median(), 1) + " / " + fixed(handshake.median(), 1) + " / " +
                 fixed(between_messages.median(), 1) + " / " + fixed(after_audio.median(), 1),
             "", "", ""});
}

}  // namespace zavrix::bench
