/*
 * Turns the page's window-control calls into toolkit calls on the first open window and swallows
 * every exception the toolkit throws, so no failure reaches the page. first_window is the one step
 * that throws by itself, when the toolkit lists no windows, and each public method wraps it
 * together with its toolkit call in one try block. methods() packs the calls into a table of
 * lambdas that capture this, so the Api must outlive any use of that table.
 */
#include "desktop/api.h"

namespace zavrix {

// The front of the toolkit's list is the target; an empty list throws ToolkitError, which every
// caller below catches.
WindowId Api::first_window() const {
  const std::vector<WindowId> open = toolkit_.windows();
  if (open.empty()) throw ToolkitError("no window is open");
  return open.front();
}

std::string Api::choose_folder() const {
  try {
    const auto paths = toolkit_.choose_folder(first_window());
    // An empty optional (a cancelled dialog), an empty list and any exception all fall through to
    // the empty string.
    if (paths && !paths->empty()) return paths->front();
  } catch (...) {
  }
  return "";
}

void Api::minimize_window() const {
  try {
    toolkit_.minimize(first_window());
  } catch (...) {
  }
}

void Api::toggle_maximize() const {
  try {
    const WindowId window = first_window();
    // A window that cannot tell its state is maximised every time.
    const std::optional<bool> maximized = toolkit_.is_maximized(window);
    if (maximized.value_or(false)) {
      toolkit_.restore(window);
    } else {
      toolkit_.maximize(window);
    }
  } catch (...) {
    // Any failure above, no window included, falls back to full screen; a second failure is
    // dropped.
    try {
      toolkit_.toggle_fullscreen(first_window());
    } catch (...) {
    }
  }
}

void Api::close_window() const {
  try {
    toolkit_.destroy(first_window());
  } catch (...) {
  }
}

void Api::begin_move() const {
  try {
    toolkit_.begin_move(first_window());
  } catch (...) {
  }
}

void Api::begin_resize(std::string_view edge) const {
  const std::optional<ResizeEdge> parsed = parse_resize_edge(edge);
  // An edge name that parse_resize_edge does not know returns here without touching the toolkit.
  if (!parsed) return;
  try {
    toolkit_.begin_resize(first_window(), *parsed);
  } catch (...) {
  }
}

BridgeMethods Api::methods() const {
  using Args = const std::vector<std::string>&;
  // The lambdas hold this raw pointer, not a copy of the Api.
  const Api* self = this;
  return {
      {"choose_folder", [self](Args) -> BridgeResult { return self->choose_folder(); }},
      {"minimize_window", [self](Args) -> BridgeResult { return self->minimize_window(), std::nullopt; }},
      {"toggle_maximize", [self](Args) -> BridgeResult { return self->toggle_maximize(), std::nullopt; }},
      {"close_window", [self](Args) -> BridgeResult { return self->close_window(), std::nullopt; }},
      {"begin_move", [self](Args) -> BridgeResult { return self->begin_move(), std::nullopt; }},
      {"begin_resize",
       [self](Args args) -> BridgeResult {
         // A call without arguments does nothing; only the first argument is used as the edge, and
         // any further ones are ignored.
         if (!args.empty()) self->begin_resize(args.front());
         return std::nullopt;
       }},
  };
}

}  // namespace zavrix
