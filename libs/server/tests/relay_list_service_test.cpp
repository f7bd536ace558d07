// Signed requests to the list service: the envelope's exact bytes, checked
// by the python fixture with python3-cryptography, and how answers are judged.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "korvan/base/encoding.hpp"
#include "korvan/server/relay/list_service.hpp"
#include "korvan/testing/list_fixture.hpp"
#include "korvan/testing/loop.hpp"

namespace korvan {
namespace {

using test::Answer;

// The secret is 32 equal bytes instead of a random one, so the key and each signature are the same
// in every run and can be compared as text.
identity::Identity fixed_identity() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return identity::Identity::from_secret(seed);
}

TEST(ListService, TheEnvelopeCarriesTheSortedPayloadAndItsSignature) {
  const auto id = fixed_identity();
  // Members added out of order are written in byte order.
  auto p = json::Value::object();
  p.push("time", 1700000000u);
  p.push("action", "withdraw");
  p.push("key", to_base64(id.public_key()));
  // The quote marks and the backslash force escaping inside the payload, which is then escaped
  // once more when it goes into the envelope.
  p.push("note", "a \"quoted\" \\ text");
  const std::string key = to_base64(id.public_key());
  // 32 key bytes make 44 base64 characters with padding: eleven groups of three bytes, the last
  // one not full, at four characters each.
  ASSERT_EQ(key.size(), 44u);
  const std::string text = R"({"action":"withdraw","key":")" + key + R"(","note":"a \"quoted\" \\ text","time":1700000000})";
  EXPECT_EQ(listing::payload_text(p), text);
  // The payload goes into the envelope as a string, not as a nested object, so the receiver can
  // check the signature over exactly the bytes that were signed without writing the JSON again.
  const auto env = listing::sign_envelope(id, p);
  EXPECT_EQ(env, listing::sign_envelope(id, p));  // Ed25519 is deterministic
  auto back = json::parse(env);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->as_object().size(), 2u);
  EXPECT_EQ(back->find("payload")->as_string(), text);
  const auto sig = from_base64(back->find("sig")->as_string());
  // An Ed25519 signature has 64 bytes, which are 88 characters in base64.
  ASSERT_TRUE(sig && sig->size() == 64u);
  EXPECT_EQ(back->find("sig")->as_string().size(), 88u);
  EXPECT_TRUE(env.starts_with(R"({"payload":"{\"action\":\"withdraw\",)"));

  // The service checks the bytes as they arrive: envelope, order, signature.
  test::ListService svc;
  svc.script({{"withdraw", {Answer{200, R"({"status":"gone"})"}}}});
  // A pool of the test's own, whose threads end with it.
  asio::thread_pool pool(1);
  test::run_loop([&]() -> asio::awaitable<void> {
    relay::ListService service{svc.base(), svc.seams(), pool.get_executor()};
    auto shared = std::make_shared<const identity::Identity>(fixed_identity());
    // The time is passed in as 42 instead of being read from a clock, which is what lets the whole
    // request be compared below.
    auto got = co_await relay::post_signed(listing::payload("withdraw", *shared, 42), shared, service, "withdraw");
    // A plain ASSERT contains a return statement, which a coroutine may not have; the CO_ form
    // leaves by co_return.
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(json::compact(*got), R"({"status":"gone"})");
  });
  pool.join();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Sorting the fixture's report makes the comparison independent of the order in which the
  // fixture writes its members.
  EXPECT_EQ(json::sorted(reqs[0]),
            R"({"canonical":true,"content_type":"application/json","envelope_ok":true,"path":"withdraw","payload":{"action":"withdraw","key":")" +
                key + R"(","time":42},"sig_ok":true})");
}

// An answer is a success only with status 200 and a body that is one whole JSON value, whatever
// that value says. Otherwise the text is the body's error member if it is a string, and "HTTP"
// with the status if not: a 403 with {"error":5} gives "HTTP 403".
TEST(ListService, AnswersAreJudgedByStatusAndBody) {
  struct Case {
    const char* name;
    Answer answer;
    const char* value;  // the success's value, or
    const char* error;  // the failure's text
  } cases[] = {
      {"200 with an error member is a success", {200, R"({"error":"x","status":"approved"})"}, R"({"error":"x","status":"approved"})", nullptr},
      {"200 with any value", {200, "[1,2]"}, "[1,2]", nullptr},
      {"white space after the value", {200, "{}  \r\n"}, "{}", nullptr},
      {"non-200 with a text error", {403, R"({"error":"not listed here"})"}, nullptr, "not listed here"},
      {"non-200 with a number as error", {403, R"({"error":5})"}, nullptr, "HTTP 403"},
      {"non-200 with an empty body", {403, ""}, nullptr, "HTTP 403"},
      {"non-200 without an object", {500, R"(["error"])"}, nullptr, "HTTP 500"},
      {"200 with a body that is not JSON", {200, "<html>"}, nullptr, "HTTP 200"},
      {"trailing bytes after the value", {200, "{} x"}, nullptr, "HTTP 200"},
      {"two values", {200, "{}{}"}, nullptr, "HTTP 200"},
      {"an unreadable error body", {502, R"({"error":"half)"}, nullptr, "HTTP 502"},
  };
  // The judge alone, then each row once through HTTPS.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = listing::judge_answer(static_cast<std::uint16_t>(c.answer.status), as_bytes(c.answer.body));
    // Each row fills either value or error, and the null one picks the branch.
    if (c.value) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(json::compact(*got), c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  test::ListService svc;
  const auto id = fixed_identity();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each row leaves a single answer waiting, so a row cannot receive the answer
    // of the one before.
    svc.script({{"apply", {c.answer}}});
    auto got = listing::http_post(svc.base(), "apply", listing::sign_envelope(id, listing::payload("apply", id, 1)),
                                  svc.seams());
    if (c.value) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(json::compact(*got), c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // Eleven rows make eleven requests, so failures such as 500 and 502 are not tried again by the
  // client. The count is taken before the refusals below add calls of their own.
  EXPECT_EQ(svc.paths().size(), std::size(cases));

  // The client's own refusals pass through unchanged.
  auto no_scheme = listing::http_post("127.0.0.1:1/list", "apply", "{}");
  ASSERT_FALSE(no_scheme);
  EXPECT_EQ(no_scheme.error().text(), "address must start with http:// or https://");
  // Leaving out the fixture's seams is the point here: without them the client has no reason to
  // accept the fixture's certificate.
  auto untrusted = listing::http_post(svc.base(), "apply", "{}");  // the test CA is nobody's root
  ASSERT_FALSE(untrusted);
  // rfind with position 0 yields 0 only if the text begins with "HTTP ". A failed handshake must
  // keep its own text and not look like a status from the service.
  EXPECT_NE(untrusted.error().text().rfind("HTTP ", 0), 0u) << untrusted.error().text();
}

}  // namespace
}  // namespace korvan
