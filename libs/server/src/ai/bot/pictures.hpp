#pragma once
// A picture reaches the AI in two halves, the announcement in the chat and
// the sealed bytes on a stream of their own; the pairing puts them
// together. The cache keeps each person's latest accepted picture for a
// while, and questions that wait for a picture on its way. Both belong to
// one connection and run on its task; times are the server clock's.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/server/ai/provider.hpp"

namespace korvan::bot {

// Whose picture or question, and whether it came privately.
struct QuestionKey {
  Bytes sender;
  bool is_private = false;
  auto operator<=>(const QuestionKey&) const = default;
};

struct Announcement {
  QuestionKey from;
  std::array<std::uint8_t, 32> blob_key{};
  std::uint32_t size = 0;
};

struct CompletePicture {
  Announcement announcement;
  Bytes sealed;
};

using SharedPicture = std::shared_ptr<const provider::Picture>;

class Pairing {
 public:
  static constexpr std::chrono::seconds kHalfLife{60};
  // Sealed bytes nobody announced yet hold at most this much; the oldest go first.
  static constexpr std::size_t kWaitingBytes = 64u << 20;

  std::optional<CompletePicture> blob_arrived(const Bytes& id, Bytes sealed, TimePoint now);
  std::optional<CompletePicture> announced(const Bytes& id, Announcement announcement, TimePoint now);
  void prune(TimePoint now);
  std::size_t waiting_bytes() const { return waiting_bytes_; }

 private:
  struct Waiting {
    Bytes sealed;
    TimePoint at;
  };
  void drop_bytes(std::map<Bytes, Waiting>::iterator it);

  std::map<Bytes, std::pair<Announcement, TimePoint>> announcements_;
  std::map<Bytes, Waiting> bytes_;
  std::size_t waiting_bytes_ = 0;
};

class PictureCache {
 public:
  static constexpr std::chrono::seconds kParkedWait{3};
  static constexpr std::chrono::seconds kPrivateAlone{6};
  static constexpr std::chrono::seconds kReuse{120};

  void expect(const QuestionKey& key, TimePoint now);
  struct Asked {
    bool parked = false;
    SharedPicture picture;  // when it goes
  };
  Asked ask(const QuestionKey& key, std::string_view text, TimePoint now);
  // The text of the question that waited for this picture.
  std::optional<std::string> put(const QuestionKey& key, SharedPicture picture, TimePoint now);
  SharedPicture take(const QuestionKey& key, TimePoint now);
  // A picture that failed its check: the question that waited for it.
  std::optional<std::string> failed(const QuestionKey& key, TimePoint now);

  struct Due {
    std::vector<std::pair<QuestionKey, std::string>> questions;
    std::vector<std::pair<QuestionKey, SharedPicture>> pictures;
  };
  Due due(TimePoint now);
  void prune(TimePoint now);

 private:
  struct Parked {
    std::string text;
    TimePoint at;
  };
  struct Kept {
    SharedPicture picture;
    std::uint64_t put_at = 0;  // whole seconds of the clock, as the prune counts
    TimePoint used_at;
    std::optional<TimePoint> due;
  };
  std::map<QuestionKey, std::uint64_t> expected_;
  std::map<QuestionKey, Parked> parked_;
  std::map<QuestionKey, Kept> pictures_;
};

}  // namespace korvan::bot
