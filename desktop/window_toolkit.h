// The window toolkit: what the launcher and the bridge need from a desktop
// web-view library, and nothing more. One backend file per library implements
// the protected *_impl hooks (window_gtk.cpp for WebKitGTK); a WebView2 backend
// would sit beside it. The public methods are not virtual: they hold what every
// backend shares (checking that a window is still open) so backends stay thin.
//
// Failures are exceptions (ToolkitError or any std::exception); callers such as
// Api decide which of them to swallow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavrix {

class ToolkitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The edge or corner a resize drag starts from.
enum class ResizeEdge { north, south, east, west, north_east, north_west, south_east, south_west };

// "n", "s", "e", "w", "ne", "nw", "se", "sw"; nothing for any other text.
std::optional<ResizeEdge> parse_resize_edge(std::string_view text);

// A method the page's script can call by name. It runs on the GUI thread with
// the page's (text) arguments; its result is text for the page, or nothing.
using BridgeResult = std::optional<std::string>;
using BridgeMethod = std::function<BridgeResult(const std::vector<std::string>& args)>;
using BridgeMethods = std::vector<std::pair<std::string, BridgeMethod>>;

struct WindowSettings {
  std::string title;
  std::string url;  // also fixes the window's own origin
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool text_select = true;
  bool frameless = false;
  // Window icons in several sizes; files that do not exist are skipped.
  std::vector<std::filesystem::path> icon_files;
};

struct GuiOptions {
  bool private_mode = false;              // off: the web view keeps its data
  std::filesystem::path storage_dir;      // where it keeps it
};

using WindowId = std::uint64_t;

class WindowToolkit {
 public:
  virtual ~WindowToolkit() = default;

  // Initialises the library. False when it, or the web-view engine it needs,
  // is not available here (for example no display).
  bool start() { return start_impl(); }

  // Makes a window whose page can call `bridge`. It is shown by run().
  WindowId create_window(const WindowSettings& settings, BridgeMethods bridge) {
    return create_window_impl(settings, std::move(bridge));
  }

  // Shows the windows made so far and runs the GUI loop on the calling thread
  // until the last window has closed. Throws when the windows cannot be shown.
  void run(const GuiOptions& options) { run_impl(options); }

  // The open windows, in the order they were made.
  std::vector<WindowId> windows() const { return windows_impl(); }

  // A folder-choice dialog on `window`: the chosen paths, or nothing (or an
  // empty list) when the user cancelled. Returns when the dialog is closed.
  std::optional<std::vector<std::string>> choose_folder(WindowId window) {
    check_open(window);
    return choose_folder_impl(window);
  }
  void minimize(WindowId window) { check_open(window), minimize_impl(window); }
  void maximize(WindowId window) { check_open(window), maximize_impl(window); }
  void restore(WindowId window) { check_open(window), restore_impl(window); }
  // Whether `window` is maximised; nothing when the window cannot tell.
  std::optional<bool> is_maximized(WindowId window) {
    check_open(window);
    return is_maximized_impl(window);
  }
  void toggle_fullscreen(WindowId window) { check_open(window), toggle_fullscreen_impl(window); }
  // Closes `window`; closing the last one makes run() return.
  void destroy(WindowId window) { check_open(window), destroy_impl(window); }

  // Let the user move or resize a frameless window with the mouse button that
  // is down on its page right now; nothing happens when no button is down.
  void begin_move(WindowId window) { check_open(window), begin_move_impl(window); }
  void begin_resize(WindowId window, ResizeEdge edge) {
    check_open(window), begin_resize_impl(window, edge);
  }

  // Tells the user about a failure before any window exists. False when the
  // toolkit cannot show anything here.
  bool show_error(const std::string& title, const std::string& text) {
    return show_error_impl(title, text);
  }

 protected:
  virtual bool start_impl() = 0;
  virtual WindowId create_window_impl(const WindowSettings& settings, BridgeMethods bridge) = 0;
  virtual void run_impl(const GuiOptions& options) = 0;
  virtual std::vector<WindowId> windows_impl() const = 0;
  virtual std::optional<std::vector<std::string>> choose_folder_impl(WindowId window) = 0;
  virtual void minimize_impl(WindowId window) = 0;
  virtual void maximize_impl(WindowId window) = 0;
  virtual void restore_impl(WindowId window) = 0;
  virtual std::optional<bool> is_maximized_impl(WindowId window) = 0;
  virtual void toggle_fullscreen_impl(WindowId window) = 0;
  virtual void destroy_impl(WindowId window) = 0;
  virtual void begin_move_impl(WindowId window) = 0;
  virtual void begin_resize_impl(WindowId window, ResizeEdge edge) = 0;
  virtual bool show_error_impl(const std::string& title, const std::string& text) = 0;

 private:
  void check_open(WindowId window) const;
};

}  // namespace zavrix
