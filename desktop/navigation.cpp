/*
 * Decides whether the window may load an address by comparing origins parsed with Boost.URL.
 * origin_of reduces an http or https URI that has an authority to its lower-cased scheme, host and
 * port; any other address has no origin. same_origin needs an origin on both sides, so two non-web
 * addresses never match. judge_navigation builds on it: a new window goes to the browser or is
 * refused, and an in-window load stays only for the home origin and for a few forms the page makes
 * itself.
 */
#include "desktop/navigation.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace zavrix {
namespace {

// port is always filled, so the defaulted == treats a written port and an implied one alike.
struct Origin {
  std::string scheme;
  std::string host;
  unsigned port = 0;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only http and https pages have an origin the window can trust.
std::optional<Origin> origin_of(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin o;
  o.scheme = lower(parsed->scheme());
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  o.host = lower(parsed->encoded_host());
  if (o.host.empty()) return std::nullopt;
  if (parsed->has_port()) {
    if (parsed->port().empty()) return std::nullopt;
    o.port = parsed->port_number();
    if (o.port == 0) return std::nullopt;
  } else {
    o.port = o.scheme == "https" ? 443 : 80;
  }
  return o;
}

bool is_web_address(std::string_view url) { return origin_of(url).has_value(); }

}  // namespace

bool same_origin(std::string_view url, std::string_view home_url) {
  const auto a = origin_of(url);
  const auto b = origin_of(home_url);
  return a && b && *a == *b;
}

NavigationVerdict judge_navigation(std::string_view url, std::string_view home_url,
                                   bool new_window) {
  if (new_window) {
    return is_web_address(url) ? NavigationVerdict::open_in_browser : NavigationVerdict::refuse;
  }
  if (same_origin(url, home_url)) return NavigationVerdict::load;
  // Empty frames take the origin of the page that made them, and blobs made by
  // the page (a download, say) carry its origin inside.
  if (url == "about:blank" || url == "about:srcdoc") return NavigationVerdict::load;
  if (url.rfind("blob:", 0) == 0 && same_origin(url.substr(5), home_url)) {
    return NavigationVerdict::load;
  }
  return is_web_address(url) ? NavigationVerdict::open_in_browser : NavigationVerdict::refuse;
}

}  // namespace zavrix
