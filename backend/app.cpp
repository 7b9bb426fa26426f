#include "backend/service.h"

#include "backend/edge_speech.h"
#include "backend/routes.h"

#include <system_error>

namespace zavrix {
namespace fs = std::filesystem;

std::unique_ptr<Service> setup_service(const Keys& keys, const Layout& layout,
                                       ServiceOptions options) {
  auto service = std::make_unique<Service>();
  service->keys = keys;
  service->layout = layout;
  if (!options.clock) options.clock = system_clock();
  if (!options.speech) options.speech = make_edge_speech_client(options.extra_ca_file);
  if (options.temp_dir.empty()) options.temp_dir = fs::temp_directory_path();
  service->options = std::move(options);

  service->prompts = load_prompts(layout.prompt_dir, keys.aes_key);
  service->cloud_function_url = service->options.cloud_function_url
                                    ? *service->options.cloud_function_url
                                    : read_cloud_function_url();
  create_data_directories(layout);
  service->records = std::make_unique<RecordStore>(layout.history_dir, service->options.clock);

  RouteTable& table = service->routes;
  std::error_code ec;
  if (fs::is_directory(layout.frontend_dir, ec)) {
    table.static_root = fs::canonical(layout.frontend_dir, ec);
    if (ec) table.static_root.reset();
  }

  const Service& s = *service;
  const auto bind = [&s](awaitable<Response> (*handler)(const Service&, Request&)) -> Handler {
    return [&s, handler](Request& request) { return handler(s, request); };
  };
  table.routes = {
      {"GET", "/", bind(index), {}},
      {"GET", "/api/debug", bind(debug), {}},
      {"POST", "/api/chat", bind(chat), {}},
      {"POST", "/api/tts", bind(text_to_speech), {}},
      {"GET", "/api/history", bind(get_history), {{"limit", 20}}},
      {"GET", "/api/history/{session_id}", bind(get_session_detail), {}},
      {"POST", "/api/export", bind(export_data), {}},
      {"GET", "/api/version", bind(get_version), {}},
      {"GET", "/api/check_update", bind(check_update), {}},
  };
  return service;
}

}  // namespace zavrix
