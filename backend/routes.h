// The route handlers, one source file per family.
#pragma once

#include "backend/http_types.h"
#include "backend/service.h"

namespace zavrix {

using boost::asio::awaitable;

// routes_frame.cpp
awaitable<Response> index(const Service& service, Request& request);
awaitable<Response> debug(const Service& service, Request& request);
awaitable<Response> get_version(const Service& service, Request& request);
// routes_chat.cpp
awaitable<Response> chat(const Service& service, Request& request);

// A chat turn up to its request to the chat proxy, without the network: the
// body parsed, its members with their defaults, the id checked (HttpError
// 400), the mode's system prompt in front of the page's messages, the proxy
// body written once, timestamped and signed. Any other refusal is a plain
// failure (the generic 500). chat() runs it first; open for the fuzz tests.
struct ChatTurn {
  std::string session_id;
  Json mode, parent_type, difficulty, messages, user_name;
  std::int64_t timestamp = 0;
  std::string body_text;  // the proxy body: signed, and sent as it is
  std::string signature;
};
ChatTurn prepare_chat_turn(const Service& service, std::string_view request_body);
// routes_speech.cpp
awaitable<Response> text_to_speech(const Service& service, Request& request);
// routes_history.cpp
awaitable<Response> get_history(const Service& service, Request& request);
awaitable<Response> get_session_detail(const Service& service, Request& request);
// routes_export.cpp
awaitable<Response> export_data(const Service& service, Request& request);
// routes_update.cpp
awaitable<Response> check_update(const Service& service, Request& request);

}  // namespace zavrix
