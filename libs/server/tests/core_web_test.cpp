/*
 * Checks how the server creates, stores, renews and announces the certificates that browsers use.
 * A restart is played by building a second Server on the same data folder with the same identity.
 * The renewal loop runs as a coroutine beside the test, which moves manual clocks and then lets
 * the loop settle before it looks. The key store finds its master key through an environment
 * variable, so tests that use a data folder hold a KeyHome for their whole length.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "korvan/platform/keystore.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/session/web.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/fake_link.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::server {
namespace {

using namespace std::chrono_literals;

// Keeps the key store's master key inside the test folder.
struct KeyHome {
  test::TempDir dir;
  std::string old;
  KeyHome() {
    // Copied into a string at once, because the setenv below may invalidate the pointer.
    if (const char* o = std::getenv("XDG_DATA_HOME")) old = o;
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  }
  // The environment belongs to the whole process, so the old value is put back for later tests. A
  // variable that was set but empty ends up unset.
  ~KeyHome() {
    if (old.empty())
      ::unsetenv("XDG_DATA_HOME");
    else
      ::setenv("XDG_DATA_HOME", old.c_str(), 1);
  }
};

// One identity for the whole run: servers built one after the other count as the same server,
// which the reuse of a stored certificate relies on.
const identity::Identity& server_id() {
  static const auto id = identity::Identity::generate();
  return id;
}

std::shared_ptr<Server> make_server(std::optional<std::filesystem::path> dir) {
  auto clock = std::make_shared<ManualClock>();
  auto box = BlackBox::open(server_id(), std::nullopt, clock);
  return std::make_shared<Server>(clock, server_id(), "t", std::vector<std::string>{},
                                  *store::open(std::nullopt, clock), std::move(box), std::move(dir));
}

// A failed load and a missing record both come back as no value.
std::optional<Bytes> stored(const std::filesystem::path& dir, std::string_view name) {
  auto r = keystore::load(dir, name);
  return r && *r ? std::optional<Bytes>(**r) : std::nullopt;
}

TEST(RtcCert, KeptOncePerServerAndAcrossRestarts) {
  KeyHome home;
  const auto dir = home.dir.path() / "data";

  // No data folder: a certificate all the same, nothing written.
  auto memory = make_server(std::nullopt);
  auto a = load_rtc_cert(*memory);
  ASSERT_TRUE(a);
  auto again = load_rtc_cert(*memory);
  ASSERT_TRUE(again);
  // Without a folder the certificate lives in the Server object, so the second call returns the
  // same one.
  EXPECT_EQ(a->get(), again->get());  // the same certificate, the key store untouched

  auto first = make_server(dir);
  auto made = load_rtc_cert(*first);
  ASSERT_TRUE(made);
  const auto record = stored(dir, "rtc-cert");
  ASSERT_TRUE(record);
  EXPECT_EQ(http::encode_cert_file((*made)->cert_der, (*made)->key_der.span(), (*made)->attestation.not_after).bytes(),
            *record);

  // A restart reuses it: same attestation, the entry as it was.
  auto second = make_server(dir);
  auto reused = load_rtc_cert(*second);
  ASSERT_TRUE(reused);
  EXPECT_EQ((*reused)->attestation, (*made)->attestation);
  EXPECT_EQ(stored(dir, "rtc-cert"), record);

  // A record whose key is another certificate's is made anew and written over.
  auto other = *http::make_cert(server_id(), second->clock->unix_seconds(), http::kRtcValidity);
  // The record is well formed, but its certificate and key do not belong together. Loading has to
  // notice this instead of offering a certificate that cannot be used.
  auto mixed = http::encode_cert_file((*made)->cert_der, other.key_der.span(), (*made)->attestation.not_after);
  ASSERT_TRUE(keystore::store(dir, "rtc-cert", mixed.span()));
  auto third = make_server(dir);
  auto fresh = load_rtc_cert(*third);
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->attestation.hash, (*made)->attestation.hash);
  EXPECT_NE(stored(dir, "rtc-cert"), mixed.bytes());
}

// While rtc.info is unset, the rtc fields stay empty or zero. Once it is filled, the same call
// carries them too.
TEST(WebCertMessage, WebRtcFieldsOnlyOnceRecorded) {
  auto s = make_server(std::nullopt);
  http::Attestation web;
  web.hash.fill(1);
  web.signature.fill(2);
  web.not_after = 77;
  auto m = web_cert_message(web, *s);
  EXPECT_EQ(m.hash, Bytes(32, 1));
  EXPECT_EQ(m.signature, Bytes(64, 2));
  EXPECT_EQ(m.not_after, 77u);
  EXPECT_TRUE(m.rtc_hash.empty());
  EXPECT_TRUE(m.rtc_signature.empty());
  EXPECT_EQ(m.rtc_not_after, 0u);
  EXPECT_EQ(m.rtc_port, 0u);
  s->rtc.with([](Server::RtcSlot& r) {
    r.info = Server::RtcInfo{};
    r.info->attestation.hash.fill(3);
    r.info->attestation.not_after = 99;
    r.info->port = 33700;
  });
  m = web_cert_message(web, *s);
  EXPECT_EQ(m.rtc_hash, Bytes(32, 3));
  EXPECT_EQ(m.rtc_not_after, 99u);
  EXPECT_EQ(m.rtc_port, 33700u);
}

// Takes the queue's items while counting, so a call covers what arrived since the last one.
int webcerts_queued(State& st, std::uint32_t id) {
  int n = 0;
  for (auto& item : test::queue_of(st, id).take_all())
    if (std::holds_alternative<proto::WebCert>(item.body())) ++n;
  return n;
}

// The browser loop on a manual clock: the first check an hour after the
// start, renewal exactly at six days left, one WebCert to each browser.
TEST(AcceptWeb, RenewsOnTheHourAtTheMargin) {
  // Both rounds expect the same renewals, so a failing save must not stop the loop.
  for (bool broken_folder : {false, true}) {
    SCOPED_TRACE(broken_folder ? "the save fails" : "no data folder");
    KeyHome home;
    // A data folder that is a file: every save fails, the new certificate is used all the same.
    std::optional<std::filesystem::path> dir;
    if (broken_folder) {
      dir = home.dir.path() / "file";
      test::write(*dir, "not a folder");
    }
    auto server = make_server(dir);
    std::uint64_t now = 1'700'000'000;
    // Two clocks: wall decides how long a certificate is still valid, and the other one below
    // drives the hourly wait. Moving wall alone wakes nothing; moving the other alone makes
    // nothing due.
    auto wall = std::make_shared<korvan::ManualClock>();
    const auto at = [&](std::uint64_t s) {
      now = s;
      wall->set_wall_ms(static_cast<std::int64_t>(s) * 1000);
    };
    at(now);
    http::WebCertOptions o;
    o.clock = wall;
    auto clock = std::make_shared<korvan::ManualClock>();
    test::run_loop([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ep = open_browser_access(ex, *server, {asio::ip::make_address("127.0.0.1"), 0}, o);
      // The usual ASSERT macros use a plain return, which a coroutine does not allow.
      CO_ASSERT_TRUE(ep);
      server->with_state([](State& st) {
        test::connect(st, 1, kLobby, {}, Link::Kind::WebTransport);
        test::connect(st, 2, kLobby, {}, Link::Kind::Quic);
        test::connect(st, 3, kLobby, {}, Link::Kind::WebRtc);
      });
      const auto first = (*ep)->attestation();
      asio::co_spawn(ex, accept_web(dir, *ep, server, server_id().secret(), clock), asio::detached);
      // Lets the loop reach its wait first; time advanced before that would not count towards the
      // hour.
      co_await test::settle();

      auto current = [&] { return server->web_cert.with([](auto& w) { return w->not_after; }); };
      // Due from the start, but the first check comes at 3600 s.
      at(first.not_after - http::kWebRenewalMargin);
      // One second short of the hour: the certificate is due, but nobody has looked yet.
      clock->advance(3599s);
      co_await test::settle();
      EXPECT_EQ((*ep)->attestation(), first);
      clock->advance(1s);
      co_await test::settle();
      const auto renewed = (*ep)->attestation();
      EXPECT_EQ(renewed.not_after, now + http::kWebValidity);
      EXPECT_EQ(current(), renewed.not_after);
      // The WebTransport and WebRTC clients are told of the new certificate; the Quic client is
      // not.
      server->with_state([](State& st) {
        EXPECT_EQ(webcerts_queued(st, 1), 1);
        EXPECT_EQ(webcerts_queued(st, 2), 0);
        EXPECT_EQ(webcerts_queued(st, 3), 1);
      });

      // 518,401 s left: not yet; 518,400: renewed at the next tick.
      at(renewed.not_after - http::kWebRenewalMargin - 1);
      // The hourly check does run here, but one second too much is left.
      clock->advance(3600s);
      co_await test::settle();
      EXPECT_EQ((*ep)->attestation(), renewed);
      at(renewed.not_after - http::kWebRenewalMargin);
      clock->advance(3600s);
      co_await test::settle();
      EXPECT_NE((*ep)->attestation(), renewed);
      (*ep)->endpoint->close(0, "done");
    });
  }
}

TEST(AcceptWeb, StartSavesAndReusesTheRecord) {
  KeyHome home;
  const auto dir = home.dir.path() / "data";
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port, so both endpoints can be open at once.
    const asio::ip::udp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    auto s1 = make_server(dir);
    auto ep1 = open_browser_access(ex, *s1, at, {});
    CO_ASSERT_TRUE(ep1);
    auto record = stored(dir, "web-cert");
    CO_ASSERT_TRUE(record);
    EXPECT_EQ(*record, (*ep1)->cert_file().bytes());
    // The next start keeps the hash browsers pinned.
    auto s2 = make_server(dir);
    auto ep2 = open_browser_access(ex, *s2, at, {});
    CO_ASSERT_TRUE(ep2);
    EXPECT_EQ((*ep2)->attestation(), (*ep1)->attestation());
    // The message kept for browsers must carry the reused hash as well, not just the endpoint.
    const auto sent = s2->web_cert.with([](auto& w) { return *w; });
    const auto hash = (*ep1)->attestation().hash;
    EXPECT_EQ(sent.hash, Bytes(hash.begin(), hash.end()));
    (*ep1)->endpoint->close(0, "done");
    (*ep2)->endpoint->close(0, "done");
  });
}

}  // namespace
}  // namespace korvan::server
