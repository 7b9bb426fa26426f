// "/", "/api/version" and "/api/debug".
#include "backend/routes.h"

#include <system_error>

namespace zavrix {

awaitable<Response> index(const Service& service, Request&) {
  // Looked at anew on every request: the page may appear after start.
  const auto page = service.layout.frontend_dir / "index.html";
  std::error_code ec;
  if (std::filesystem::is_regular_file(page, ec)) co_return Response::file(page);
  Json status = Json::object();
  status["status"] = "ok";
  status["version"] = VERSION;
  co_return Response::json(status);
}

awaitable<Response> get_version(const Service&, Request&) {
  Json body = Json::object();
  body["version"] = VERSION;
  co_return Response::json(body);
}

awaitable<Response> debug(const Service& service, Request&) {
  // The secret's length only, never a character of it.
  Json body = Json::object();
  body["fc_url"] = service.cloud_function_url;
  std::size_t characters = 0;
  if (service.keys.hmac_secret) {
    for (unsigned char c : *service.keys.hmac_secret) {
      if ((c & 0xC0) != 0x80) ++characters;  // count code points, not bytes
    }
  }
  body["hmac_len"] = characters;
  co_return Response::json(body);
}

}  // namespace zavrix
