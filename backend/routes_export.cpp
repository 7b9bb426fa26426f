// The export of chosen session records into one file.
#include "backend/record_export.h"
#include "backend/routes.h"

namespace zavrix {

awaitable<Response> export_data(const Service& service, Request& request) {
  // A body that is not JSON throws a plain failure: the generic 500.
  const Json body = parse_json(request.body);
  co_return Response::json(export_records(*service.records, body, service.layout.export_dir,
                                          *service.options.clock));
}

}  // namespace zavrix
