// The two halves of a picture find each other within a minute, waiting
// bytes stay bounded, and questions and pictures of one person in one place
// wait for each other as long as they should.
#include <gtest/gtest.h>

#include "ai/bot/pictures.hpp"

namespace korvan::bot {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint(std::chrono::hours(1000));
const QuestionKey ann{Bytes(32, 1), false};
const QuestionKey ann_private{Bytes(32, 1), true};

Bytes id_of(int n) { return Bytes(16, static_cast<std::uint8_t>(n)); }
Announcement from(const QuestionKey& k) { return Announcement{k, {}, 3}; }
SharedPicture picture(std::string_view tag) {
  return std::make_shared<const provider::Picture>(provider::Picture{Bytes(tag.begin(), tag.end()), "image/png"});
}

TEST(AiPictures, HalvesPairWithinAMinuteInEitherOrder) {
  struct Case {
    std::string what;
    bool bytes_first;
    std::chrono::seconds gap;
    bool paired;
  } cases[] = {
      {"bytes 30 s before", true, 30s, true},
      {"bytes 60 s before", true, 60s, true},
      {"bytes 61 s before", true, 61s, false},
      {"announcement 30 s before", false, 30s, true},
      {"announcement 61 s before", false, 61s, false},
  };
  for (const auto& c : cases) {
    Pairing p;
    const Bytes sealed{7, 8, 9};
    std::optional<CompletePicture> whole;
    if (c.bytes_first) {
      EXPECT_FALSE(p.blob_arrived(id_of(1), sealed, t0)) << c.what;
      whole = p.announced(id_of(1), from(ann), t0 + c.gap);
    } else {
      EXPECT_FALSE(p.announced(id_of(1), from(ann), t0)) << c.what;
      whole = p.blob_arrived(id_of(1), sealed, t0 + c.gap);
    }
    ASSERT_EQ(whole.has_value(), c.paired) << c.what;
    if (whole) {
      EXPECT_EQ(whole->sealed, sealed) << c.what;
      EXPECT_EQ(whole->announcement.from, ann) << c.what;
    }
    // Only bytes that came last and found nothing still wait.
    EXPECT_EQ(p.waiting_bytes(), !c.paired && !c.bytes_first ? 3u : 0u) << c.what;
  }
}

TEST(AiPictures, UnannouncedBytesHoldAtMost64MiBTheOldestGoingFirst) {
  Pairing p;
  const std::size_t mib = 1u << 20;
  for (int i = 0; i < 65; ++i) EXPECT_FALSE(p.blob_arrived(id_of(i), Bytes(mib, 0), t0 + std::chrono::milliseconds(i)));
  EXPECT_EQ(p.waiting_bytes(), 64 * mib);
  EXPECT_FALSE(p.announced(id_of(0), from(ann), t0 + 1s));
  EXPECT_TRUE(p.announced(id_of(1), from(ann), t0 + 1s));
  EXPECT_EQ(p.waiting_bytes(), 63 * mib);
  // One blob larger than the whole bound is not kept at all.
  EXPECT_FALSE(p.blob_arrived(id_of(99), Bytes(64 * mib + 1, 0), t0 + 2s));
  EXPECT_EQ(p.waiting_bytes(), 63 * mib);
}

TEST(AiPictures, QuestionsWaitForAPictureOnItsWay) {
  PictureCache c;
  // A picture on its way: the question waits, later lines join it.
  c.expect(ann, t0);
  EXPECT_TRUE(c.ask(ann, "what is this?", t0 + 1s).parked);
  EXPECT_TRUE(c.ask(ann, "and that?", t0 + 2s).parked);
  // Another place of the same person is not held back.
  EXPECT_FALSE(c.ask(ann_private, "hi", t0 + 2s).parked);
  EXPECT_EQ(c.put(ann, picture("a"), t0 + 2500ms), "what is this?\nand that?");

  // The picture late: the question goes on its own after 3 s.
  c.expect(ann, t0 + 10s);
  EXPECT_TRUE(c.ask(ann, "late one", t0 + 10s).parked);
  EXPECT_TRUE(c.due(t0 + 12900ms).questions.empty());
  auto due = c.due(t0 + 13s);
  ASSERT_EQ(due.questions.size(), 1u);
  EXPECT_EQ(due.questions[0].second, "late one");
  // It then comes as a plain picture, kept for the next question.
  EXPECT_FALSE(c.put(ann, picture("b"), t0 + 20s));
  auto asked = c.ask(ann, "about b", t0 + 140s);
  EXPECT_FALSE(asked.parked);
  ASSERT_TRUE(asked.picture);
  EXPECT_EQ(asked.picture->bytes, Bytes({'b'}));
}

TEST(AiPictures, KeptPicturesServeFollowUpsWithin120sAndAPrivateOneIsAnsweredAfter6s) {
  struct Case {
    std::string what;
    std::vector<std::chrono::seconds> asks;  // after the picture came
    std::vector<bool> with_picture;
  } cases[] = {
      {"within 120 s", {120s}, {true}},
      {"121 s later", {121s}, {false}},
      {"each use renews it", {100s, 200s, 300s}, {true, true, true}},
      {"never after 600 s", {110s, 220s, 330s, 440s, 550s, 601s}, {true, true, true, true, true, false}},
  };
  for (const auto& k : cases) {
    PictureCache c;
    c.put(ann, picture("p"), t0);
    for (std::size_t i = 0; i < k.asks.size(); ++i)
      EXPECT_EQ(c.ask(ann, "q", t0 + k.asks[i]).picture != nullptr, k.with_picture[i]) << k.what << " " << i;
  }

  PictureCache alone;
  alone.put(ann_private, picture("p"), t0);
  EXPECT_TRUE(alone.due(t0 + 5900ms).pictures.empty());
  auto due = alone.due(t0 + 6s);
  ASSERT_EQ(due.pictures.size(), 1u);
  EXPECT_EQ(due.pictures[0].first, ann_private);
  EXPECT_TRUE(alone.due(t0 + 7s).pictures.empty());

  // A private question within the 6 s takes the picture and the wait ends.
  PictureCache asked;
  asked.put(ann_private, picture("p"), t0);
  EXPECT_TRUE(asked.ask(ann_private, "what is it?", t0 + 2s).picture);
  EXPECT_TRUE(asked.due(t0 + 7s).pictures.empty());
  // A channel picture alone is only remembered.
  PictureCache channel;
  channel.put(ann, picture("p"), t0);
  EXPECT_TRUE(channel.due(t0 + 7s).pictures.empty());
}

TEST(AiPictures, AFailedPictureLetsItsQuestionGoWithAnEarlierOne) {
  PictureCache c;
  c.put(ann, picture("old"), t0);
  c.expect(ann, t0 + 50s);
  EXPECT_TRUE(c.ask(ann, "this one?", t0 + 51s).parked);
  EXPECT_EQ(c.failed(ann, t0 + 52s), "this one?");
  auto earlier = c.take(ann, t0 + 52s);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->bytes, Bytes({'o', 'l', 'd'}));
  // With the mark gone, the next question does not wait.
  EXPECT_FALSE(c.ask(ann, "next", t0 + 53s).parked);
}

}  // namespace
}  // namespace korvan::bot
