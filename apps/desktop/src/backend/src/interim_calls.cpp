// The summary of the server service on this PC is not part of this build.
#include "calls.hpp"

namespace korvan::backend {

Answer service_server(app::Backend&, const req::ServiceServer&) { return json::Value(nullptr); }

}  // namespace korvan::backend
