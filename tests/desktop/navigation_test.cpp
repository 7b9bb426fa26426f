// Which addresses the window shows, refuses or hands to the browser.
#include "desktop/navigation.h"

#include <gtest/gtest.h>

namespace zavrix {
namespace {

constexpr const char* kHome = "http://127.0.0.1:8750";

TEST(Navigation, SameOrigin) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"http://127.0.0.1:8750", true},
      {"http://127.0.0.1:8750/", true},
      {"http://127.0.0.1:8750/static/js/app.js?x=1#top", true},
      {"HTTP://127.0.0.1:8750/", true},
      {"http://127.0.0.1:8751/", false},
      {"http://127.0.0.1:87500/", false},
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:8750/", false},
      {"http://localhost:8750/", false},
      {"http://127.0.0.1:8750@evil.example/", false},
      {"http://evil.example/?http://127.0.0.1:8750/", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& [url, same] : cases) EXPECT_EQ(same_origin(url, kHome), same) << url;
}

TEST(Navigation, Verdicts) {
  using V = NavigationVerdict;
  struct Case {
    const char* url;
    bool new_window;
    V verdict;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8750/", false, V::load},
      {"http://127.0.0.1:8750/api/export", false, V::load},
      {"about:blank", false, V::load},
      {"blob:http://127.0.0.1:8750/5a1f0c2e-0000-4000-8000-000000000000", false, V::load},
      // Other addresses never load in the window; web pages go to the browser.
      {"https://downloads.example/zavrix-S1.3.0.zip", false, V::open_in_browser},
      {"http://localhost:8750/", false, V::open_in_browser},
      {"blob:https://evil.example/abc", false, V::refuse},
      {"file:///etc/passwd", false, V::refuse},
      {"data:text/html,<script>1</script>", false, V::refuse},
      {"javascript:alert(1)", false, V::refuse},
      {"mailto:someone@example.com", false, V::refuse},
      // New windows are never made: web addresses go to the browser.
      {"https://downloads.example/", true, V::open_in_browser},
      {"http://127.0.0.1:8750/", true, V::open_in_browser},
      {"about:blank", true, V::refuse},
      {"file:///tmp/x", true, V::refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_navigation(c.url, kHome, c.new_window), c.verdict)
        << c.url << (c.new_window ? " (new window)" : "");
  }
}

}  // namespace
}  // namespace zavrix
