/*
 * Builds Response values for JSON, error, plain-text and file answers and finds headers on a
 * Request. Error answers carry {"detail": ...} as JSON, and file answers pick their content type
 * from the extension unless the caller gives one.
 */
#include "backend/http_types.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zavrix {

// Returns the last match, so a repeated header yields its final value; names must be given in
// lower case.
std::optional<std::string> Request::header(std::string_view lower_name) const {
  std::optional<std::string> found;
  for (const auto& [name, value] : headers) {
    if (name == lower_name) found = value;
  }
  return found;
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = to_compact_text(value);
  return r;
}

// Wraps the detail in {"detail": ...} so every error answer has the same JSON shape.
Response Response::error(int status, const std::string& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  return json(body, status);
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// Reads the whole file into memory; throws std::runtime_error if it cannot be opened or a read
// fails.
Response Response::file(const std::filesystem::path& path, std::string content_type) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open file " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read file " + path.string());
  Response r;
  r.content_type = content_type.empty() ? content_type_for(path) : std::move(content_type);
  r.body = std::move(buf).str();
  return r;
}

// The extension is lower-cased first, so "LOGO.PNG" gets "image/png"; anything not in the table, a
// missing extension included, is application/octet-stream.
std::string content_type_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  for (const auto& [e, type] : table) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace zavrix
