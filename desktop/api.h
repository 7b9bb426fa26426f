// Api: the window bridge, the page's script calls for its own window controls
// and the folder dialog. Every call acts on the first open window (the
// program's only one) and never reports a failure to the page: choose_folder
// always yields text, the others yield nothing.
//
// The toolkit exposes methods() to the page; in the window the page sees them
// as `window.zavrixBridge`, each returning a Promise, and learns from that
// global's presence that it runs in the window.
#pragma once

#include "desktop/window_toolkit.h"

#include <string>
#include <string_view>

namespace zavrix {

class Api {
 public:
  explicit Api(WindowToolkit& toolkit) : toolkit_(toolkit) {}

  // The chosen folder's path as the dialog gives it, or "" for a cancelled
  // dialog, a failed one, or no window.
  std::string choose_folder() const;
  void minimize_window() const;
  // Restores a maximised window, else maximises it; toggles full screen when
  // that fails.
  void toggle_maximize() const;
  // Closes the window; the program then ends.
  void close_window() const;
  // Dragging the frameless window by the page's title bar and edges; called
  // from the page's mousedown handler.
  void begin_move() const;
  void begin_resize(std::string_view edge) const;

  // The methods above by name: choose_folder, minimize_window,
  // toggle_maximize, close_window, begin_move, begin_resize(edge).
  BridgeMethods methods() const;

 private:
  WindowId first_window() const;

  WindowToolkit& toolkit_;
};

}  // namespace zavrix
