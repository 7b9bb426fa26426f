// Finds the window toolkit at run time. The backend is a module beside the
// executable; where it, or the libraries it needs, are missing the launcher
// gets no toolkit and falls back to the browser instead of failing to start.
#pragma once

#include "desktop/window_toolkit.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zavrix {

inline constexpr const char* kToolkitModuleName = "zavrix-window-gtk.so";

// Loads the toolkit module from `dir`. Empty when it cannot be loaded; the
// reason is written to standard error.
std::unique_ptr<WindowToolkit> load_window_toolkit(
    const std::filesystem::path& dir, std::function<void(const std::string& url)> open_outside);

}  // namespace zavrix
