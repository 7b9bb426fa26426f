#include "tests/reliability/fuzz/service_harness.h"

#include "tests/reliability/fuzz/fuzz_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zavrix::fuzz {

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Writes a few bytes of "audio" and returns at once.
class InstantSpeech final : public SpeechClient {
 public:
  boost::asio::awaitable<void> speak(std::string, std::string, std::string, std::string,
                                     fs::path path) override {
    std::ofstream(path, std::ios::binary) << "ID3\x04fuzz-audio";
    co_return;
  }
};

// A port bound for the life of the process but never listening: connecting to
// it is refused at once, and nothing else can take it meanwhile.
unsigned short refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string record_text(const std::string& id, const std::string& content) {
  return R"({"session_id":")" + id +
         R"(","user":"学员","mode":"parent","parent_type":"怀疑型","difficulty":"初级",)"
         R"("messages":[{"role":"user","content":")" +
         content + R"("}],"rounds":2,"score":0.7999999999999999,"time":"2024-05-06T07:08:09.5"})";
}

}  // namespace

ServiceHarness& ServiceHarness::instance() {
  // Never destroyed: the server thread keeps serving until the process ends.
  static ServiceHarness* harness = new ServiceHarness();
  return *harness;
}

ServiceHarness::ServiceHarness() {
  root_ = make_scratch_folder("zavrix-fuzz-service");
  for (const char* dir : {"backend", "encrypt", "desktop", "tmp"}) fs::create_directories(root_ / dir);

  const std::string marker(kDecoyMarker);
  frontend_files_ = {
      {"index.html", "<!doctype html><title>front end index</title>"},
      {"js/app.js", "// front end script"},
      {"css/style.css", "/* front end style */"},
      {"a b.txt", "front end: name with a blank"},
      {"中文.txt", "front end: Chinese name"},
      {".hidden", "front end: dot file"},
      {"dir/inner.txt", "front end: nested"},
  };
  for (const auto& [name, content] : frontend_files_) put(root_ / "frontend" / utf8_path(name), content);
  // A link inside the folder to a file inside it may be served; one that
  // leads outside may not.
  fs::create_symlink("js/app.js", root_ / "frontend" / "inside-link.js");
  frontend_files_["inside-link.js"] = frontend_files_["js/app.js"];
  fs::create_symlink("../secret.txt", root_ / "frontend" / "outside-link.txt");
  fs::create_directory_symlink("../frontend-private", root_ / "frontend" / "outside-dir");
  put(root_ / "secret.txt", "secret outside the front end " + marker);
  put(root_ / "frontend-private" / "secret.txt", "beside the front end " + marker);
  put(root_ / "backend" / "app.cpp", "// source file " + marker);

  const fs::path history = root_ / "data" / "history";
  for (const std::string id : {"a", "中文 会话", ".hidden", "a%2Fb", "a..b"}) {
    records_[id] = record_text(id, "记录 " + id);
    put(history / utf8_path(id + ".json"), records_[id]);
  }
  // Files only the ids "..", "." or one holding a separator would name.
  put(history / "...json", record_text("dots", marker));
  put(history / "..json", record_text("dot", marker));
  put(root_ / "data" / "outside.json", record_text("outside", marker));
  put(root_ / "outside.json", record_text("root", marker));

  Keys keys;
  keys.hmac_secret = std::string(kSigningSecret);
  keys.aes_key = decode_aes_key(std::string(kPromptKeyHex));
  ServiceOptions options;
  options.speech = std::make_shared<InstantSpeech>();
  options.temp_dir = root_ / "tmp";
  options.cloud_function_url = "http://127.0.0.1:" + std::to_string(refusing_port());
  options.chat_timeout = std::chrono::milliseconds(2000);
  service_ = setup_service(keys, source_layout(root_), std::move(options));

  // The fuzzer must not pick the export folder: it would make folders
  // anywhere the user may write.
  for (Route& route : service_->routes.routes) {
    if (route.path != "/api/export") continue;
    route.handler = [inner = route.handler](Request& request) {
      try {
        Json body = parse_json(request.body);
        if (body.is_object() && body.contains("export_path")) {
          body.erase("export_path");
          request.body = to_compact_text(body);
        }
      } catch (const std::exception&) {
      }
      return inner(request);
    };
  }

  ServerOptions server_options;
  server_options.port = 0;
  // Above every level: each malformed body would log a line otherwise.
  server_options.log_level = static_cast<LogLevel>(4);
  server_ = std::make_unique<HttpServer>(service_->routes, server_options);
  server_->listen();
  port_ = server_->port();
  // Serves until the process ends.
  std::thread([server = server_.get()] { server->run(); }).detach();

  std::atexit([] {
    std::error_code ec;
    fs::remove_all(instance().root_, ec);
  });
}

std::string ServiceHarness::host_header() const {
  return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
}

std::string ServiceHarness::exchange(std::string_view bytes) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) property_failed("socket() failed", {}, __FILE__, __LINE__);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    property_failed("the service refused a connection", {}, __FILE__, __LINE__);
  }
  // The server may stop reading early (an answer to a malformed head); what
  // it did not read is of no interest.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  char buf[16384];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      property_failed("the service neither answered nor closed within 30 s", bytes, __FILE__,
                      __LINE__);
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed (or reset after an early answer)
    answer.append(buf, static_cast<std::size_t>(n));
  }
  // Reset instead of a normal close: no TIME_WAIT left behind, so long runs
  // do not run out of local ports.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  return answer;
}

void check_nothing_leaked(std::string_view input, std::string_view answer) {
  for (std::string_view secret : {kDecoyMarker, kSigningSecret, kPromptKeyHex}) {
    if (input.find(secret) != std::string_view::npos) continue;
    FUZZ_CHECK(answer.find(secret) == std::string_view::npos, answer);
  }
  // The key also as lower-case hex, as a careless dump would write it.
  std::string lower(kPromptKeyHex);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (input.find(lower) == std::string_view::npos) {
    FUZZ_CHECK(answer.find(lower) == std::string_view::npos, answer);
  }
}

std::string percent_encode_all(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace zavrix::fuzz
