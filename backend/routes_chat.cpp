// "/api/chat": one practice turn. The page sends the whole conversation; the
// relay puts the mode's system prompt in front, signs the model request over
// the exact bytes it sends, relays it to the chat proxy, records the round and
// answers the reply.
#include "backend/routes.h"

#include "backend/errors.h"
#include "backend/http_client.h"
#include "backend/record_store.h"
#include "backend/sign.h"
#include "backend/uuid.h"

#include <stdexcept>
#include <string>

namespace zavrix {

namespace {

// A present member keeps its value, null included; only absence takes the default.
Json member_or(const Json& body, const char* name, Json fallback) {
  const auto it = body.find(name);
  return it == body.end() ? std::move(fallback) : *it;
}

// The reply the chat proxy must carry: choices[0].message.content. Checked
// before anything is saved, so a missing reply never touches the record.
const Json& reply_of(const Json& result) {
  if (!result.is_object()) throw std::runtime_error("the answer is not a JSON object");
  const auto choices = result.find("choices");
  if (choices == result.end() || !choices->is_array() || choices->empty()) {
    throw std::runtime_error("the answer has no reply (choices missing, empty or not an array)");
  }
  const Json& first = choices->front();
  if (!first.is_object()) throw std::runtime_error("the answer has no reply (no message)");
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) {
    throw std::runtime_error("the answer has no reply (no message)");
  }
  const auto content = message->find("content");
  if (content == message->end()) throw std::runtime_error("the answer has no reply (no content)");
  return *content;
}

}  // namespace

ChatTurn prepare_chat_turn(const Service& service, std::string_view request_body) {
  // Not JSON or not an object: the server's generic 500.
  const Json body = parse_json(request_body);
  if (!body.is_object()) throw std::runtime_error("chat request body is not a JSON object");

  ChatTurn turn;
  turn.mode = member_or(body, "mode", "coach");
  turn.parent_type = member_or(body, "parent_type", "怀疑型");
  turn.difficulty = member_or(body, "difficulty", "初级");
  turn.messages = member_or(body, "messages", Json::array());
  turn.user_name = member_or(body, "user_name", "");
  const Json& mode = turn.mode;
  const Json& messages = turn.messages;

  // The id becomes a file name: refuse it before anything else happens.
  if (const auto it = body.find("session_id"); it != body.end()) {
    if (!it->is_string() || !is_valid_session_id(it->get_ref<const std::string&>())) {
      throw HttpError(400, "会话 ID 无效");
    }
    turn.session_id = it->get<std::string>();
  } else {
    turn.session_id = new_uuid4();
  }

  const bool coach = mode.is_string() && mode.get_ref<const std::string&>() == "coach";
  const bool parent = mode.is_string() && mode.get_ref<const std::string&>() == "parent";
  const std::string system_prompt =
      coach ? service.prompts.COACH_PROMPT
            : build_parent_prompt(service.prompts, turn.parent_type, turn.difficulty);

  if (!messages.is_array()) throw std::runtime_error("chat request messages is not an array");
  Json proxy_messages = Json::array();
  Json system_message = Json::object();
  system_message["role"] = "system";
  system_message["content"] = system_prompt;
  proxy_messages.push_back(std::move(system_message));
  for (const Json& m : messages) proxy_messages.push_back(m);

  Json proxy_body = Json::object();
  proxy_body["messages"] = std::move(proxy_messages);
  proxy_body["model"] = "deepseek-chat";
  proxy_body["temperature"] = parent ? 0.7 : 0.3;
  proxy_body["max_tokens"] = 1024;
  // Serialised once: these bytes are both signed and sent.
  turn.body_text = to_compact_text(proxy_body);

  if (!service.keys.hmac_secret) {
    throw HttpError(500, "内部错误: 签名密钥 (HMAC_SECRET) 未配置");
  }
  turn.timestamp = service.options.clock->unix_seconds();
  turn.signature = generate_signature(*service.keys.hmac_secret, "POST", "/proxy/chat",
                                      turn.timestamp, turn.body_text);
  return turn;
}

awaitable<Response> chat(const Service& service, Request& request) {
  ChatTurn turn = prepare_chat_turn(service, request.body);

  ClientRequest proxy_request;
  proxy_request.method = "POST";
  proxy_request.url = service.cloud_function_url + "/proxy/chat";
  proxy_request.headers = {{"Content-Type", "application/json"},
                           {"X-Timestamp", std::to_string(turn.timestamp)},
                           {"X-Signature", turn.signature}};
  proxy_request.body = std::move(turn.body_text);
  ClientOptions client_options;
  client_options.timeout = service.options.chat_timeout;
  client_options.extra_ca_file = service.options.extra_ca_file;

  // The relay step: every failure here is answered by the relay itself.
  ClientResponse answer;
  try {
    answer = co_await send_request(std::move(proxy_request), client_options);
  } catch (const ClientTimeout&) {
    throw HttpError(504, "服务响应超时，请重试");
  } catch (const std::exception& e) {
    throw HttpError(500, std::string("内部错误: ") + e.what());
  }
  if (answer.status < 200 || answer.status > 299) {
    throw HttpError(502, "服务暂不可用 (" + std::to_string(answer.status) + ")");
  }

  Json out = Json::object();
  try {
    Json result;
    try {
      result = parse_json(answer.body);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("the answer is not JSON: ") + e.what());
    }
    Json reply = reply_of(result);
    service.records->save_history(turn.session_id, turn.mode, turn.parent_type, turn.difficulty,
                                  turn.messages, result, turn.user_name);
    out["session_id"] = turn.session_id;
    out["reply"] = std::move(reply);
    const auto usage = result.find("usage");
    out["usage"] = usage == result.end() ? Json::object() : *usage;
  } catch (const std::exception& e) {
    throw HttpError(500, std::string("内部错误: ") + e.what());
  }
  co_return Response::json(out);
}

}  // namespace zavrix
