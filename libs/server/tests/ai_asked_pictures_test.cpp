// Pictures sent to the AI on a real server on loopback: a picture and a
// question of one person find each other in either order, within their
// times, and the picture reaches the service with the question.
#include <gtest/gtest.h>

#include "ai_asking_fixture.hpp"
#include "korvan/crypto/blob.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/image/image.hpp"
#include "korvan/testing/log_capture.hpp"

namespace korvan::test {
namespace {

struct SealedPicture {
  e2e::ChatPayload::Image image;
  Bytes sealed;
};

SealedPicture a_picture() {
  image::Picture red{4, 3, Bytes(4 * 3 * 4, 0xff)};
  SealedPicture p;
  auto png = image::encode(red, image::Encoding::Png, 90);
  if (!png) return p;
  const Bytes id = crypto::random_bytes(16), key = crypto::random_bytes(32);
  std::ranges::copy(id, p.image.blob_id.begin());
  std::ranges::copy(key, p.image.key.begin());
  auto sealed = crypto::seal_blob(crypto::BlobKeyView(p.image.key.data(), 32), *png);
  if (sealed) p.sealed = std::move(*sealed);
  p.image.size = static_cast<std::uint32_t>(p.sealed.size());
  return p;
}

asio::awaitable<bool> send_bytes(LivePeerPtr p, const SealedPicture& pic, std::uint32_t channel) {
  // A named header: GCC 12 frees a braced temporary in a co_await twice.
  const proto::BlobHeader header{channel, Bytes(pic.image.blob_id.begin(), pic.image.blob_id.end()), pic.image.size};
  auto sent = co_await blob::send(p->conn.link, header, pic.sealed);
  co_return sent.has_value();
}

asio::awaitable<bool> announce(LivePeerPtr p, const SealedPicture& pic) {
  if (!p->s->send_chat(e2e::ChatPayload{pic.image})) co_return false;
  co_await pump(p);
  co_return true;
}

// Ann joins the AI as a Player, who may send pictures.
asio::awaitable<LivePeerPtr> join_as_player(AskingServer& a) {
  auto ann = co_await join_the_ai(a);
  if (!ann) co_return nullptr;
  a.run(R"({"cmd":"user.role","session":)" + std::to_string(ann->s->own_session()) + R"(,"role":1})");
  if (!co_await until([&] { return ann->user("Ann") && ann->user("Ann")->role == 1; }, 10000ms)) co_return nullptr;
  co_return ann;
}

bool has_picture(const std::string& request) { return request.find(R"("type":"image")") != std::string::npos; }

TEST(AiAskedPictures, APictureAndAMentionOfOnePersonMeetInEitherOrder) {
  LogCapture logs;
  AskingServer a;
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(a.serve({{service_answer("a red square")}, {service_answer("no picture")}, {service_answer("that one")}}));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_as_player(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    const auto games = *ann->channel("Games");
    auto ask = [&](std::string text, std::size_t answers) -> asio::awaitable<bool> {
      if (!ann->s->chat_text("@K-AI " + text)) co_return false;
      co_await pump(ann);
      co_return co_await until([&] { return ann->privates_from(ai).size() == answers; }, 10000ms);
    };
    // The picture, then the mention 1 s later: they go together.
    const auto first = a_picture();
    CO_ASSERT_TRUE(co_await announce(ann, first));
    CO_ASSERT_TRUE(co_await send_bytes(ann, first, games));
    CO_ASSERT_TRUE(co_await until([&] { return logs.count("AI image received") == 1; }, 10000ms));
    a.clock->advance(1s);
    CO_ASSERT_TRUE(co_await ask("what is this?", 1));

    // Two minutes on, a question goes alone; the picture 10 s after it is
    // kept for the next question, within 120 s.
    a.clock->advance(121s);
    CO_ASSERT_TRUE(co_await ask("and now?", 2));
    a.clock->advance(10s);
    const auto second = a_picture();
    CO_ASSERT_TRUE(co_await announce(ann, second));
    CO_ASSERT_TRUE(co_await send_bytes(ann, second, games));
    CO_ASSERT_TRUE(co_await until([&] { return logs.count("AI image received") == 2; }, 10000ms));
    a.clock->advance(100s);
    CO_ASSERT_TRUE(co_await ask("this one?", 3));

    const auto requests = a.stub.requests();
    CO_ASSERT_TRUE(requests.size() == 3u);
    EXPECT_TRUE(has_picture(requests[0]));
    EXPECT_FALSE(has_picture(requests[1]));
    EXPECT_TRUE(has_picture(requests[2]));
  }, 60s);
}

// Bytes wait a minute for their announcement: 30 s early they are kept, 61 s
// early they are gone and the announcement waits for bytes of its own. A blob
// whose id is not 16 bytes is nobody's and leaves the rest working.
TEST(AiAskedPictures, BytesWaitAMinuteForTheirAnnouncementAndOddIdsAreIgnored) {
  LogCapture logs;
  AskingServer a;
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(a.serve({}));
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_as_player(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    const auto games = *ann->channel("Games");
    const auto odd = a_picture();
    const proto::BlobHeader short_id{games, Bytes(odd.image.blob_id.begin(), odd.image.blob_id.begin() + 8),
                                     odd.image.size};
    CO_ASSERT_TRUE((co_await blob::send(ann->conn.link, short_id, odd.sealed)).has_value());

    const auto received = [&](std::size_t n) { return logs.count("AI image received") == n; };
    const auto late = a_picture();
    CO_ASSERT_TRUE(co_await send_bytes(ann, late, games));
    // A whole picture sent after them shows the AI has taken the bytes in
    // before the clock moves on.
    const auto marker = a_picture();
    CO_ASSERT_TRUE(co_await announce(ann, marker));
    CO_ASSERT_TRUE(co_await send_bytes(ann, marker, games));
    CO_ASSERT_TRUE(co_await until([&] { return received(1); }, 10000ms));
    a.clock->advance(61s);
    CO_ASSERT_TRUE(co_await announce(ann, late));
    const auto early = a_picture();
    CO_ASSERT_TRUE(co_await send_bytes(ann, early, games));
    a.clock->advance(30s);
    CO_ASSERT_TRUE(co_await announce(ann, early));
    CO_ASSERT_TRUE(co_await until([&] { return received(2); }, 10000ms));
    co_await until([&] { return received(3); }, 500ms);
    EXPECT_TRUE(received(2)) << "bytes 61 s old were kept";
    // The late announcement, still within its own minute, takes bytes sent again.
    CO_ASSERT_TRUE(co_await send_bytes(ann, late, games));
    EXPECT_TRUE(co_await until([&] { return received(3); }, 10000ms));
  }, 30s);
}

// A picture sent privately with no question is answered on its own once 6 s
// have passed without one.
TEST(AiAskedPictures, APrivatePictureAloneIsAnsweredAfter6s) {
  LogCapture logs;
  AskingServer a;
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(a.serve({{service_answer("hello")}, {service_answer("a red square")}}));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_as_player(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    const auto ai_session = session_of(*ann, ai);
    CO_ASSERT_TRUE(ann->s->private_chat(ai_session, "hi", std::nullopt));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 1; }, 10000ms));
    const auto group = ann->s->peer_group(ai_session);
    CO_ASSERT_TRUE(group);
    const auto pic = a_picture();
    CO_ASSERT_TRUE(ann->s->send_private(*group, e2e::ChatPayload{pic.image}));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await send_bytes(ann, pic, *group));
    CO_ASSERT_TRUE(co_await until([&] { return logs.count("AI image received") == 1; }, 10000ms));
    a.clock->advance(5s);
    co_await until([] { return false; }, 500ms);
    EXPECT_EQ(a.stub.requests_so_far().size(), 1u) << "answered before 6 s";
    a.clock->advance(1s);
    CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 2; }, 10000ms));
    EXPECT_EQ(ann->privates_from(ai)[1], "a red square");
    const auto requests = a.stub.requests();
    CO_ASSERT_TRUE(requests.size() == 2u);
    EXPECT_TRUE(has_picture(requests[1]));
  }, 30s);
}

}  // namespace
}  // namespace korvan::test
