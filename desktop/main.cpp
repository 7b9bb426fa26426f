// zavrix: the launcher. Sets up the service on the main thread, serves it from
// a background thread, and shows the frameless window on its address; when no
// window can be shown, sends the default browser there and keeps serving until
// SIGINT or SIGTERM. Takes no arguments.
#include "backend/http_server.h"
#include "backend/keys.h"
#include "backend/layout.h"
#include "backend/log.h"
#include "backend/service.h"
#include "desktop/api.h"
#include "desktop/browser.h"
#include "desktop/toolkit_loader.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace zavrix {
namespace {

constexpr const char* kAddress = "http://127.0.0.1:8750";
constexpr unsigned short kPort = 8750;

// A windowed start may come without standard output or error. Left closed,
// the next file or socket the program opens would take that number and
// receive whatever is written to the stream.
void reopen_if_missing(int fd) {
  if (fcntl(fd, F_GETFD) != -1) return;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || null == fd) {
    if (null == fd) fcntl(fd, F_SETFD, 0);
    return;
  }
  dup2(null, fd);
  close(null);
}

// Ends the process without running static destructors or atexit handlers,
// which would race the server thread that still runs. A record being written
// at that moment is either complete or untouched: the record store replaces
// files by renaming a finished copy.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The body of the server thread: make the server, raise the start signal,
// serve until the process ends.
void run_server(const Service& service, std::promise<void>& server_started) {
  std::unique_ptr<HttpServer> server;
  try {
    ServerOptions options;
    options.host = "127.0.0.1";
    options.port = kPort;
    options.log_level = LogLevel::warning;
    server = std::make_unique<HttpServer>(service.routes, options);
  } catch (const std::exception& e) {
    log_line(LogLevel::error, std::string("cannot make the server: ") + e.what());
  }
  // Raised even without a server, so the launcher carries on as it does when
  // the server cannot listen.
  server_started.set_value();
  if (!server) return;
  try {
    server->run();
  } catch (const std::exception& e) {
    // Port taken, say: the launcher does not notice, as it never checks.
    log_line(LogLevel::error, std::string("cannot serve on 127.0.0.1:8750: ") + e.what());
  }
}

WindowSettings window_settings(const Layout& layout) {
  WindowSettings s;
  s.title = std::string("Zavrix ") + VERSION;
  s.url = kAddress;
  s.width = 1200;
  s.height = 800;
  s.min_width = 900;
  s.min_height = 600;
  s.text_select = true;
  s.frameless = true;
  for (int size : {16, 32, 48, 64, 128, 256}) {
    s.icon_files.push_back(layout.frontend_dir / "icons" / ("icon-" + std::to_string(size) + ".png"));
  }
  return s;
}

// The window block. False when no window could be shown; true once the
// window has been shown and closed again.
bool run_window(WindowToolkit* toolkit, const Layout& layout) {
  if (!toolkit || !toolkit->start()) return false;
  try {
    GuiOptions options;
    options.private_mode = false;
    options.storage_dir = layout.webview_dir;
    Api api(*toolkit);
    toolkit->create_window(window_settings(layout), api.methods());
    toolkit->run(options);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zavrix: cannot show the window: %s\n", e.what());
    return false;
  }
}

[[noreturn]] void browser_fallback(const sigset_t& stop_signals) {
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  open_in_browser(kAddress);
  int signal = 0;
  while (sigwait(&stop_signals, &signal) != 0) {
  }
  end_process(0);
}

int launch() {
  std::filesystem::path exe_dir;
  Layout layout;
  Keys keys;
  try {
    exe_dir = executable_dir();
    layout = resolve_layout(exe_dir);
    keys = read_keys();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zavrix: cannot start: %s\n", e.what());
    return 1;
  }

  reopen_if_missing(STDOUT_FILENO);
  reopen_if_missing(STDERR_FILENO);

  // The service lives as long as the process; it is never destroyed, so the
  // server thread can use it up to the very end.
  const Service* service = nullptr;
  try {
    service = setup_service(keys, layout).release();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zavrix: cannot start: %s\n", e.what());
    std::fflush(stderr);
    if (auto toolkit = load_window_toolkit(exe_dir, {})) {
      toolkit->show_error("Zavrix 无法启动", e.what());
    }
    return 1;
  }

  // SIGINT and SIGTERM never reach the server thread: in the browser fallback
  // the main thread waits for them itself.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

  std::promise<void> server_started;
  std::future<void> started = server_started.get_future();
  std::thread(run_server, std::cref(*service), std::ref(server_started)).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  started.wait();
  // The signal comes just before the server binds; this second is the only
  // allowance for that.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto toolkit = load_window_toolkit(exe_dir, [](const std::string& url) {
    open_in_browser(url);
  });
  if (run_window(toolkit.get(), service->layout)) end_process(0);
  browser_fallback(stop_signals);
}

}  // namespace
}  // namespace zavrix

int main() { return zavrix::launch(); }
