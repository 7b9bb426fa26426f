// zavrix-soak: mixed load at a steady rate against the real program, for a
// given number of seconds (default 600): session listings, session details,
// chat turns through an instant fake chat proxy, and exports. Every few
// seconds it samples the program's resident memory and open descriptors.
// At the end it prints the samples, latency per kind, and a verdict: no
// failed request, and memory and descriptors flat (the last minute against
// the first minute after warm-up).
//
// Usage: zavrix-soak [seconds] [requests per second]
#include "tests/reliability/child_service.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace zavrix;
using namespace zavrix::testing;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

enum Kind { kListing, kDetail, kChat, kExport, kKinds };
const char* const kKindNames[kKinds] = {"listing", "detail", "chat", "export"};

struct Sample {
  double at_seconds;
  long rss_kib;
  int fds;
  long requests;
  long failures;
};

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int open_fds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

constexpr int kSessions = 40;
constexpr std::size_t kKeptMessages = 16;

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
  const double rate = argc > 2 ? std::atof(argv[2]) : 40;
  if (seconds <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: %s [seconds] [requests per second]\n", argv[0]);
    return 2;
  }

  FakeHttpServer proxy([](const ReceivedRequest&) {
    FakeReply reply;
    reply.body =
        R"({"id":"soak","choices":[{"index":0,"message":{"role":"assistant","content":"好的，我明白您的意思。"}}],"usage":{"total_tokens":42}})";
    return reply;
  });
  ChildService service({{"ZAVRIX_FC_URL", proxy.base_url()}, {"HMAC_SECRET", std::string(64, 'b')}});
  service.start();
  std::printf("zavrix-service pid %d in %s; %.0f s at %.0f requests/s\n", service.pid(),
              service.folder().c_str(), seconds, rate);

  // Sessions with a conversation of steady size, so records stop growing.
  std::vector<std::string> ids;
  std::vector<Json> conversations(kSessions, Json::array());
  for (int i = 0; i < kSessions; ++i) ids.push_back("soak-" + std::to_string(i));

  std::mutex mutex;  // guards conversations and the figures below
  std::vector<double> latencies[kKinds];
  long counts[kKinds] = {};
  long failures = 0;
  std::string first_failure;

  const auto run_one = [&](Kind kind, std::mt19937& random) {
    const int s = std::uniform_int_distribution<int>(0, kSessions - 1)(random);
    const auto started = Clock::now();
    HttpResult r;
    try {
      switch (kind) {
        case kListing:
          r = http_get(kServicePort, "/api/history?limit=20");
          break;
        case kDetail:
          r = http_get(kServicePort, "/api/history/" + ids[static_cast<std::size_t>(s)]);
          if (r.status == 404) r.status = 200;  // not yet made by a first turn
          break;
        case kChat: {
          Json messages;
          {
            std::lock_guard lock(mutex);
            messages = conversations[static_cast<std::size_t>(s)];
          }
          messages.push_back(Json{{"role", "user"}, {"content", "请问这个课程适合我家孩子吗？我们之前试过别的。"}});
          Json body = Json::object();
          body["mode"] = s % 2 ? "parent" : "coach";
          body["session_id"] = ids[static_cast<std::size_t>(s)];
          body["messages"] = messages;
          r = http_post_json(kServicePort, "/api/chat", body);
          if (r.status == 200) {
            messages.push_back(Json{{"role", "assistant"}, {"content", r.json()["reply"]}});
            while (messages.size() > kKeptMessages) messages.erase(messages.begin());
            std::lock_guard lock(mutex);
            conversations[static_cast<std::size_t>(s)] = std::move(messages);
          }
          break;
        }
        case kExport: {
          Json body = Json::object();
          body["session_ids"] = Json::array();
          for (int k = 0; k < 10; ++k) body["session_ids"].push_back(ids[static_cast<std::size_t>((s + k) % kSessions)]);
          body["user_name"] = "压力测试";
          r = http_post_json(kServicePort, "/api/export", body);
          break;
        }
        default:
          break;
      }
    } catch (const std::exception& e) {
      r.status = 0;
      r.body = e.what();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::lock_guard lock(mutex);
    ++counts[kind];
    latencies[kind].push_back(ms);
    if (r.status != 200) {
      ++failures;
      if (first_failure.empty()) first_failure = std::string(kKindNames[kind]) + ": " + std::to_string(r.status) + " " + r.body;
    }
  };

  // Workers pace themselves on absolute times, so the rate stays steady even
  // when one request is slow.
  const int workers = 4;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(workers / rate));
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(1234 + w);
      std::discrete_distribution<int> pick({40, 30, 25, 5});
      auto next = start + interval * w / workers;
      while (next < end) {
        std::this_thread::sleep_until(next);
        run_one(static_cast<Kind>(pick(random)), random);
        next += interval;
      }
    });
  }

  std::vector<Sample> samples;
  for (auto next = start; next < end; next += std::chrono::seconds(5)) {
    std::this_thread::sleep_until(next);
    long requests = 0, failed = 0;
    {
      std::lock_guard lock(mutex);
      for (long c : counts) requests += c;
      failed = failures;
    }
    samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(), rss_kib(service.pid()),
                       open_fds(service.pid()), requests, failed});
    const Sample& last = samples.back();
    std::printf("%7.1f s  requests %7ld  failures %ld  rss %6ld KiB  fds %d\n", last.at_seconds,
                last.requests, last.failures, last.rss_kib, last.fds);
    std::fflush(stdout);
  }
  for (std::thread& t : threads) t.join();
  const int exit_status = service.stop();

  std::printf("\n%-8s %9s %9s %9s %9s\n", "kind", "requests", "p50 ms", "p99 ms", "max ms");
  long total = 0;
  for (int k = 0; k < kKinds; ++k) {
    total += counts[k];
    std::printf("%-8s %9ld %9.2f %9.2f %9.2f\n", kKindNames[k], counts[k], percentile(latencies[k], 0.5),
                percentile(latencies[k], 0.99), percentile(latencies[k], 1.0));
  }

  // Flat: the last minute against the first minute after a minute of warm-up.
  const auto window = [&](double from, double to) {
    long rss = 0;
    int fds_min = 1 << 30, fds_max = 0, n = 0;
    for (const Sample& s : samples) {
      if (s.at_seconds < from || s.at_seconds >= to) continue;
      rss += s.rss_kib;
      fds_min = std::min(fds_min, s.fds);
      fds_max = std::max(fds_max, s.fds);
      ++n;
    }
    return std::tuple<double, int, int>(n ? static_cast<double>(rss) / n : 0, fds_min, fds_max);
  };
  const double warm = std::min(60.0, seconds / 5);
  const auto [rss_early, fds_early_min, fds_early_max] = window(warm, warm + std::min(60.0, seconds / 5));
  const auto [rss_late, fds_late_min, fds_late_max] = window(seconds - std::min(60.0, seconds / 5), seconds + 1);
  const double growth = rss_early > 0 ? (rss_late - rss_early) / rss_early * 100 : 0;
  std::printf("\n%ld requests in %.0f s (%.1f/s), %ld failed%s%s\n", total, seconds, total / seconds, failures,
              first_failure.empty() ? "" : "; first: ", first_failure.c_str());
  std::printf("resident memory: %.0f KiB early, %.0f KiB late (%+.1f%%)\n", rss_early, rss_late, growth);
  std::printf("open descriptors: %d..%d early, %d..%d late\n", fds_early_min, fds_early_max, fds_late_min,
              fds_late_max);
  std::printf("program exit status after SIGTERM: %d\n", exit_status);

  const bool flat_memory = rss_late <= rss_early * 1.10 + 1024;
  const bool flat_fds = fds_late_max <= fds_early_max + 2;
  const bool ok = failures == 0 && flat_memory && flat_fds && exit_status == 0;
  std::printf("verdict: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
