#pragma once
// The plaintext of a chat message inside an MLS application message, and the
// rules a chat text and a quote must meet on both ends.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvan/base/bytes.hpp"

namespace korvan::e2e {

struct Quote {
  std::string name;
  std::string text;
  bool operator==(const Quote&) const = default;
};

struct ChatPayload {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    std::array<std::uint8_t, 16> blob_id{};
    std::array<std::uint8_t, 32> key{};
    std::uint32_t size = 0;
    bool operator==(const Image&) const = default;
  };
  struct Quoted {
    Quote quote;
    std::string text;
    bool operator==(const Quoted&) const = default;
  };
  std::variant<Text, Image, Quoted> value;

  bool operator==(const ChatPayload&) const = default;
};

inline constexpr std::size_t kMaxTextChars = 4000;
inline constexpr std::size_t kMaxQuoteNameBytes = 64;
inline constexpr std::size_t kMaxQuoteChars = 300;
inline constexpr std::size_t kImagePayloadSize = 53;

// 1 to 4000 scalar values of valid UTF-8; no control characters but tab and line feed.
bool check_text(std::string_view text);
// Cleans a quote before sending; nullopt when nothing but white space is left of its text.
std::optional<Quote> sanitize_quote(const Quote& quote);

Bytes encode_chat(const ChatPayload& payload);
// nullopt for anything that a sender of this system would not have produced.
std::optional<ChatPayload> decode_chat(ByteSpan data);

}  // namespace korvan::e2e
