// Opens a web address in the user's default browser, through xdg-open. No
// shell is involved: the address reaches the opener as one argument.
#pragma once

#include <string>

namespace zavrix {

// Starts the opener on an http:// or https:// address and returns without
// waiting for it. False when the address has another form or the opener
// cannot be started; whether the browser then shows the page is not known.
bool open_in_browser(const std::string& url);

}  // namespace zavrix
