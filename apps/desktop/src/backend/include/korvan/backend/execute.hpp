#pragma once
// The main window's calls carried out against the window's backend state, on
// the main thread, one at a time; slow work goes to threads that post one
// event each.
#include <string>

#include "korvan/app/backend.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/bridge/backend_request.hpp"
#include "korvan/desktop/error.hpp"

namespace korvan::backend {

using Answer = expected<json::Value, desktop::Error>;

// The reply's data, or the failure whose text the page gets; the window's Executor.
Answer execute(app::Backend& b, const Request& request);

}  // namespace korvan::backend
