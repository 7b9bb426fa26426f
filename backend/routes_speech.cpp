// Placeholder until this route family lands.
#include "backend/routes.h"
#include "backend/errors.h"

namespace zavrix {

awaitable<Response> text_to_speech(const Service&, Request&) {
  throw HttpError(404, "Not Found");
  co_return Response{};
}

}  // namespace zavrix
