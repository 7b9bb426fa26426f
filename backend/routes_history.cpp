// Placeholder until this route family lands.
#include "backend/routes.h"
#include "backend/errors.h"

namespace zavrix {

awaitable<Response> get_history(const Service&, Request&) {
  throw HttpError(404, "Not Found");
  co_return Response{};
}

awaitable<Response> get_session_detail(const Service&, Request&) {
  throw HttpError(404, "Not Found");
  co_return Response{};
}

}  // namespace zavrix
