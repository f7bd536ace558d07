// The AI's connection against a scripted QUIC peer in its server's place: a
// picture still coming a minute after it began is stopped, however steadily
// its bytes drip.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "korvan/base/clock.hpp"
#include "korvan/net/link.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/proto/control.hpp"
#include "korvan/server/ai/bot/connection.hpp"
#include "korvan/testing/loop.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> run_ai(std::shared_ptr<ai::AiContext> context) {
  (void)co_await bot::run_connection(std::move(context), "Games", identity::Identity::generate());
}

asio::awaitable<void> note_stop(link::SendStream stream, std::shared_ptr<bool> stopped) {
  co_await link::stopped(stream);
  *stopped = true;
}

TEST(AiConnectionBlobs, APictureDrippedAByteASecondIsStoppedAtItsMinute) {
  const auto server_id = identity::Identity::generate();
  auto clock = std::make_shared<ManualClock>();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ep = quic::server_endpoint(ex, server_id, {asio::ip::make_address("127.0.0.1"), 0});
    CO_ASSERT_TRUE(ep);
    auto ctx = std::make_shared<ai::AiContext>();
    ctx->settings.name = "K-AI";
    ctx->server_address = ep->local_endpoint();
    ctx->server_key = Bytes(server_id.public_key().begin(), server_id.public_key().end());
    ctx->clock = clock;
    ctx->executor = ex;
    ctx->asking = std::make_shared<provider::AskPool>(1);
    auto task = ai::AiTask::spawn(ex, run_ai(ctx));
    auto link = co_await ep->accept();
    CO_ASSERT_TRUE(link);
    auto out = co_await link::open_uni(*link);
    CO_ASSERT_TRUE(out);
    auto head = control::encode_frame(proto::Envelope::of(proto::BlobHeader{1, Bytes(16, 7), 100}));
    CO_ASSERT_TRUE(head);
    CO_ASSERT_TRUE(co_await link::write(*out, *head));
    // Once the AI has the blob's first bytes, its minute runs.
    const auto minute = clock->now() + 60s;
    CO_ASSERT_TRUE(co_await until([&] { return clock->armed_for(minute); }, 10000ms));
    auto stopped = std::make_shared<bool>(false);
    asio::co_spawn(ex, note_stop(*out, stopped), asio::detached);
    // A hundred bytes announced, one a second.
    const auto drip = [&]() -> asio::awaitable<void> {
      (void)co_await link::write(*out, Bytes(1, 'x'));
      co_await settle();
      clock->advance(1s);
    };
    for (int second = 1; second < 60; ++second) co_await drip();
    EXPECT_FALSE(co_await until([&] { return *stopped; }, 300ms));
    // The minute may have been armed a drip after the one seen above (another
    // timer of the connection can fall on the same instant): one second's grace.
    bool cut = false;
    for (int more = 0; more < 2 && !cut; ++more) {
      co_await drip();
      cut = co_await until([&] { return *stopped; }, 5000ms);
    }
    EXPECT_TRUE(cut);
    task->abort();
    link::close(*link, 0, std::string_view("done"));
    ep->close(0, "done");
  }, 60s);
}

}  // namespace
}  // namespace korvan::test
