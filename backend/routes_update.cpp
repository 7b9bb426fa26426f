// "/api/check_update": asks the chat proxy for the latest version. Optional:
// whatever goes wrong, the answer is "no update".
#include "backend/routes.h"

#include "backend/http_client.h"

#include <exception>
#include <optional>

namespace zavrix {

namespace {

Json fallback_answer() {
  Json out = Json::object();
  out["has_update"] = false;
  out["current"] = VERSION;
  return out;
}

// The full answer, or nothing when the chat proxy's answer does not qualify.
std::optional<Json> full_answer(const ClientResponse& res) {
  if (res.status != 200) return std::nullopt;
  const Json data = parse_json(res.body);
  if (!data.is_object()) return std::nullopt;
  const auto member_or = [&data](const char* name, Json fallback) {
    const auto it = data.find(name);
    return it == data.end() ? std::move(fallback) : *it;
  };
  // Versions are not ordered: any difference, letter case or type included,
  // counts as an update.
  Json latest = member_or("version", VERSION);
  Json out = Json::object();
  out["has_update"] = !(latest.is_string() && latest.get_ref<const std::string&>() == VERSION);
  out["current"] = VERSION;
  out["latest"] = std::move(latest);
  out["url"] = member_or("url", "");
  out["msg"] = member_or("msg", "");
  return out;
}

}  // namespace

awaitable<Response> check_update(const Service& service, Request&) {
  ClientRequest request;
  request.method = "GET";
  request.url = service.cloud_function_url + "/check_update";
  ClientOptions options;
  options.timeout = service.options.update_timeout;
  options.extra_ca_file = service.options.extra_ca_file;

  std::optional<Json> answer;
  try {
    answer = full_answer(co_await send_request(std::move(request), options));
  } catch (const std::exception&) {
    answer.reset();  // no connection, time-out, not JSON: all mean "no update"
  }
  co_return Response::json(answer ? *answer : fallback_answer());
}

}  // namespace zavrix
