/*
 * Maps the short edge names a page sends to ResizeEdge values, and gives the public window calls
 * one shared open-window check built on the backend's windows_impl list.
 */
#include "desktop/window_toolkit.h"

#include <algorithm>
#include <array>

namespace zavrix {

std::optional<ResizeEdge> parse_resize_edge(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, ResizeEdge>, 8> names{{
      {"n", ResizeEdge::north},
      {"s", ResizeEdge::south},
      {"e", ResizeEdge::east},
      {"w", ResizeEdge::west},
      {"ne", ResizeEdge::north_east},
      {"nw", ResizeEdge::north_west},
      {"se", ResizeEdge::south_east},
      {"sw", ResizeEdge::south_west},
  }};
  for (const auto& [name, edge] : names) {
    if (name == text) return edge;
  }
  return std::nullopt;
}

// Copies the backend's full list and scans it, so an id already destroyed throws ToolkitError
// before any backend hook runs.
void WindowToolkit::check_open(WindowId window) const {
  const std::vector<WindowId> open = windows_impl();
  if (std::find(open.begin(), open.end(), window) == open.end()) {
    throw ToolkitError("the window is no longer open");
  }
}

}  // namespace zavrix
