#pragma once
// The one error of the browser client core: the text the page shows or ends with.
#include <string>

namespace korvan::web {

struct WebError {
  enum class Kind { identity, server_key, session, command, salt, file };
  Kind kind = Kind::session;
  std::string detail;
  const std::string& text() const { return detail; }
  friend bool operator==(const WebError&, const WebError&) = default;
};

}  // namespace korvan::web
