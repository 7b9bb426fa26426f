// The outgoing client on its own: what it sends, per-phase time-outs, limits,
// redirects and how failures are told apart.
#include "backend/http_client.h"

#include "tests/chat/chat_test_support.h"
#include "tests/support/fake_http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace zavrix {
namespace {

using namespace zavrix::testing;
using namespace std::chrono_literals;

ClientResponse run(ClientRequest request, ClientOptions options = {}) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, send_request(std::move(request), std::move(options)),
                                      boost::asio::use_future);
  io.run();
  return result.get();
}

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

std::string base(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST(HttpClient, SendsMethodTargetHeadersAndBodyExactlyAndClosesTheConnection) {
  FakeHttpServer peer([](const ReceivedRequest&) {
    return reply(201, "答案", "text/plain", {{"X-Extra", "1"}});
  });
  ClientRequest request;
  request.method = "POST";
  request.url = peer.base_url() + "/a/b%20c?x=1&y=%E4%B8%AD";
  request.headers = {{"Content-Type", "application/json"}, {"X-Timestamp", "1700000000"}};
  request.body = "{\"k\":\"第一行\\n|\"}";
  const ClientResponse response = run(request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "答案");
  EXPECT_EQ(response.header("x-extra"), "1");
  EXPECT_EQ(response.header("content-type"), "text/plain");

  const auto received = peer.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/a/b%20c?x=1&y=%E4%B8%AD");
  EXPECT_EQ(received[0].header("host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  EXPECT_EQ(received[0].header("x-timestamp"), "1700000000");
  EXPECT_EQ(received[0].header("content-length"), std::to_string(request.body.size()));
  EXPECT_EQ(received[0].header("connection"), "close");
  EXPECT_EQ(received[0].body, request.body);

  // A GET without a body carries no length and no body; an empty path is "/".
  run(get(peer.base_url()));
  const auto second = peer.received().at(1);
  EXPECT_EQ(second.target, "/");
  EXPECT_FALSE(second.header("content-length").has_value());
  EXPECT_EQ(second.body, "");
}

TEST(HttpClient, RedirectIsAnAnswerAndIsNotFollowed) {
  FakeHttpServer peer([](const ReceivedRequest& r) {
    if (r.target == "/old") return reply(301, "", "", {{"Location", "/new"}});
    return reply(200, "{}");
  });
  const ClientResponse response = run(get(peer.base_url() + "/old"));
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.header("location"), "/new");
  EXPECT_EQ(peer.received_count(), 1u);
}

TEST(HttpClient, AnswerSizeLimit) {
  FakeHttpServer peer([](const ReceivedRequest& r) {
    return reply(200, std::string(r.target == "/big" ? 1001 : 1000, 'x'), "text/plain");
  });
  ClientOptions options;
  options.body_limit = 1000;
  EXPECT_EQ(run(get(peer.base_url() + "/fits"), options).body.size(), 1000u);
  try {
    run(get(peer.base_url() + "/big"), options);
    FAIL() << "an answer above the limit was accepted";
  } catch (const ClientTimeout&) {
    FAIL() << "size failure reported as a time-out";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("1000 bytes"), std::string::npos) << e.what();
  }
}

// The time-out bounds each wait for more of the answer, not the whole answer.
TEST(HttpClient, SlowButSteadyAnswerArrivesWhileAStallTimesOut) {
  RawPeer trickle([](int fd) {
    read_request([fd](char* b, std::size_t n) { return ::recv(fd, b, n, 0); });
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(150ms);
      send_all(fd, "ab");
    }
  });
  ClientOptions options;
  options.timeout = 400ms;
  const auto started = std::chrono::steady_clock::now();
  const ClientResponse response = run(get(base(trickle.port())), options);
  EXPECT_EQ(response.body, "abababab");
  EXPECT_GT(std::chrono::steady_clock::now() - started, options.timeout);  // longer than one phase

  // Silent before the head, and silent half-way through the body.
  for (const std::string& first_bytes : {std::string(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nab")}) {
    RawPeer stall([first_bytes](int fd) {
      read_request([fd](char* b, std::size_t n) { return ::recv(fd, b, n, 0); });
      send_all(fd, first_bytes);
      std::this_thread::sleep_for(1200ms);
    });
    options.timeout = 300ms;
    EXPECT_THROW(run(get(base(stall.port())), options), ClientTimeout) << first_bytes;
  }
}

TEST(HttpClient, FailuresOtherThanTimeOutsAreClientErrorsWithoutTheUserPart) {
  FakeHttpServer dropper([](const ReceivedRequest&) {
    FakeReply r;
    r.close_without_answer = true;
    return r;
  });
  const std::string refused = "http://user:pa55word@127.0.0.1:" + std::to_string(closed_port());
  const std::string urls[] = {
      refused + "/x",
      dropper.base_url() + "/x",
      "",
      "/proxy/chat",
      "not a url/proxy/chat",
      "ftp://127.0.0.1/x",
      "http:///x",
      "http://127.0.0.1:99999/x",
  };
  for (const std::string& url : urls) {
    try {
      run(get(url));
      ADD_FAILURE() << "no failure for " << url;
    } catch (const ClientTimeout& e) {
      ADD_FAILURE() << "time-out for " << url << ": " << e.what();
    } catch (const ClientError& e) {
      const std::string text = e.what();
      EXPECT_FALSE(text.empty()) << url;
      EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace zavrix
