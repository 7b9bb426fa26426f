// Faults of the two outside peers, seen through the service's routes: the chat
// proxy behind POST /api/chat and the speech service behind POST /api/tts.
// Each fault gives the status and message of its kind, and leaves the session
// records as they were. A peer that is slow but steady is not a fault: the
// time-outs bound each wait for more data, not the exchange as a whole.
//
// Cases the chat and speech suites already cover (refusals with 401/403/301/
// 500, empty and non-JSON answers, missing replies, a proxy silent from the
// start, unreachable or unusable addresses, untrusted certificates, handshake
// refusals with 401/403, a silent or vanishing speech service) are not
// repeated here.
#include "backend/edge_speech.h"
#include "backend/record_store.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/test_service.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;
using namespace std::chrono_literals;

// The phase time-out the service runs with here, and how the peers pace
// themselves against it: a steady trickle sends well inside it, a stall
// stays silent well beyond it.
constexpr auto kTimeout = 600ms;
// Twelve pieces 100 ms apart take about 1.2 s, longer than one 600 ms time-out, while every single
// gap stays under it.
constexpr auto kTrickleStep = 100ms;
// This is 900 ms past the time-out, so the client gives up while the peer is still silent.
constexpr auto kStall = 1500ms;

// Reads one request through recv on the peer's socket and returns its text.
std::string recv_request(int fd) {
  return read_request([fd](char* b, std::size_t n) { return ::recv(fd, b, n, 0); });
}

// A peer that plays the current case's script on each connection. Scripts run
// one at a time, so a case waits until the script before it has ended (a
// stall outlives the client's time-out).
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd)>;
  // Each connection copies the current script under the lock and runs that copy, so play() can
  // replace the script while an older one is still running. served_ goes up after the script
  // returns, even when none was set.
  ScriptedPeer()
      : peer_([this](int fd) {
          Script script;
          {
            std::lock_guard lock(mutex_);
            script = script_;
          }
          if (script) script(fd);
          ++served_;
        }) {}
  void play(Script script) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits, for at most 10 s, until every accepted connection has finished its script, so a stall
    // from the previous case is over before the next script is set.
    while (served_ < peer_.connections() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  unsigned short port() const { return peer_.port(); }
  int connections() const { return peer_.connections(); }

 private:
  std::mutex mutex_;
  Script script_;
  // Atomic because the peer's handler increments it while play() reads it on the test thread.
  std::atomic<int> served_{0};
  // Declared last, so it is built after, and destroyed before, the mutex and script that its
  // handler uses.
  RawPeer peer_;
};

// The detail of an error answer; a body that is no JSON object fails.
std::string detail_of(const HttpResult& r) {
  try {
    const Json body = parse_json(r.body);
    // Anything but an object with a string detail gives an empty string, which then fails the
    // caller's prefix or equality check.
    if (body.is_object() && body.contains("detail") && body["detail"].is_string()) return body["detail"];
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the answer is no JSON: " << e.what();
  }
  return {};
}

// ---------------------------------------------------------------- chat proxy

const std::string kAnswer =
    R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"好的"}}],"usage":{"total_tokens":9}})";

// The reason phrase is never checked, so answer_status passes a placeholder.
std::string head(int status, const std::string& reason, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

ScriptedPeer::Script answer(std::string bytes) {
  return [bytes](int fd) {
    // Reads the request before replying, so the answer follows a complete request.
    recv_request(fd);
    send_all(fd, bytes);
  };
}

// The default body is a valid reply, so status codes such as 201 arrive with content the service
// could use.
ScriptedPeer::Script answer_status(int status, const std::string& body = kAnswer) {
  return answer(head(status, "Status", body.size()) + body);
}

// The answer in pieces, `step` apart.
ScriptedPeer::Script trickle(const std::vector<std::string>& pieces, std::chrono::milliseconds step) {
  // The pause also follows the last piece, so a single piece with kStall leaves 1.5 s of silence
  // after it.
  return [pieces, step](int fd) {
    recv_request(fd);
    for (const std::string& piece : pieces) {
      send_all(fd, piece);
      std::this_thread::sleep_for(step);
    }
  };
}

std::vector<std::string> split_answer(const std::string& bytes, std::size_t parts) {
  std::vector<std::string> out;
  // Ceiling division: 130 bytes in 12 parts gives 11-byte pieces, 12 of them, the last 9 bytes
  // long.
  const std::size_t size = (bytes.size() + parts - 1) / parts;
  for (std::size_t i = 0; i < bytes.size(); i += size) out.push_back(bytes.substr(i, size));
  return out;
}

// One row of the table: how the proxy misbehaves, and the status and detail the service must give
// for it.
struct ChatFault {
  const char* name;
  ScriptedPeer::Script script;
  int status;           // 200 when the turn must succeed
  std::string detail;   // exact for 502 and 504; the prefix "内部错误: " for 500
};

TEST(FaultMatrix, ChatProxyFaultsGiveTheirStatusAndLeaveTheRecord) {
  ScriptedPeer peer;
  TestServiceConfig config;
  config.keys.hmac_secret = std::string(64, '7');
  config.options.cloud_function_url = "http://127.0.0.1:" + std::to_string(peer.port());
  config.options.chat_timeout = kTimeout;
  TestService service(std::move(config));
  const fs::path record = service.layout().history_dir / "fault.json";
  const std::string turn = R"({"session_id":"fault","messages":[{"role":"user","content":"您好"}]})";

  // The first turn creates fault.json, so every case has a record to compare against. This
  // connection is the extra one in the final count.
  peer.play(answer_status(200));
  ASSERT_EQ(http_post(service.port(), "/api/chat", turn).status, 200);

  // The complete, valid answer, used as the source for the partial and trickled cases.
  const std::string full = head(200, "OK", kAnswer.size()) + kAnswer;
  std::string deep;
  // 2000 open brackets and nothing else: valid JSON only in nesting, deeper than the parser should
  // accept.
  for (int i = 0; i < 2000; ++i) deep += "[";
  const std::string internal = "内部错误: ";
  const std::string timeout = "服务响应超时，请重试";

  // Each case costs exactly one proxy connection; the final count checks that nothing is retried.
  const ChatFault cases[] = {
      // The connection.
      {"accepted, then closed before reading", [](int) {}, 500, internal},
      {"request read, then closed", [](int fd) { recv_request(fd); }, 500, internal},
      {"head sent, body never", answer(head(200, "OK", kAnswer.size())), 500, internal},
      {"head sent, then silent", trickle({head(200, "OK", kAnswer.size())}, kStall), 504, timeout},
      {"half the body, then silent", trickle({full.substr(0, full.size() / 2)}, kStall), 504, timeout},
      {"body shorter than its length, then closed",
       answer(head(200, "OK", kAnswer.size() + 10) + kAnswer), 500, internal},
      {"steady trickle longer than one time-out", trickle(split_answer(full, 12), kTrickleStep), 200, ""},
      {"trickle with one gap beyond the time-out",
       [full](int fd) {
         recv_request(fd);
         // 40 bytes, then a 100 ms gap under the time-out, then 20 bytes, then a 1.5 s gap over
         // it. The second gap alone must bring the 504, although data was already flowing.
         send_all(fd, full.substr(0, 40));
         std::this_thread::sleep_for(kTrickleStep);
         send_all(fd, full.substr(40, 20));
         std::this_thread::sleep_for(kStall);
         send_all(fd, full.substr(60));
       },
       504, timeout},
      // Size.
      {"declared length above the limit",
       answer("HTTP/1.1 200 OK\r\nContent-Length: 80000000\r\n\r\n{\"choices\":"), 500, internal},
      {"chunk size above the limit",
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5000000\r\n{\"choices\":"), 500, internal},
      // Framing.
      {"not HTTP at all", answer("HELLO THERE\r\n\r\n"), 500, internal},
      {"broken chunked encoding",
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"), 500, internal},
      // Every status class (1xx: see below).
      {"201", answer_status(201), 200, ""},
      {"203", answer_status(203), 200, ""},
      {"302", answer("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"),
       502, "服务暂不可用 (302)"},
      {"304", answer("HTTP/1.1 304 Not Modified\r\n\r\n"), 502, "服务暂不可用 (304)"},
      {"404", answer_status(404, "{}"), 502, "服务暂不可用 (404)"},
      {"429 with a valid reply", answer_status(429), 502, "服务暂不可用 (429)"},
      {"502", answer_status(502, "bad gateway"), 502, "服务暂不可用 (502)"},
      {"503", answer_status(503, ""), 502, "服务暂不可用 (503)"},
      {"504 is the proxy's, not a time-out", answer_status(504, "{}"), 502, "服务暂不可用 (504)"},
      {"599", answer_status(599, "{}"), 502, "服务暂不可用 (599)"},
      // Invalid JSON.
      {"cut JSON", answer_status(200, kAnswer.substr(0, kAnswer.size() - 3)), 500, internal},
      {"JSON after a byte-order mark", answer_status(200, "\xEF\xBB\xBF" + kAnswer), 500, internal},
      {"JSON nested too deep", answer_status(200, deep), 500, internal},
      {"JSON with bytes that are not UTF-8",
       answer_status(200, "{\"choices\":[{\"message\":{\"content\":\"\xff\xfe\"}}]}"), 500, internal},
      {"two JSON values", answer_status(200, kAnswer + kAnswer), 500, internal},
      // Wrong shapes.
      {"a string", answer_status(200, R"("好的")"), 500, internal},
      {"choices null", answer_status(200, R"({"choices":null})"), 500, internal},
      {"first choice a string", answer_status(200, R"({"choices":["好的"]})"), 500, internal},
      {"message a string", answer_status(200, R"({"choices":[{"message":"好的"}]})"), 500, internal},
  };

  for (const ChatFault& c : cases) {
    SCOPED_TRACE(c.name);
    // Snapshot taken before the turn; a failed turn must leave the file byte for byte as it was.
    const std::string before = read_file(record);
    // play() first waits for the previous case's script to end.
    peer.play(c.script);
    const auto started = std::chrono::steady_clock::now();
    const HttpResult r = http_post(service.port(), "/api/chat", turn);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json()["reply"], "好的") << r.body;
      // Only the steady trickle must outlast a time-out. This shows that the limit bounds each
      // wait and not the whole exchange.
      if (std::string_view(c.name).starts_with("steady")) {
        EXPECT_GT(took, kTimeout) << "the trickle was not longer than one time-out";
      }
      const Json a = parse_json(before);
      const Json b = read_json_file(record);
      // A successful case adds exactly one round to the stored record.
      EXPECT_EQ(b["rounds"], a["rounds"].get<int>() + 1);
      continue;
    }
    EXPECT_EQ(read_file(record), before) << "the record changed";
    const std::string detail = detail_of(r);
    if (c.status == 500) {
      // A 500 must carry the prefix followed by a description.
      EXPECT_TRUE(detail.starts_with(c.detail)) << detail;
      EXPECT_GT(detail.size(), c.detail.size()) << "no description after the prefix";
    } else {
      EXPECT_EQ(detail, c.detail);
    }
    if (c.status == 504) {
      // The 600 ms time-out should end the wait before the peer's 1.5 s stall ends.
      EXPECT_LT(took, kStall) << "the time-out did not cut the wait short";
    }
  }
  // One connection per turn, no retries.
  EXPECT_EQ(peer.connections(), static_cast<int>(std::size(cases)) + 1);
}

// A client must read past interim 1xx answers to the final one, even when it
// asked for none (some front ends send "100 Continue" to every POST).
TEST(FaultMatrix, ChatProxyInterimAnswersBeforeTheFinalOne) {
  ScriptedPeer peer;
  TestServiceConfig config;
  config.keys.hmac_secret = std::string(64, '7');
  config.options.cloud_function_url = "http://127.0.0.1:" + std::to_string(peer.port());
  config.options.chat_timeout = kTimeout;
  TestService service(std::move(config));

  // Two interim answers, 100 and 102, come before the final 200, and the client must skip both.
  peer.play(answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" +
                   head(200, "OK", kAnswer.size()) + kAnswer));
  // The body has no messages; the turn must still succeed and save a record for the session.
  const HttpResult r = http_post(service.port(), "/api/chat", R"({"session_id":"interim"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(service.layout().history_dir / "interim.json"));
}

TEST(FaultMatrix, ChatProxyAddressOfTheWrongProtocol) {
  // An https address answered by a plain HTTP peer, and the reverse.
  ScriptedPeer plain;
  // The plain peer would answer validly if it were spoken to in HTTP.
  plain.play(answer_status(200));
  const TlsIdentity identity = make_tls_identity("IP:127.0.0.1");
  TlsPeer tls(identity, head(200, "OK", kAnswer.size()) + kAnswer);
  TempDir dir;
  write_file(dir / "ca.pem", identity.ca_pem);

  // First an https address for the plain peer, then an http address for the TLS peer.
  const std::string addresses[] = {
      "https://127.0.0.1:" + std::to_string(plain.port()),
      "http://127.0.0.1:" + std::to_string(tls.port()),
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    // A fresh service for each address, so each one starts with an empty history.
    TestServiceConfig config;
    config.keys.hmac_secret = std::string(64, '7');
    config.options.cloud_function_url = address;
    config.options.chat_timeout = kTimeout;
    config.options.extra_ca_file = dir / "ca.pem";
    TestService service(std::move(config));
    const HttpResult r = http_post(service.port(), "/api/chat", R"({"session_id":"p"})");
    // A TLS peer reading plain HTTP may also just wait: a time-out is fine then.
    ASSERT_TRUE(r.status == 500 || r.status == 504) << r.body;
    const std::string detail = detail_of(r);
    EXPECT_TRUE(detail.starts_with("内部错误: ") || detail == "服务响应超时，请重试") << detail;
    // Neither failure may write a record.
    EXPECT_TRUE(fs::is_empty(service.layout().history_dir));
  }
  // Plain HTTP bytes never make it through the TLS handshake, so the TLS peer counts no request.
  EXPECT_EQ(tls.requests(), 0);
}

// ------------------------------------------------------------ speech service

// A minimal WebSocket peer, enough to misbehave in precise ways.
std::string websocket_accept(const std::string& key) {
  // The accept value is the SHA-1 of the key plus the handshake's fixed suffix, in base64.
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  // 20 digest bytes encode to 28 characters plus a terminator, well inside the 64-byte buffer.
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string upgrade_key(const std::string& request) {
  // The header name is searched in a lowercase copy, but the value is cut from the original
  // request, because the key is case-sensitive base64.
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find("\r\nsec-websocket-key:");
  // When the header is missing, an empty key is returned.
  if (at == std::string::npos) return {};
  // 20 is the length of the searched text, the CRLF plus "sec-websocket-key:"; the spaces after
  // the colon are skipped.
  std::size_t start = at + 20;
  while (request[start] == ' ') ++start;
  return request.substr(start, request.find("\r\n", start) - start);
}

std::string frame(unsigned char opcode, const std::string& payload, std::uint64_t declared = 0) {
  // A nonzero `declared` lets a frame claim a length other than its payload size. 0 means the real
  // size, so a claimed length of zero cannot be forced.
  const std::uint64_t length = declared ? declared : payload.size();
  // Sets the final-fragment bit with the opcode; server frames are sent unmasked.
  std::string out(1, static_cast<char>(0x80 | opcode));
  // Lengths under 126 fit in the second byte, up to 65535 take 126 plus two big-endian bytes, and
  // anything larger takes 127 plus eight. For example, 1<<40 uses the eight-byte form.
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length < 65536) {
    out.push_back(126);
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return out + payload;
}

std::string text_message(const std::string& path) {
  // Header lines, a blank line, then a small JSON body; the path names the event, such as
  // turn.start.
  return frame(0x1, "X-RequestId:0123456789abcdef0123456789abcdef\r\nPath:" + path + "\r\n\r\n{}");
}

std::string audio_message(const std::string& data) {
  const std::string headers = "X-RequestId:0123456789abcdef0123456789abcdef\r\nPath:audio\r\n";
  std::string payload;
  // A two-byte big-endian header length comes first; here the headers are 58 bytes, sent as 0x00
  // 0x3A.
  payload.push_back(static_cast<char>(headers.size() >> 8));
  payload.push_back(static_cast<char>(headers.size() & 0xFF));
  return frame(0x2, payload + headers + data);
}

// Reads (and drops) the client's frames until it has sent `count` messages.
void read_client_messages(int fd, int count) {
  std::string buffer;
  // Reads until the buffer holds n bytes; false when the client closes or recv fails.
  const auto need = [&](std::size_t n) {
    char chunk[4096];
    while (buffer.size() < n) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  };
  // Only frames with the final bit count, so a message split into fragments counts once.
  for (int read = 0; read < count;) {
    if (!need(2)) return;
    // The low seven bits are the length; the mask bit is dropped.
    std::uint64_t length = static_cast<unsigned char>(buffer[1]) & 0x7F;
    std::size_t at = 2;
    if (length == 126 || length == 127) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (!need(2 + bytes)) return;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(buffer[2 + i]);
      at += bytes;
    }
    const bool final = static_cast<unsigned char>(buffer[0]) & 0x80;
    // The extra 4 bytes are the masking key that client frames carry; payloads are dropped without
    // unmasking.
    if (!need(at + 4 + length)) return;  // client frames are masked
    buffer.erase(0, at + 4 + length);
    if (final) ++read;
  }
}

// Completes the upgrade and takes the two messages of the request; then
// sends each part after its pause, and either closes at once or waits for
// the client to go.
struct Part {
  std::chrono::milliseconds pause;
  std::string bytes;
};

// Parts are copied into the script, so each connection replays them from the start.
ScriptedPeer::Script speech_script(std::vector<Part> parts, bool then_close = false) {
  return [parts, then_close](int fd) {
    const std::string request = recv_request(fd);
    send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + websocket_accept(upgrade_key(request)) + "\r\n\r\n");
    // Waits for the client's two request messages before any answer, so no part arrives ahead of
    // the request.
    read_client_messages(fd, 2);
    for (const Part& part : parts) {
      std::this_thread::sleep_for(part.pause);
      send_all(fd, part.bytes);
    }
    // Closing at once shows how the client takes a dropped connection in the middle of an answer.
    if (then_close) return;
    // Otherwise drains until the client closes, so any failure comes from the client's own checks
    // and not from the peer leaving.
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  };
}

struct SpeechFault {
  const char* name;
  ScriptedPeer::Script script;
  // The text only has to appear somewhere in the detail.
  std::string failure;  // part of the failure's text; empty: the synthesis must succeed
};

TEST(FaultMatrix, SpeechServiceFaultsGiveTheSynthesisFailureAndLeaveTheRecords) {
  ScriptedPeer peer;
  EdgeSpeechOptions speech;
  speech.endpoint = "ws://127.0.0.1:" + std::to_string(peer.port()) +
                    "/consumer/speech/synthesize/readaloud/edge/v1";
  // Both waits use the same 600 ms as the chat cases, so the same trickle and stall timings apply.
  speech.connect_timeout = kTimeout;
  speech.frame_timeout = kTimeout;
  TempDir temp;
  TestServiceConfig config;
  config.options.speech = make_edge_speech_client(speech);
  // Audio files are written here; the folder must be empty again after each case, whether it
  // passed or failed.
  config.options.temp_dir = temp.path();
  // Written before the service starts, to show that speech failures never touch session records.
  config.prepare = [](const fs::path& root) {
    write_file(root / "data" / "history" / "kept.json", R"({"session_id":"kept","rounds":1,"score":0.5})");
  };
  TestService service(std::move(config));
  const fs::path kept = service.layout().history_dir / "kept.json";
  const std::string kept_before = read_file(kept);

  // turn.start, twelve audio parts 100 ms apart and turn.end take about 1.3 s, with every gap
  // under the time-out.
  std::vector<Part> steady = {{0ms, text_message("turn.start")}};
  std::string audio;
  for (int i = 0; i < 12; ++i) {
    steady.push_back({kTrickleStep, audio_message("part" + std::to_string(i) + ";")});
    // The answer must be the audio parts joined in order, for example "part0;part1;".
    audio += "part" + std::to_string(i) + ";";
  }
  steady.push_back({kTrickleStep, text_message("turn.end")});

  // A plain answer with no body, for refusing the upgrade with a given status.
  const auto refuse = [](int status) {
    return answer("HTTP/1.1 " + std::to_string(status) + " No\r\nContent-Length: 0\r\n\r\n");
  };
  const SpeechFault cases[] = {
      {"accepted, then closed", [](int) {}, "speech service"},
      {"upgrade request read, then closed", [](int fd) { recv_request(fd); }, "speech service"},
      {"upgrade answered with 200", refuse(200), "status 200"},
      {"upgrade answered with 301", refuse(301), "status 301"},
      {"upgrade answered with 404", refuse(404), "status 404"},
      {"upgrade answered with 500", refuse(500), "status 500"},
      {"upgrade answered with 503", refuse(503), "status 503"},
      {"upgrade with a wrong accept key",
       answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"),
       "WebSocket handshake"},
      {"steady frames, longer than one time-out", speech_script(steady), ""},
      {"a gap between frames beyond the time-out",
       speech_script({{0ms, text_message("turn.start") + audio_message("a")},
                      {kStall, audio_message("b") + text_message("turn.end")}}),
       "timed out"},
      {"frame declared larger than any answer",
       speech_script({{0ms, text_message("turn.start") + frame(0x2, "xx", std::uint64_t{1} << 40)}}),
       "speech service"},
      {"text frame that is not UTF-8",
       speech_script({{0ms, frame(0x1, "Path:turn.start\r\n\r\n\xff\xfe")}}), "speech service"},
      {"audio frame shorter than its header length",
       speech_script({{0ms, text_message("turn.start") + frame(0x2, std::string("\x7f\x7fPath:audio", 12))}}),
       "malformed audio frame"},
      {"audio, then the connection drops", speech_script({{0ms, audio_message("a")}}, true),
       "speech service"},
  };
  for (const SpeechFault& c : cases) {
    SCOPED_TRACE(c.name);
    peer.play(c.script);
    // The text only has to reach the peer; the cases decide what comes back.
    const HttpResult r = service.post("/api/tts", Json{{"text", "您好，请问孩子考得怎么样？"}});
    if (c.failure.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      // A success must return exactly the joined audio data.
      EXPECT_EQ(r.body, audio);
    } else {
      EXPECT_EQ(r.status, 500) << r.body;
      const std::string detail = detail_of(r);
      // Every failure carries the synthesis-failure prefix, followed by text that names its cause.
      EXPECT_TRUE(detail.starts_with("语音合成失败: ")) << detail;
      EXPECT_NE(detail.find(c.failure), std::string::npos) << detail;
    }
    EXPECT_TRUE(fs::is_empty(temp.path())) << "a temporary audio file was left";
  }
  EXPECT_EQ(read_file(kept), kept_before);
  // kept.json must still be the only record.
  EXPECT_EQ(std::distance(fs::directory_iterator(service.layout().history_dir), fs::directory_iterator()), 1);
}

TEST(FaultMatrix, SpeechServiceCertificateForAnotherHost) {
  // Trusted authority, but the certificate names another host: the handshake
  // fails before a word is said.
  const TlsIdentity other = make_tls_identity("DNS:other.example");
  // This answer would look like an upgrade if the handshake ever got that far.
  TlsPeer peer(other, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  TempDir temp;
  write_file(temp / "ca.pem", other.ca_pem);
  EdgeSpeechOptions speech;
  speech.endpoint = "wss://127.0.0.1:" + std::to_string(peer.port()) +
                    "/consumer/speech/synthesize/readaloud/edge/v1";
  speech.extra_ca_file = temp / "ca.pem";
  // A long connect time-out, so a time-out cannot be what makes this call fail.
  speech.connect_timeout = 3000ms;
  TestServiceConfig config;
  config.options.speech = make_edge_speech_client(speech);
  // Audio gets its own subfolder, so the CA file is not mixed with temporary audio files.
  config.options.temp_dir = temp / "audio";
  fs::create_directories(temp / "audio");
  TestService service(std::move(config));

  const HttpResult r = service.post("/api/tts", Json{{"text", "你好"}});
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string detail = detail_of(r);
  EXPECT_TRUE(detail.starts_with("语音合成失败: TLS handshake")) << detail;
  // The peer counts no request, because verification fails before the upgrade is sent.
  EXPECT_EQ(peer.requests(), 0) << "nothing is said over an unverified connection";
}

}  // namespace
}  // namespace zavrix
