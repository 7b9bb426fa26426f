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
