// The listing and the detail of session records.
#include "backend/errors.h"
#include "backend/routes.h"

namespace zavrix {

awaitable<Response> get_history(const Service& service, Request& request) {
  Json sessions = Json::array();
  for (Json& summary : service.records->list_summaries(request.int_param("limit"))) {
    sessions.push_back(std::move(summary));
  }
  Json answer = Json::object();
  answer["sessions"] = std::move(sessions);
  co_return Response::json(answer);
}

awaitable<Response> get_session_detail(const Service& service, Request& request) {
  // A bad id is answered exactly like a missing record.
  std::optional<Json> record = service.records->read_record(request.path_param);
  if (!record) throw HttpError(404, "未找到");
  co_return Response::json(*record);
}

}  // namespace zavrix
