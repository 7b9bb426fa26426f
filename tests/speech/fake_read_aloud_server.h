// A stand-in for the online read-aloud service on a free loopback port, over
// plain ws:// or, given a certificate, wss://. It records each connection's
// upgrade request and text messages, and answers each connection as the
// test's script for that connection says, on its own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/speech/test_certificate.h"

namespace zavrix::testing {

struct ReadAloudFrame {
  bool binary = false;
  std::string data;
};

// A text frame "X-RequestId:...\r\nPath:<path>\r\n\r\n<body>".
ReadAloudFrame text_frame(const std::string& path, const std::string& body = "{}");
// A binary frame: 2-byte header length, headers ending with Path:audio, data.
ReadAloudFrame audio_frame(const std::string& data);
// What the service sends for one turn: turn.start, response, the audio in
// frames, audio.metadata, an audio frame without data, turn.end.
std::vector<ReadAloudFrame> answer_frames(const std::vector<std::string>& audio_parts);

struct ReadAloudScript {
  int refuse_status = 0;               // answer the upgrade with this status instead
  std::optional<std::string> date;     // the Date header of that refusal
  bool hold_handshake = false;         // read the upgrade request, never answer it
  bool silent = false;                 // accept and read the messages, never answer
  std::vector<ReadAloudFrame> frames;  // sent once both messages arrived
  bool close_after_frames = false;     // then close, instead of awaiting the client's close

  static ReadAloudScript answer(std::vector<ReadAloudFrame> frames, bool then_close = false) {
    ReadAloudScript s;
    s.frames = std::move(frames);
    s.close_after_frames = then_close;
    return s;
  }
  static ReadAloudScript refuse(int status, std::optional<std::string> date = std::nullopt) {
    ReadAloudScript s;
    s.refuse_status = status;
    s.date = std::move(date);
    return s;
  }
  static ReadAloudScript never_upgrade() {
    ReadAloudScript s;
    s.hold_handshake = true;
    return s;
  }
  static ReadAloudScript never_answer() {
    ReadAloudScript s;
    s.silent = true;
    return s;
  }
};

struct ReadAloudConnection {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::vector<std::string> messages;                         // text messages received

  std::optional<std::string> header(const std::string& lower_name) const;
  // A query parameter's value as sent (no decoding: the client sends none).
  std::optional<std::string> query(const std::string& name) const;
};

class FakeReadAloudServer {
 public:
  // Called with the connection's index (0, 1, ...) once its upgrade request
  // has arrived.
  using Scripter = std::function<ReadAloudScript(std::size_t index)>;

  explicit FakeReadAloudServer(Scripter scripter,
                               std::optional<TestCertificate> certificate = std::nullopt);
  ~FakeReadAloudServer();
  FakeReadAloudServer(const FakeReadAloudServer&) = delete;
  FakeReadAloudServer& operator=(const FakeReadAloudServer&) = delete;

  unsigned short port() const;
  // "ws://127.0.0.1:PORT/consumer/speech/synthesize/readaloud/edge/v1", or wss.
  std::string endpoint() const;
  std::vector<ReadAloudConnection> connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavrix::testing
