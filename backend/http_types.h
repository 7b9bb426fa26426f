// What a route handler sees of a request and gives back as its answer. Kept
// free of Beast so handlers and domain code compile quickly.
#pragma once

#include "backend/json_text.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavrix {

struct Request {
  std::string method;
  std::string path;         // percent-decoded, without the query
  std::string target;       // as received
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string path_param;   // the one {parameter} segment, percent-decoded
  std::map<std::string, std::int64_t> int_params;  // declared integer query parameters

  // The last value of a header, by lower-case name.
  std::optional<std::string> header(std::string_view lower_name) const;
  std::int64_t int_param(const std::string& name) const { return int_params.at(name); }
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // A JSON object answer in the compact text form.
  static Response json(const Json& value, int status = 200);
  // {"detail": text} with the given status.
  static Response error(int status, const std::string& detail);
  static Response text(int status, std::string body);
  // The bytes of a file, with a content type from its extension unless given.
  // Throws when the file cannot be read.
  static Response file(const std::filesystem::path& path, std::string content_type = {});
};

// Content type for a file name, by its extension.
std::string content_type_for(const std::filesystem::path& path);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

struct IntQueryParam {
  std::string name;
  std::int64_t default_value;
};

struct Route {
  std::string method;
  std::string path;  // may end in one "{name}" segment
  Handler handler;
  std::vector<IntQueryParam> int_params;
};

// Routing table plus the static mount, fixed at set-up.
struct RouteTable {
  std::vector<Route> routes;
  std::optional<std::filesystem::path> static_root;  // canonical frontend_dir when mounted
};

}  // namespace zavrix
