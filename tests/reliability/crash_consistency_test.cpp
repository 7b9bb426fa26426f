// SIGKILL at random moments while chat turns stream into the real program
// (an instant fake chat proxy answers every turn). After each kill every
// record file parses, no session's rounds went back or lost a turn that was
// answered, and, once restarted, the listing shows the records and nothing
// else (never a temporary file of an interrupted save).
#include "backend/record_store.h"
#include "tests/reliability/child_service.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;
using namespace std::chrono_literals;

constexpr int kKills = 200;
constexpr int kSessions = 3;
constexpr std::size_t kKeptMessages = 24;  // the conversation a client sends stays bounded

std::string proxy_answer(const std::string& reply) {
  Json answer = Json::parse(R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant"}}],
                              "usage":{"total_tokens":7}})");
  answer["choices"][0]["message"]["content"] = reply;
  return to_compact_text(answer);
}

// One page's session: what it sent, and what it was told was saved.
struct Session {
  std::string id;
  Json conversation = Json::array();
  int sent = 0;    // turns posted
  int acked = 0;   // turns answered 200: saved before the answer
  int on_disk = 0; // rounds found after the last kill
  int acked_before = 0;  // acked when the current run began
};

// Posts turns one after another until the service goes away.
void stream_turns(Session& session, std::atomic<int>& answered, const std::string& filler) {
  for (int turn = 0;; ++turn) {
    Json messages = session.conversation;
    Json user = Json::object();
    user["role"] = "user";
    user["content"] = "第" + std::to_string(session.sent) + "轮：" + filler;
    messages.push_back(user);
    Json body = Json::object();
    body["mode"] = turn % 2 ? "parent" : "coach";
    body["messages"] = messages;
    if (!session.id.empty()) body["session_id"] = session.id;
    ++session.sent;
    HttpResult r;
    try {
      r = http_post_json(kServicePort, "/api/chat", body);
    } catch (const std::exception&) {
      return;  // killed mid-turn
    }
    if (r.status != 200) {
      ADD_FAILURE() << "turn answered " << r.status << ": " << r.body;
      return;
    }
    const Json answer = r.json();
    session.id = answer["session_id"];
    ++session.acked;
    Json reply = Json::object();
    reply["role"] = "assistant";
    reply["content"] = answer["reply"];
    messages.push_back(reply);
    while (messages.size() > kKeptMessages) messages.erase(messages.begin());
    session.conversation = std::move(messages);
    ++answered;
  }
}

TEST(CrashConsistency, RecordsSurviveSigkillAtRandomMomentsOfAStreamOfTurns) {
  FakeHttpServer proxy([](const ReceivedRequest& r) {
    FakeReply reply;
    reply.body = proxy_answer("收到，共 " + std::to_string(r.body.size()) + " 字节");
    return reply;
  });
  ChildService service({{"ZAVRIX_FC_URL", proxy.base_url()},
                        {"HMAC_SECRET", std::string(64, 'a')},
                        {"ASAN_OPTIONS", "detect_leaks=0"}});  // killed, never exits

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  std::printf("seed %u\n", seed);

  std::string filler;
  for (int i = 0; i < 120; ++i) filler += "家长您好，孩子的成绩还有提升空间。";

  std::vector<Session> sessions(kSessions);
  // Ids of new sessions started each run, answered or not.
  std::set<std::string> answered_new_ids;
  int saved_unanswered = 0;

  const auto started = std::chrono::steady_clock::now();
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
    service.start();

    // The listing shows exactly the record files, however the last run ended.
    {
      const HttpResult listing = http_get(kServicePort, "/api/history?limit=1000000");
      ASSERT_EQ(listing.status, 200) << listing.body;
      const Json sessions = listing.json()["sessions"];
      std::set<std::string> listed;
      for (const Json& s : sessions) listed.insert(s["session_id"].get<std::string>());
      std::set<std::string> files;
      for (const auto& entry : fs::directory_iterator(service.history_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".json")) files.insert(name.substr(0, name.size() - 5));
      }
      ASSERT_EQ(listed, files) << listing.body << "\n" << service.log();
    }

    for (Session& session : sessions) session.acked_before = session.acked;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (Session& session : sessions) {
      clients.emplace_back([&session, &answered, &filler] { stream_turns(session, answered, filler); });
    }
    // One new session per run, so a kill can also land on a first save.
    Session fresh;
    clients.emplace_back([&fresh, &answered, &filler] { stream_turns(fresh, answered, filler); });

    // Let the stream get going, then kill at a random moment of it.
    const auto wait_until = std::chrono::steady_clock::now() + 10s;
    while (answered == 0 && std::chrono::steady_clock::now() < wait_until) std::this_thread::sleep_for(1ms);
    ASSERT_GT(answered.load(), 0) << "no turn was answered: " << service.log();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    service.kill_hard();
    for (std::thread& t : clients) t.join();
    if (fresh.acked > 0) answered_new_ids.insert(fresh.id);

    // Every record parses; no session lost an answered turn or went back.
    std::map<std::string, Json> records;
    for (const auto& entry : fs::directory_iterator(service.history_dir())) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".json")) continue;
      Json record;
      ASSERT_NO_THROW(record = read_json_file(entry.path())) << name;
      ASSERT_TRUE(record.is_object()) << name;
      records[name.substr(0, name.size() - 5)] = record;
    }
    for (Session& session : sessions) {
      if (session.id.empty()) continue;
      const auto found = records.find(session.id);
      ASSERT_NE(found, records.end()) << session.id << " lost after " << session.acked << " turns";
      const int rounds = found->second["rounds"].get<int>();
      EXPECT_GE(rounds, session.acked) << session.id << ": an answered turn is missing";
      EXPECT_LE(rounds, session.sent) << session.id;
      EXPECT_GE(rounds, session.on_disk) << session.id << ": rounds went back";
      // Saved during this run, but killed before its answer went out.
      if (rounds - session.on_disk > session.acked - session.acked_before) ++saved_unanswered;
      // The stored conversation is one the page sent, plus its reply.
      const Json& messages = found->second["messages"];
      ASSERT_TRUE(messages.is_array() && !messages.empty()) << session.id;
      EXPECT_EQ(messages.back()["role"], "assistant") << session.id;
      session.on_disk = rounds;
    }
    for (const std::string& id : answered_new_ids) EXPECT_TRUE(records.count(id)) << id << " lost";
    if (::testing::Test::HasFailure()) break;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  int turns = 0;
  for (const Session& s : sessions) turns += s.acked;
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(service.history_dir())) {
    if (entry.path().filename().string().starts_with(".")) ++leftovers;
  }
  std::printf(
      "%d kills in %.1f s; %d turns answered on the long sessions; %zu new sessions answered; "
      "%d kills after a save but before its answer; %d temporary files left by interrupted saves\n",
      kKills, seconds, turns, answered_new_ids.size(), saved_unanswered, leftovers);
}

}  // namespace
}  // namespace zavrix
