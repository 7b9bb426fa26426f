// The real launcher with its window, on a virtual X display with a small
// window manager (maximise and restore need one). The page is a test page
// that uses the bridge; X tools look at the window from outside.
#include "tests/desktop/launcher_support.h"
#include "tests/support/test_http.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zavrix::testing;

// Xvfb on a display number it picks itself, with openbox on it.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    SpawnOptions x;
    x.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"};
    x.env = make_environment({});
    x.output = log_.path() / "xvfb.log";
    x.pass_fd = fds[1];
    server_ = std::make_unique<ChildProcess>(x);
    close(fds[1]);
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 60000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start: " + log("xvfb.log"));
    name_ = ":" + number;
    const auto env = make_environment({{"DISPLAY", name_}});
    if (!wait_until([&] { return run_command({"xprop", "-root"}, env, 20s).status == 0; }, 60s)) {
      throw std::runtime_error("Xvfb takes no connections: " + log("xvfb.log"));
    }

    // On a busy machine the window manager has been seen to give up on its
    // first connection; it gets a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
      SpawnOptions wm;
      wm.argv = {"openbox", "--sm-disable"};
      wm.env = env;
      wm.output = log_.path() / "openbox.log";
      window_manager_ = std::make_unique<ChildProcess>(wm);
      const bool ready = wait_until(
          [&] {
            return !window_manager_->running() ||
                   x_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                       std::string::npos;
          },
          60s);
      if (ready && window_manager_->running()) return;
      std::this_thread::sleep_for(1s);
    }
    throw std::runtime_error("the window manager did not start: " + log("openbox.log") +
                             log("xvfb.log"));
  }

  const std::string& name() const { return name_; }

  std::string log(const std::string& file) const {
    std::error_code ec;
    return fs::exists(log_.path() / file, ec) ? read_file(log_.path() / file) : "";
  }

  std::string x_tool(const std::vector<std::string>& argv) const {
    return run_command(argv, make_environment({{"DISPLAY", name_}}), 20s).output;
  }

 private:
  TempDir log_;
  std::string name_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> window_manager_;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

int field(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::stoi(text.substr(at + label.size()));
}

// "%C3%A9" and "+" back to text, as URLSearchParams writes them.
std::string form_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string percent_encode(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The values of a report "1|https://report.invalid/<event>?a=1&b=2".
std::map<std::string, std::string> report_values(const std::string& call) {
  std::map<std::string, std::string> values;
  const auto query = call.find('?');
  if (query == std::string::npos) return values;
  std::stringstream in(call.substr(query + 1));
  for (std::string pair; std::getline(in, pair, '&');) {
    const auto eq = pair.find('=');
    values[form_decode(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1));
  }
  return values;
}

class Window : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    // Made here rather than in SetUpTestSuite, whose failure would only mark
    // the tests skipped.
    if (!display_) ASSERT_NO_THROW(display_ = new VirtualDisplay());
    ASSERT_TRUE(wait_until_port_free(60s))
        << "another program holds 127.0.0.1:8750; these tests need it";
    InstalledCopy::get().reset();
    // The folder dialog opens in the working folder rather than "Recent".
    write_file(home / "config" / "glib-2.0" / "settings" / "keyfile",
               "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
  }

  std::string x(const std::vector<std::string>& argv) const { return display_->x_tool(argv); }

  // Starts the installed launcher on the display and waits for its window.
  void start() {
    const fs::path program = InstalledCopy::get().launcher();
    opener_ = std::make_unique<FakeOpener>();
    SpawnOptions options;
    options.argv = {program.string()};
    options.env = launcher_environment(*opener_, marker, home.path(), display_->name());
    options.cwd = home.path();
    options.output = home / "launcher.log";
    launcher_ = std::make_unique<ChildProcess>(options);
    window_.clear();
    wait_until(
        [&] {
          if (!launcher_->running()) return true;
          std::istringstream found(x({"xdotool", "search", "--onlyvisible", "--pid",
                                      std::to_string(launcher_->pid()), "--name",
                                      "^Zavrix S1\\.2\\.0$"}));
          found >> window_;
          return !window_.empty();
        },
        40s);
    ASSERT_FALSE(window_.empty()) << "no window appeared\n" << log();
    ASSERT_TRUE(wait_until([&] { return service_has_marker(marker); }, 10s))
        << "the service on 127.0.0.1:8750 is not this launcher's\n" << log();
  }

  // Waits for the page's report `event`; its values.
  std::map<std::string, std::string> report(const std::string& event) {
    const auto call = opener_->wait_for_call("1|https://report.invalid/" + event + "?", 30s);
    EXPECT_TRUE(call) << "the page did not report " << event << "\n" << log();
    return call ? report_values(*call) : std::map<std::string, std::string>{};
  }

  Geometry geometry() const {
    const std::string info = x({"xwininfo", "-id", window_});
    return {field(info, "Absolute upper-left X:"), field(info, "Absolute upper-left Y:"),
            field(info, "Width:"), field(info, "Height:")};
  }

  std::string property(const std::string& name) const {
    return x({"xprop", "-id", window_, name});
  }

  void click(int page_x, int page_y) const {
    x({"xdotool", "mousemove", "--window", window_, std::to_string(page_x),
       std::to_string(page_y), "click", "1"});
  }

  // Presses the button at a page point, waits for the page's report that
  // the drag began, moves the pointer by (dx, dy) in steps, and lets go.
  void drag(int page_x, int page_y, int dx, int dy, const std::string& began) {
    const Geometry g = geometry();
    const int sx = g.x + page_x, sy = g.y + page_y;
    x({"xdotool", "mousemove", std::to_string(sx), std::to_string(sy), "mousedown", "1"});
    report(began);
    std::this_thread::sleep_for(200ms);
    for (int step = 1; step <= 4; ++step) {
      x({"xdotool", "mousemove", std::to_string(sx + dx * step / 4),
         std::to_string(sy + dy * step / 4)});
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(200ms);
    x({"xdotool", "mouseup", "1"});
    std::this_thread::sleep_for(300ms);
  }

  bool state_has(const std::string& state) const {
    return property("_NET_WM_STATE").find(state) != std::string::npos;
  }

  // The visible window of the launcher other than the main one.
  std::string dialog() const {
    std::string found;
    wait_until(
        [&] {
          std::istringstream all(x({"xdotool", "search", "--onlyvisible", "--pid",
                                    std::to_string(launcher_->pid()), "--name", "."}));
          for (std::string id; all >> id;) {
            if (id != window_) found = id;
          }
          return !found.empty();
        },
        15s);
    return found;
  }

  // The colour at a screen point, "#RRGGBB".
  std::string pixel(int screen_x, int screen_y) const {
    const std::string text = x({"import", "-window", "root", "-crop",
                                "1x1+" + std::to_string(screen_x) + "+" + std::to_string(screen_y),
                                "-depth", "8", "txt:-"});
    // A header line, then "0,0: (31,138,91)  #1F8A5B  srgb(31,138,91)".
    const auto hash = text.find('#', text.find('\n'));
    return hash == std::string::npos ? text : text.substr(hash, 7);
  }

  // How many colours the window shows: 1 while nothing is painted.
  int colours() const {
    const Geometry g = geometry();
    const std::string text =
        x({"import", "-window", "root", "-crop",
           std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) +
               "+" + std::to_string(g.y),
           "-format", "%k", "info:"});
    try {
      return std::stoi(text);
    } catch (const std::exception&) {
      return 0;
    }
  }

  void screenshot(const std::string& name) const {
    x({"import", "-window", "root", (artifact_dir() / name).string()});
  }

  // Closes the window from the page and expects a prompt, clean end.
  void close_from_page() {
    click(95, 130);
    const std::optional<int> status = launcher_->wait_for(10s);
    ASSERT_TRUE(status) << "the process outlived its window\n" << log();
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The web view's helper processes write what the page stored once the
    // program has gone; let them finish rather than kill them.
    EXPECT_TRUE(launcher_->wait_for_group(30s)) << "web-view helpers kept running";
  }

  std::string log() const {
    std::error_code ec;
    return fs::exists(home / "launcher.log", ec) ? read_file(home / "launcher.log") : "";
  }

  static VirtualDisplay* display_;
  TempDir home;
  const std::string marker = unique_marker();
  std::unique_ptr<FakeOpener> opener_;
  std::unique_ptr<ChildProcess> launcher_;
  std::string window_;
};

VirtualDisplay* Window::display_ = nullptr;

TEST_F(Window, AppearsFramelessAtItsSizeWithThePage) {
  start();
  const auto loaded = report("loaded");
  EXPECT_EQ(loaded.at("bridge"), "object");
  EXPECT_EQ(loaded.at("methods"),
            "begin_move,begin_resize,choose_folder,close_window,minimize_window,toggle_maximize");
  EXPECT_TRUE(service_has_marker(marker));

  EXPECT_NE(property("_NET_WM_NAME").find("= \"Zavrix S1.2.0\""), std::string::npos);
  EXPECT_NE(property("WM_NAME").find("= \"Zavrix S1.2.0\""), std::string::npos);
  // No decorations asked for, and the window manager drew no frame.
  EXPECT_NE(property("_MOTIF_WM_HINTS").find("= 0x2, 0x0"), std::string::npos)
      << property("_MOTIF_WM_HINTS");
  EXPECT_NE(property("_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos);
  const Geometry g = geometry();
  EXPECT_EQ(g.width, 1200);
  EXPECT_EQ(g.height, 800);
  // The page's own colour on screen, not just its script run.
  EXPECT_TRUE(wait_until([&] { return pixel(g.x + 600, g.y + 400) == "#1F8A5B"; }, 60s))
      << pixel(g.x + 600, g.y + 400);
  screenshot("window.png");

  // Asked to shrink below its minimum, it stops at 900x600.
  EXPECT_NE(property("WM_NORMAL_HINTS").find("minimum size: 900 by 600"), std::string::npos);
  x({"xdotool", "windowsize", window_, "500", "300"});
  wait_until([&] { return geometry().width != 1200; }, 15s);
  const Geometry small = geometry();
  EXPECT_EQ(small.width, 900);
  EXPECT_EQ(small.height, 600);

  close_from_page();
}

TEST_F(Window, BridgeControlsTheWindow) {
  start();
  report("loaded");

  // toggle_maximize twice: maximised, then restored.
  click(275, 130);
  EXPECT_TRUE(wait_until([&] { return state_has("_NET_WM_STATE_MAXIMIZED_VERT"); }, 15s));
  EXPECT_EQ(geometry().width, 1600);
  click(275, 130);
  EXPECT_TRUE(wait_until([&] { return !state_has("_NET_WM_STATE_MAXIMIZED"); }, 15s));
  EXPECT_TRUE(wait_until([&] { return geometry().width == 1200; }, 15s));

  // Dragging the page's title bar moves the window; its corner resizes it.
  x({"xdotool", "windowmove", window_, "50", "50"});
  wait_until([&] { return geometry().x == 50; }, 15s);
  const Geometry before = geometry();
  drag(600, 20, 120, 80, "moving");
  const Geometry moved = geometry();
  EXPECT_EQ(moved.x - before.x, 120);
  EXPECT_EQ(moved.y - before.y, 80);
  EXPECT_EQ(moved.width, 1200);
  drag(1190, 790, 100, 60, "resizing");
  const Geometry resized = geometry();
  EXPECT_EQ(resized.width, 1300);
  EXPECT_EQ(resized.height, 860);
  EXPECT_EQ(resized.x, moved.x);

  // A link meant for outside opens in the browser; the window stays.
  click(815, 130);
  EXPECT_TRUE(opener_->wait_for_call("1|https://outside.invalid/download?v=2", 10s));

  // The folder dialog: cancelled gives "", a chosen folder its exact path.
  click(635, 130);
  std::string dialog_window = dialog();
  ASSERT_FALSE(dialog_window.empty());
  screenshot("folder-dialog.png");
  x({"xdotool", "windowactivate", "--sync", dialog_window});
  x({"xdotool", "key", "Escape"});
  auto folder = report("folder");
  EXPECT_EQ(folder["type"], "string");
  EXPECT_EQ(folder["path"], "");

  const fs::path chosen = home / "导出 记录";
  fs::create_directories(chosen);
  click(635, 130);
  dialog_window = dialog();
  ASSERT_FALSE(dialog_window.empty());
  x({"xdotool", "windowactivate", "--sync", dialog_window});
  x({"xdotool", "key", "ctrl+l"});
  // Typed as a file URI: plain ASCII keys, where typing Chinese characters
  // through remapped keys can drop one on a busy machine.
  x({"xdotool", "type", "--delay", "20", "file://" + percent_encode(chosen.string()) + "/"});
  std::this_thread::sleep_for(300ms);
  x({"xdotool", "key", "Return"});
  // Reports accumulate: wait for the second folder report.
  std::optional<std::string> second;
  wait_until(
      [&] {
        int n = 0;
        for (const auto& call : opener_->calls()) {
          if (call.rfind("1|https://report.invalid/folder?", 0) == 0 && ++n == 2) second = call;
        }
        return second.has_value();
      },
      20s);
  ASSERT_TRUE(second) << "no folder was chosen";
  EXPECT_EQ(report_values(*second)["path"], chosen.string());

  // Minimise; the window manager hides it.
  x({"xdotool", "windowactivate", "--sync", window_});
  click(455, 130);
  EXPECT_TRUE(wait_until([&] { return state_has("_NET_WM_STATE_HIDDEN"); }, 15s));
  x({"xdotool", "windowactivate", "--sync", window_});
  EXPECT_TRUE(wait_until([&] { return !state_has("_NET_WM_STATE_HIDDEN"); }, 15s));

  close_from_page();
}

TEST_F(Window, PageStorageSurvivesARestartAndClosingDropsRequestsInFlight) {
  start();
  auto first = report("loaded");
  EXPECT_EQ(first["had"], "null");
  EXPECT_EQ(first["last"], "null");
  close_from_page();

  ASSERT_TRUE(wait_until_port_free(30s));
  start();
  auto second = report("loaded");
  EXPECT_EQ(second["had"], "组员 小王");
  EXPECT_EQ(second["last"], "written before closing");
  // Kept in the packaged layout's web-view folder, not in the home folder.
  const fs::path storage = InstalledCopy::get().dir() / "zavrix_data" / "webview";
  EXPECT_TRUE(fs::is_directory(storage / "localstorage"));
  EXPECT_FALSE(fs::exists(home / "share" / "zavrix"));

  // A request the service is still reading does not hold the process up.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kLauncherPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string partial =
      "POST /api/export HTTP/1.1\r\nHost: 127.0.0.1:8750\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{\"ids\":";
  ASSERT_EQ(write(s, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  std::this_thread::sleep_for(300ms);
  close_from_page();
  close(s);
}

TEST_F(Window, ShowsTheShippedPageAndEndsWhenTheSystemClosesIt) {
  InstalledCopy::get().reset(/*shipped_page=*/true);
  start();
  EXPECT_TRUE(service_has_marker(marker)) << log();
  EXPECT_TRUE(wait_until([&] { return colours() > 16; }, 60s)) << "the page was never painted";
  screenshot("shipped-page.png");

  // Closed by the window manager (Alt+F4), not by the page.
  x({"xdotool", "windowactivate", "--sync", window_});
  x({"xdotool", "key", "alt+F4"});
  const std::optional<int> status = launcher_->wait_for(10s);
  ASSERT_TRUE(status) << "the process outlived its window\n" << log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(Window, FailedSetUpIsShownInAMessageAndNoWindowOpens) {
  const fs::path data = InstalledCopy::get().dir() / "zavrix_data";
  write_file(data, "in the way");
  opener_ = std::make_unique<FakeOpener>();
  SpawnOptions options;
  options.argv = {InstalledCopy::get().launcher().string()};
  options.env = launcher_environment(*opener_, marker, home.path(), display_->name());
  options.output = home / "launcher.log";
  ChildProcess launcher(options);

  std::string message;
  wait_until(
      [&] {
        std::istringstream found(x({"xdotool", "search", "--onlyvisible", "--pid",
                                    std::to_string(launcher.pid()), "--name", "."}));
        found >> message;
        return !message.empty() || !launcher.running();
      },
      40s);
  fs::remove(data);
  ASSERT_FALSE(message.empty()) << "no message was shown\n" << log();
  EXPECT_NE(x({"xprop", "-id", message, "_NET_WM_NAME"}).find("Zavrix 无法启动"), std::string::npos);
  EXPECT_NE(x({"xprop", "-id", message, "_NET_WM_WINDOW_TYPE"}).find("DIALOG"), std::string::npos);
  screenshot("set-up-failed.png");
  EXPECT_NE(log().find("zavrix: cannot start: cannot create DATA_DIR"), std::string::npos) << log();
  EXPECT_FALSE(service_has_marker(marker));

  x({"xdotool", "windowactivate", "--sync", message});
  x({"xdotool", "key", "Return"});
  const auto status = launcher.wait_for(10s);
  ASSERT_TRUE(status) << "still running after the message was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_TRUE(opener_->calls().empty());
}

TEST_F(Window, WithoutTheWindowModuleTheBrowserOpens) {
  // A copy of the installed folder without the WebKitGTK module, as on a
  // machine without WebKitGTK.
  TempDir bare;
  fs::copy(InstalledCopy::get().dir(), bare.path(), fs::copy_options::recursive);
  fs::remove(bare / "zavrix-window-gtk.so");
  fs::remove_all(bare / "zavrix_data");

  opener_ = std::make_unique<FakeOpener>();
  SpawnOptions options;
  options.argv = {(bare / "zavrix").string()};
  options.env = launcher_environment(*opener_, marker, home.path(), display_->name());
  options.output = home / "launcher.log";
  ChildProcess launcher(options);
  ASSERT_TRUE(wait_for_service(launcher, marker, 30s)) << log();
  EXPECT_EQ(opener_->wait_for_call("", 10s), "1|http://127.0.0.1:8750");
  EXPECT_EQ(x({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(launcher.pid()),
               "--name", "."}),
            "");
  launcher.send(SIGTERM);
  const auto status = launcher.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace zavrix
