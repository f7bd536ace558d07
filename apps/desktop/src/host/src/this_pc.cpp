/*
 * Asks the service on this computer for its status and reduces the answer to a fixed set of fields
 * for the page. The result is null when the service is not running, the call gives no answer or
 * the answer has no data object.
 */
#include "korvan/desktop/this_pc.hpp"

#include "korvan/desktop/service.hpp"

namespace korvan::desktop {

json::Value this_pc_summary(std::optional<std::chrono::milliseconds> deadline) {
  const auto start = std::chrono::steady_clock::now();
  if (service_query(deadline) != ServiceState::running) return json::Value(nullptr);
  std::optional<std::chrono::milliseconds> left;
  if (deadline) {
    // Both calls share one deadline. Elapsed time is rounded up, so 500 ms less 120.3 ms spent
    // leaves 379, and never below zero.
    left = std::max(std::chrono::milliseconds(0),
                    *deadline - std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  json::Value status = json::Value::object();
  status.set("cmd", "status");
  auto answer = call_this_pc(status, left);
  if (!answer) return json::Value(nullptr);
  const auto* data = answer->is_object() ? answer->find("data") : nullptr;
  if (!data || !data->is_object()) return json::Value(nullptr);

  json::Value summary = json::Value::object();
  for (const char* key :
       {"name", "version", "users", "people", "port", "lan_address", "web_link", "internet_link", "public_address"}) {
    const auto* v = data->find(key);
    // A missing field becomes null, so the summary has the same keys whatever the service sent.
    summary.set(key, v ? *v : json::Value(nullptr));
  }
  const auto* port = data->find("port");
  const bool usable = port && (port->kind() == json::Value::Kind::u64);
  summary.set("local_address", "127.0.0.1:" + std::to_string(usable ? port->as_u64() : 33700));
  return summary;
}

}  // namespace korvan::desktop
