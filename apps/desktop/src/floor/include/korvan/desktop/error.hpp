#pragma once
// The one failure of the desktop program's libraries (the window and its
// calls, the Boss Room, the hosted server and the service, the tray). A
// failure travels up through them as it is; the pages and app.log show its
// text.
#include <cstdint>
#include <string>
#include <utility>

namespace korvan::desktop {

struct Error {
  enum class Kind : std::uint8_t {
    refused,  // the call cannot be made now or with these values: a word the page tells apart ("port")
    offline,  // the server asked for cannot be reached
    failed,   // a step failed: the text of the system, of a program run or of a library below
  };
  Kind kind = Kind::failed;
  std::string detail;

  static Error refused(std::string word) { return {Kind::refused, std::move(word)}; }
  static Error offline() { return {Kind::offline, "offline"}; }
  static Error failed(std::string text) { return {Kind::failed, std::move(text)}; }

  // The text the pages and the log show.
  const std::string& text() const { return detail; }

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace korvan::desktop
