#pragma once
// What the administration asks of the AI participant, which stands above it:
// the AI's own functions, put in place when the host builds the server.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::server {

class Server;
namespace records {
struct AiSettings;
}

struct AiControl {
  // Whether the data folder's key store holds a service key.
  bool (*has_key)(const std::filesystem::path& data_folder) = nullptr;
  // Stores the trimmed key; none, empty or blanks remove it.
  expected<void, Error> (*store_key)(const std::filesystem::path& data_folder,
                                     std::optional<std::string_view> key) = nullptr;
  // Stops the running AI and starts it again from the saved settings; the
  // caller holds the server's AI start lock.
  expected<void, Error> (*restart)(Server& server) = nullptr;
  // Brings a running AI's connections in line with the channels of the
  // settings just saved, or starts it anew when none runs or it is off; the
  // caller holds the AI start lock.
  expected<void, Error> (*follow_channels)(Server& server, const records::AiSettings& saved) = nullptr;
  // How many channels have an AI connection now.
  std::size_t (*connected)(Server& server) = nullptr;
  // The service's answer to one short test question, with the saved
  // settings and key of the data folder. The question goes to the AI's own
  // workers and `done` hears the answer there; the caller never waits.
  void (*test)(Server& server, const std::filesystem::path& data_folder,
               std::function<void(expected<std::string, Error>)> done) = nullptr;
  // The text with the data folder's stored service key masked wherever it
  // stands in it; the text as it is when no key is stored.
  std::string (*without_key)(const std::filesystem::path& data_folder, std::string text) = nullptr;
};

}  // namespace korvan::server
