// The service as the browser tests meet it: the real set-up and HTTP server,
// with the data folders in a fresh temporary project root, the repository's
// own frontend/ as the page, the chat proxy at a given loopback URL and an
// in-process speech client that writes a short silent MP3.
//
//   zavrix-browser-host --frontend DIR --proxy URL [--port N] [--fail-marker TEXT]
//
// Prints "PORT <n> ROOT <dir>" once listening, then serves until its standard
// input closes (the test driver ends it that way, or by SIGTERM) and removes
// the temporary root.
#include "backend/http_server.h"
#include "backend/service.h"
#include "backend/speech_client.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zavrix;

// A fixed-bit-rate MPEG-1 Layer III stream of silent frames: each frame is a
// 4-byte header (44.1 kHz, 32 kbit/s, mono, no CRC) and 100 zero bytes, which
// decode as silence (no main data, zero global gain). 200 frames last ~5 s,
// long enough to stop a reply while it plays.
std::string silent_mp3() {
  constexpr int frames = 200;
  constexpr int frame_bytes = 144 * 32000 / 44100;  // 104, no padding
  std::string out;
  out.reserve(frames * frame_bytes);
  for (int i = 0; i < frames; ++i) {
    out += '\xFF';
    out += '\xFB';  // sync, MPEG-1, Layer III, no CRC
    out += '\x10';  // 32 kbit/s, 44.1 kHz, no padding
    out += '\xC0';  // mono
    out.append(frame_bytes - 4, '\0');
  }
  return out;
}

// Speaks nothing: writes the silent stream. A text holding the failure marker
// fails the way an unreachable speech service would.
class FakeSpeech final : public SpeechClient {
 public:
  explicit FakeSpeech(std::string fail_marker) : fail_marker_(std::move(fail_marker)) {}

  boost::asio::awaitable<void> speak(std::string text, std::string, std::string, std::string,
                                     fs::path path) override {
    if (!fail_marker_.empty() && text.find(fail_marker_) != std::string::npos) {
      throw std::runtime_error("测试语音服务拒绝了请求");
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string audio = silent_mp3();
    out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    co_return;
  }

 private:
  std::string fail_marker_;
};

struct Args {
  fs::path frontend;
  std::string proxy;
  unsigned short port = 0;
  std::string fail_marker = "[[语音失败]]";
};

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + name);
    const std::string value = argv[++i];
    if (name == "--frontend") args.frontend = value;
    else if (name == "--proxy") args.proxy = value;
    else if (name == "--port") args.port = static_cast<unsigned short>(std::stoi(value));
    else if (name == "--fail-marker") args.fail_marker = value;
    else throw std::invalid_argument("unknown option " + name);
  }
  if (args.frontend.empty() || args.proxy.empty()) {
    throw std::invalid_argument("usage: zavrix-browser-host --frontend DIR --proxy URL [--port N]");
  }
  return args;
}

fs::path make_temp_root() {
  std::string pattern = (fs::temp_directory_path() / "zavrix-browser-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot make a temporary folder");
  return fs::path(buffer.data());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  try {
    const Args args = parse_args(argc, argv);
    root = make_temp_root();
    for (const char* dir : {"backend", "encrypt", "desktop", "frontend"}) {
      fs::create_directories(root / dir);
    }

    Layout layout = source_layout(root);
    layout.frontend_dir = fs::absolute(args.frontend);

    Keys keys;
    keys.hmac_secret = std::string(64, 'a');

    ServiceOptions options;
    options.cloud_function_url = args.proxy;
    options.speech = std::make_shared<FakeSpeech>(args.fail_marker);
    options.temp_dir = root / "tmp";
    fs::create_directories(options.temp_dir);
    options.chat_timeout = std::chrono::milliseconds(10000);
    options.update_timeout = std::chrono::milliseconds(3000);

    const auto service = setup_service(keys, layout, std::move(options));

    ServerOptions server_options;
    server_options.port = args.port;
    server_options.log_level = LogLevel::warning;
    HttpServer server(service->routes, server_options);
    server.listen();
    server.stop_on_signals();
    std::cout << "PORT " << server.port() << " ROOT " << root.string() << std::endl;

    // The driver closing our standard input (or dying) ends the host.
    std::thread watcher([&server] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      server.stop();
    });
    watcher.detach();

    server.run();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zavrix-browser-host: %s\n", e.what());
    if (!root.empty()) {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
    return 1;
  }
}
