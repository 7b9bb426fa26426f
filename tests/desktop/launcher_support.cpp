#include "tests/desktop/launcher_support.h"

#include "backend/json_text.h"
#include "tests/support/test_http.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef ZAVRIX_CMAKE_COMMAND
#define ZAVRIX_CMAKE_COMMAND "cmake"
#endif

namespace zavrix::testing {
namespace fs = std::filesystem;

namespace {

fs::path env_dir(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set (run through ctest)");
  return value;
}

}  // namespace

fs::path source_dir() { return env_dir("ZAVRIX_SOURCE_DIR"); }
fs::path binary_dir() { return env_dir("ZAVRIX_BINARY_DIR"); }

fs::path artifact_dir() {
  const fs::path dir = binary_dir() / "test-artifacts" / "desktop";
  fs::create_directories(dir);
  return dir;
}

const char* const kTestPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title>
<style>
  html, body { margin: 0; height: 100%; overflow: hidden; background: #1f8a5b; color: #fff;
               font: 16px sans-serif; }
  #bar { position: absolute; left: 0; top: 0; right: 0; height: 40px; background: #123; }
  #grip { position: absolute; right: 0; bottom: 0; width: 24px; height: 24px; background: #f80; }
  .b { position: absolute; top: 100px; width: 150px; height: 60px; }
  h1 { position: absolute; top: 200px; left: 20px; margin: 0; }
</style></head>
<body>
<div id="bar"></div>
<button class="b" id="close" style="left: 20px">close</button>
<button class="b" id="max" style="left: 200px">max</button>
<button class="b" id="min" style="left: 380px">min</button>
<button class="b" id="folder" style="left: 560px">folder</button>
<a class="b" id="outside" href="https://outside.invalid/download?v=2" target="_blank"
   style="left: 740px; background: #fff">outside</a>
<h1>窗口测试 · 保存的名字</h1>
<div id="grip"></div>
<script>
  const bridge = window.zavrixBridge;
  const report = (event, values) => {
    location.href = 'https://report.invalid/' + event + '?' + new URLSearchParams(values);
  };
  const had = localStorage.getItem('zavrix-test');
  const last = localStorage.getItem('zavrix-last');
  localStorage.setItem('zavrix-test', '组员 小王');
  if (bridge) {
    // Each drag reports once the window has taken it over.
    document.getElementById('bar').addEventListener('mousedown',
      () => bridge.begin_move().then(() => report('moving', {})));
    document.getElementById('grip').addEventListener('mousedown',
      () => bridge.begin_resize('se').then(() => report('resizing', {})));
    document.getElementById('max').onclick = () => bridge.toggle_maximize();
    document.getElementById('min').onclick = () => bridge.minimize_window();
    document.getElementById('folder').onclick = () =>
      bridge.choose_folder().then((path) => report('folder', {type: typeof path, path: path}));
    document.getElementById('close').onclick = () => {
      // Written the moment before the window closes; it must still be there.
      localStorage.setItem('zavrix-last', 'written before closing');
      bridge.close_window();
    };
  }
  report('loaded', {
    bridge: typeof bridge,
    methods: bridge ? Object.keys(bridge).sort().join(',') : '',
    had: String(had),
    last: String(last),
  });
</script>
</body></html>
)html";

InstalledCopy& InstalledCopy::get() {
  static InstalledCopy copy;
  return copy;
}

InstalledCopy::InstalledCopy() {
  const CommandResult r =
      run_command({ZAVRIX_CMAKE_COMMAND, "--install", binary_dir().string(), "--prefix",
                   dir().string(), "--component", "zavrix", "--strip"},
                  make_environment({}), std::chrono::minutes(5));
  if (r.status != 0) throw std::runtime_error("cmake --install failed:\n" + r.output);
  std::error_code ec;
  if (fs::exists(dir() / "frontend" / "index.html", ec)) {
    shipped_page_ = read_file(dir() / "frontend" / "index.html");
  }
}

void InstalledCopy::reset(bool shipped_page) const {
  std::error_code ec;
  fs::remove_all(dir() / "zavrix_data", ec);
  if (!shipped_page) {
    write_file(dir() / "frontend" / "index.html", kTestPage);
  } else if (shipped_page_.empty()) {
    fs::remove(dir() / "frontend" / "index.html", ec);
  } else {
    write_file(dir() / "frontend" / "index.html", shipped_page_);
  }
}

FakeOpener::FakeOpener() {
  const fs::path script = bin_dir() / "xdg-open";
  write_file(script, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$*\" >> '" + (dir_ / "calls").string() +
                         "'\n");
  fs::permissions(script, fs::perms::owner_all);
}

std::vector<std::string> FakeOpener::calls() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "calls");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<std::string> FakeOpener::wait_for_call(const std::string& prefix,
                                                     std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  wait_until(
      [&] {
        for (const auto& call : calls()) {
          if (call.rfind(prefix, 0) == 0) {
            found = call;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::vector<std::string> launcher_environment(const FakeOpener& opener, const std::string& marker,
                                              const fs::path& home,
                                              const std::optional<std::string>& display) {
  const char* path = std::getenv("PATH");
  return make_environment({
      {"PATH", opener.bin_dir().string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"ZAVRIX_FC_URL", marker},
      {"DISPLAY", display},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "share").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      // No accessibility bus on a bare test display.
      {"NO_AT_BRIDGE", "1"},
      // The folder dialog starts in the working folder instead of "Recent".
      {"GSETTINGS_BACKEND", "keyfile"},
  });
}

std::string unique_marker() {
  static std::atomic<int> counter{0};
  std::random_device random;
  return "http://127.0.0.1:1/marker-" + std::to_string(getpid()) + "-" +
         std::to_string(random()) + "-" + std::to_string(++counter);
}

bool wait_until_port_free(std::chrono::milliseconds timeout) {
  return wait_until(
      [] {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kLauncherPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(s);
        return free;
      },
      timeout);
}

bool service_has_marker(const std::string& marker) {
  try {
    const HttpResult r = http_request(kLauncherPort, "GET", "/api/debug", {}, {},
                                      std::chrono::seconds(5));
    return r.status == 200 && r.json().value("fc_url", "") == marker;
  } catch (const std::exception&) {
    return false;
  }
}

bool wait_for_service(ChildProcess& launcher, const std::string& marker,
                      std::chrono::milliseconds timeout) {
  return wait_until([&] { return !launcher.running() || service_has_marker(marker); }, timeout) &&
         launcher.running();
}

}  // namespace zavrix::testing
