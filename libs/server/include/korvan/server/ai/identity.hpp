#pragma once
// The AI participant's identities (one per channel, derived from one stored
// master seed) and the AI service key, both in the data folder's key store.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::ai {

// SHA-256 of the label, the seed and the path exactly as listed. The seed is
// made once (32 random bytes); another length is "AI identity damaged" and
// stays as it is. Without a folder a fresh seed is used once.
expected<identity::Identity, server::Error> channel_identity(const std::optional<std::filesystem::path>& data_folder,
                                                             std::string_view channel_path);

// Stores the trimmed key; none, empty or blanks remove the entry.
expected<void, server::Error> store_api_key(const std::filesystem::path& data_folder,
                                            std::optional<std::string_view> key);
// The stored key as text; a missing entry, one that is not UTF-8 and a key
// store failure all read as none.
std::optional<std::string> load_api_key(const std::filesystem::path& data_folder);

}  // namespace korvan::ai
