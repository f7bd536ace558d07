#pragma once
// What the console shows of the session's events, and what typed lines ask
// of the session.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/client/commands.hpp"
#include "korvan/client/events.hpp"

namespace korvan::cli {

struct ConsoleState {
  std::optional<client::SessionView> view;
  std::vector<std::uint32_t> talking;
  std::string stats = "-";
  bool mute = false;
  bool deaf = false;
  // The channel asked for at login, until the tree shows whether it may be.
  std::optional<std::uint32_t> join_channel;
};

// The lines an event prints (possibly none), with the state it leaves.
// Not for `ended` (see end_text) nor `trust` (the console loop asks).
std::string show_event(const client::UiEvent& event, ConsoleState& state);

// The closing text of a session's end.
std::string end_text(client::EndReason reason, std::string_view detail);

// One typed line: what it prints, and the command it sends (if any).
struct LineResult {
  std::string output;
  std::optional<client::Command> command;
};
LineResult handle_line(std::string_view line, ConsoleState& state);

// The question before an unknown server key is trusted, and the reading of
// its answer (only "y" and "yes", any case, say yes).
std::string trust_question(std::string_view fingerprint);
// Said before a server is met as new while the pin file (`file`) cannot be read.
std::string damaged_pins_warning(std::string_view file);
bool trust_answer(std::string_view line);

}  // namespace korvan::cli
