// A session to a real korvan-server on loopback, started and ended through
// the page's calls, its events carried to the page as the window's loop does.
#include "fixture.hpp"
#include "korvan/base/json.hpp"
#include "korvan/testing/fake_audio.hpp"
#include "korvan/testing/loopback_server.hpp"

namespace korvan::backend::test {
namespace {

class LiveSessionTest : public BackendFixture {
 protected:
  LiveSessionTest() {
    // The session opens sound devices: a card in memory, only its thread uses it.
    auto card = std::make_shared<platform::test::FakeAudio>();
    card->inputs.push_back({{"mic", "Microphone"}, {48000, 1}});
    card->outputs.push_back({{"spk", "Speakers"}, {48000, 2}});
    card->default_input = "mic";
    card->default_output = "spk";
    b_->audio = card;
  }

  // The first page message of this type.
  std::optional<json::Value> sent(std::string_view type) const {
    for (const auto& m : sent_) {
      auto v = json::parse(m);
      const json::Value* t = v ? v->find("type") : nullptr;
      if (t && t->is_string() && t->as_string() == type) return *v;
    }
    return std::nullopt;
  }
  // Hands every backend event to the page, as the window's loop does, until
  // a page message of this type has gone out; the server's key is trusted
  // when the session asks.
  std::optional<json::Value> pump_until(std::string_view type) {
    for (;;) {
      if (auto v = sent(type)) return v;
      if (!events_->wait([](const auto& all) { return !all.empty(); })) return std::nullopt;
      for (auto& e : events_->take()) {
        const auto* s = std::get_if<app::be::Session>(&e);
        if (s && std::holds_alternative<client::ev::Trust>(s->event)) {
          EXPECT_TRUE(call(req::Client{client::cmd::Trust{true}}));
        }
        app::event_to_page(*b_, std::move(e));
      }
    }
  }
};

TEST_F(LiveSessionTest, ConnectLogsInAndDisconnectEndsIt) {
  korvan::test::LoopbackServer server("Loopback party");
  ASSERT_TRUE(server.handle);
  const auto answer = call(req::Connect{server.address(), " Ann ", "", true, false});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());

  const auto logged_in = pump_until("logged_in");
  ASSERT_TRUE(logged_in);
  EXPECT_EQ(logged_in->find("server_name")->as_string(), "Loopback party");
  const auto recent = sent("recent");
  ASSERT_TRUE(recent);
  const auto& list = recent->find("recent")->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].find("address")->as_string(), server.address());
  EXPECT_EQ(list[0].find("server_name")->as_string(), "Loopback party");
  EXPECT_EQ(b_->settings.name, "Ann");
  // The login was saved with the settings.
  EXPECT_EQ(client::Settings::load(b_->data_dir).recent.size(), 1u);

  ASSERT_TRUE(call(req::Client{client::cmd::Disconnect{}}));
  const auto ended = pump_until("ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->find("reason")->as_string(), "disconnected");
  EXPECT_FALSE(b_->connection);
}

}  // namespace
}  // namespace korvan::backend::test
