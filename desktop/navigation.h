// Where the window may go. The window shows only pages of the program's own
// origin, so the bridge is never reachable from anyone else's page; a link
// meant for outside (an update's download page, say) opens in the default
// browser instead.
#pragma once

#include <string_view>

namespace zavrix {

enum class NavigationVerdict {
  load,             // stay in the window
  refuse,           // do nothing
  open_in_browser,  // do nothing here, hand the address to the default browser
};

// True when `url` has the scheme, host and port of `home_url`.
bool same_origin(std::string_view url, std::string_view home_url);

// The verdict on a request to show `url`, either in the window itself or, when
// `new_window`, in a window of its own (target=_blank, window.open).
NavigationVerdict judge_navigation(std::string_view url, std::string_view home_url,
                                   bool new_window);

}  // namespace zavrix
