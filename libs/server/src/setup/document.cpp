#include "korvan/server/setup/document.hpp"

#include "korvan/base/json_read.hpp"

namespace korvan::exchange {

expected<server::records::Setup, server::Error> setup_from_value(const json::Value& v) {
  auto r = json::read_content<server::records::Setup>(v);
  if (r) return std::move(*r);
  // The shared reader says "expected N elements in sequence" for surplus
  // array values, the one fault of this reading that names a sequence's
  // length; the client words it as "fewer elements in array".
  auto e = r.error();
  const std::string_view tail = " elements in sequence";
  const std::string_view tail1 = " element in sequence";
  if (e.message.starts_with("invalid length ") && (e.message.ends_with(tail) || e.message.ends_with(tail1))) {
    auto comma = e.message.find(", expected ");
    if (comma != std::string::npos) e.message = e.message.substr(0, comma) + ", expected fewer elements in array";
  }
  return unexpected(server::Error::record(std::move(e)));
}

json::Value setup_to_value(const server::records::Setup& s) { return s.to_json(); }

}  // namespace korvan::exchange
