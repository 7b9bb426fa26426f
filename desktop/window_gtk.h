// The WebKitGTK backend of the window toolkit (GTK 3, WebKitGTK 4.1). It is
// built as a module of its own that the launcher loads at run time (see
// toolkit_loader.h), so that the program starts even where WebKitGTK is not
// installed and then falls back to the browser.
#pragma once

#include "desktop/window_toolkit.h"

#include <functional>
#include <string>

// The module's one entry point. `open_outside` receives the addresses of links
// meant for outside the window. The caller owns the result.
extern "C" zavrix::WindowToolkit* zavrix_make_window_toolkit(
    std::function<void(const std::string& url)> open_outside);
