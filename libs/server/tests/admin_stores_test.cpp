// Medals, seats, invites, announcements and the key import, and the outside
// checks of what they store: Argon2id hashes, fingerprints, Base64.
#include <gtest/gtest.h>

#include <cstdio>

#include "admin_fixture.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

// Runs a Python check with Debian's interpreter; its standard output.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  // The script and each argument go to the shell in single quotes, so none of them may contain
  // one; the scripts below use double quotes for their Python strings. The quoting also keeps the
  // dollar signs of an Argon2 hash from being expanded.
  std::string cmd = "/usr/bin/python3 -c '" + script + "'";
  for (auto& a : args) cmd += " '" + a + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A script that raises or fails an assertion exits with a nonzero status, and the added mark
    // makes the caller's comparison fail. If the shell cannot be started, the result is empty.
    if (::pclose(p) != 0) out += "(failed)";
  }
  return out;
}

// Returns the text as a JSON string with its quotes, so callers add none. The escaping matters for
// the seed that starts with a newline, which a JSON string may not hold as it is.
std::string json_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string fp(const Client& c) { return identity::fingerprint(c.id.public_key()); }

TEST(AdminStores, MedalsFollowTheirPersonAndTheirGiver) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("Ann");
    auto ann = co_await h.connect(fa);
    const std::string s = std::to_string(ann.session);
    // The three refusals cover no person at all, a session nobody has, and an empty title. None of
    // them may store a medal, which is why the first one stored gets id 1 below.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"medal.give","title":"x","icon":"star"})")),
              R"({"error":"invalid","message":"give a session or fingerprint","ok":false})");
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"medal.give","session":999,"title":"x","icon":"star"})")),
              R"({"error":"not_found","message":"user is not connected","ok":false})");
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"medal.give","title":"","icon":"star","session":)" + s + "}")),
              R"({"error":"invalid","message":"a medal needs a title","ok":false})");
    // Only blanks in given_by counts as not given, so the giver is the acting admin without the "
    // (remote)" suffix, while the log line keeps the full name. The icon is trimmed and
    // lower-cased, " Crown " to "crown", and the name comes from the connected user, not from the
    // command.
    auto given = admin::execute_as("Boss (remote)", *h.server,
                                   command(R"({"cmd":"medal.give","title":"MVP","icon":" Crown ","name":"ignored","given_by":"  ","session":)" + s + "}"));
    // The plain ASSERT macros contain a bare return, which a coroutine may not have, so the CO_
    // variant guards the dereferences that follow.
    CO_ASSERT_TRUE(given.has_value());
    EXPECT_EQ(given->find("given_by")->as_string(), "Boss");
    EXPECT_EQ(given->find("icon")->as_string(), "crown");
    EXPECT_EQ(given->find("name")->as_string(), "Ann");
    // Reading from one before the current size gives just the newest entry.
    EXPECT_EQ(lines_since(*h.server, box_size(*h.server) - 1).at(0),
              R"(Boss (remote) medal.give {"event":"","icon":"crown","id":1,"name":"Ann","title":"MVP"})");
    // A lower-case fingerprint with blanks finds the same medals.
    auto spaced = fp(ann);
    // The cast to unsigned char is required, since tolower is undefined for negative values.
    for (auto& ch : spaced) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    spaced.insert(8, "  ");
    auto listed = run(*h.server, R"({"cmd":"medals.list","fingerprint":")" + spaced + R"("})");
    CO_ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->as_array().size(), 1u);
    // The wrong owner is refused and the medal must survive it, because the next command takes the
    // same id with the right session. The third take gives no person and shows that the id is
    // gone.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"medal.take","id":1,"fingerprint":"AAAAAAAA"})")),
              R"({"error":"not_found","message":"that medal belongs to someone else","ok":false})");
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"medal.take","id":1,"session":)" + s + "}")), R"({"data":{},"ok":true})");
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"medal.take","id":1})")),
              R"({"error":"not_found","message":"no such medal","ok":false})");
  });
}

TEST(AdminStores, SeatsByLabelAndThePlanThatDropsOne) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("Ann"), fb = fields("Bob", "10.0.0.2");
    auto ann = co_await h.connect(fa);
    auto bob = co_await h.connect(fb);
    // Seats are known by id and by label: 7 is A1 and 8 is A2. The steps below use both ways to
    // name a seat.
    auto plan = R"({"cmd":"floor.set","plan":{"width":10,"height":10,"self_pick":false,"seats":[{"id":7,"label":"A1","x":1,"y":1},{"id":8,"label":"A2","x":2,"y":1}],"tables":[]}})";
    EXPECT_TRUE(run(*h.server, plan));
    EXPECT_EQ(lines_since(*h.server, box_size(*h.server) - 1).at(0), R"(admin floor.set {"seats":2,"tables":0})");
    // The label is matched without regard to case: "a1" finds A1, and the log shows the plan's own
    // spelling.
    EXPECT_TRUE(run(*h.server, R"({"cmd":"floor.seat","label":"a1","session":)" + std::to_string(ann.session) + "}"));
    EXPECT_EQ(lines_since(*h.server, box_size(*h.server) - 1).at(0), R"(admin floor.seat {"name":"Ann","seat":"A1"})");
    // Onto Ann's seat: she loses it.
    auto floor = run(*h.server, R"({"cmd":"floor.seat","seat":7,"label":"  ","session":)" + std::to_string(bob.session) + "}");
    CO_ASSERT_TRUE(floor.has_value());
    auto& occ = floor->find("occupants")->as_array();
    // Exactly one occupant means that Ann was unseated and not moved to the free seat 8.
    CO_ASSERT_TRUE(occ.size() == 1u);
    EXPECT_EQ(occ[0].find("name")->as_string(), "Bob");
    EXPECT_TRUE(occ[0].find("online")->as_bool());
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"floor.seat","label":"Z9","session":)" + std::to_string(bob.session) + "}")),
              R"({"error":"not_found","message":"no seat with that label","ok":false})");
    // Lets messages from the earlier seat changes arrive, so that the clear drops them and the
    // checks below see only what the second plan causes.
    co_await settle();
    bob.clear();
    // A plan without seat 7 unseats Bob and tells everybody.
    EXPECT_TRUE(run(*h.server, R"({"cmd":"floor.set","plan":{"width":10,"height":10,"seats":[{"id":8,"label":"A2","x":2,"y":1}],"tables":[]}})"));
    co_await settle();
    auto states = bob.got<proto::UserState>();
    CO_ASSERT_TRUE(!states.empty());
    // Seat 0 stands for no seat. The last state is the one that counts, as earlier ones may be
    // waiting too.
    EXPECT_EQ(states.back().seat, 0u);
    EXPECT_EQ(bob.got<proto::FloorPlan>().size(), 1u);
    // One below the smallest allowed width, with a valid height, so the width alone causes the
    // refusal.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"floor.set","plan":{"width":3,"height":10,"seats":[],"tables":[]}})")),
              R"({"error":"invalid","message":"width must be 4 to 48","ok":false})");
  });
}

TEST(AdminStores, InvitesShowTheirCodeOnceAndAreRevokedOnce) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    // Rank 4 is one above the highest allowed. The next two name a role and a channel that do not
    // exist, and none of the three may leave an invite, since the list is later expected to hold
    // one.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"invite.create","rank":4})")),
              R"({"error":"invalid","message":"rank must be 0 to 3","ok":false})");
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"invite.create","custom_roles":[3]})")),
              R"({"error":"not_found","message":"no such role","ok":false})");
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"invite.create","channel":9})")),
              R"({"error":"not_found","message":"no such channel","ok":false})");
    // The largest unsigned 64-bit number of hours would overflow once turned into milliseconds.
    // The invite is still accepted, and its end is held at the largest signed 64-bit value, as
    // checked below.
    auto made = run(*h.server, R"({"cmd":"invite.create","hours":18446744073709551615})");
    CO_ASSERT_TRUE(made.has_value());
    auto code = made->find("code")->as_string();
    EXPECT_EQ(code.size(), 26u);
    // The alphabet is lower-case Base32: letters and the digits 2 to 7, without padding.
    EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    EXPECT_EQ(made->find("internet_link")->as_string(), "");
    EXPECT_EQ(entries(*h.server).back().action, "invite.create");
    // The code is returned to the caller but must not appear anywhere in the logged detail.
    EXPECT_EQ(json::compact(entries(*h.server).back().detail).find(code), std::string::npos);
    auto listed = run(*h.server, R"({"cmd":"invites.list"})");
    CO_ASSERT_TRUE(listed.has_value() && listed->as_array().size() == 1u);
    auto& inv = listed->as_array()[0];
    // The list gives the first four characters of the code as a hint.
    EXPECT_EQ(inv.find("hint")->as_string(), code.substr(0, 4));
    EXPECT_EQ(inv.find("rank")->as_u64(), 1u);  // no rank: Players
    EXPECT_EQ(inv.find("created_by")->as_string(), "admin");
    EXPECT_EQ(inv.find("expires_ms")->as_u64(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    auto id = std::to_string(made->find("id")->as_u64());
    // Revoking is not silently repeatable: the first call succeeds, and the second finds nothing
    // under the same id.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"invite.revoke","id":)" + id + "}")), R"({"data":{},"ok":true})");
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"invite.revoke","id":)" + id + "}")),
              R"({"error":"not_found","message":"no such invite","ok":false})");
    co_return;
  });
}

TEST(AdminStores, AnnouncementsAreCleanedAndCounted) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    // The backslashes reach the JSON parser as escapes, because the literal is raw, so the text is
    // a newline and a tab between blanks and is empty once trimmed.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"announce","text":" \n\t "})")),
              R"({"error":"invalid","message":"empty announcement","ok":false})");
    // With nobody connected the announcement is still accepted and reports zero receivers.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"announce","text":"hi"})")), R"({"data":{"sent":0},"ok":true})");
    const auto fa = fields("Ann");
    auto ann = co_await h.connect(fa);
    // The literal needs the x delimiter because the version ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    EXPECT_EQ(answer(run(*h.server, R"x({"cmd":"announce","text":"a\tb\nc","update_version":"1.7.0 (beta)","seconds":5000})x")),
              R"({"data":{"sent":1},"ok":true})");
    co_await settle();
    auto got = ann.got<proto::Announcement>();
    CO_ASSERT_TRUE(got.size() == 1u);
    // Tab and newline each become one blank. The version loses its blank and parentheses, "1.7.0
    // (beta)" to "1.7.0beta", and 5000 seconds are cut to 3600.
    EXPECT_EQ(got[0].text, "a b c");
    EXPECT_EQ(got[0].update_version, "1.7.0beta");
    EXPECT_EQ(got[0].seconds, 3600u);
    EXPECT_EQ(lines_since(*h.server, box_size(*h.server) - 1).at(0),
              R"(admin server.announce {"text":"a b c","update":"1.7.0beta"})");
  });
}

TEST(AdminStores, KeyImportReadsStrictBase64AndStoresTheSeed) {
  // The test vectors of RFC 4648 section 10, and texts a strict reader refuses.
  struct Case {
    // Two refusals are kept apart. "Zg==" is valid but decodes to one byte, so its length is
    // wrong; "Zh==" has leftover bits that are not zero, so it is not accepted as Base64.
    // Forty-three letters carry 258 bits, which is 32 bytes and two spare bits, and need one "=".
    // Forty-four letters make 33 bytes. Blanks and newlines around the text are ignored.
    std::string seed;
    const char* message;  // nullptr: stored
  } cases[] = {
      {"", "seed must be 32 bytes"},     {"Zg==", "seed must be 32 bytes"}, {"Zm8=", "seed must be 32 bytes"},
      {"Zm9v", "seed must be 32 bytes"}, {"Zm9vYmFy", "seed must be 32 bytes"},
      {"Zg", "seed is not base64"},      {"Zh==", "seed is not base64"},    {"Zm9v!A==", "seed is not base64"},
      {"Zm=v", "seed is not base64"},    {"Zm9vYg", "seed is not base64"},
      {std::string(43, 'A') + "=", nullptr},
      {" \n" + std::string(43, 'A') + "= ", nullptr},
      {std::string(43, 'A'), "seed is not base64"},
      {std::string(44, 'A'), "seed must be 32 bytes"},
  };
  TempDir dir;
  ScopedDataHome home(dir.path());
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    for (auto& c : cases) {
      auto got = answer(run(*h.server, R"({"cmd":"server.key_import","seed":)" + json_text(c.seed) + "}"));
      if (c.message)
        EXPECT_EQ(got, std::string(R"({"error":"invalid","message":")") + c.message + R"(","ok":false})") << c.seed;
      else
        EXPECT_TRUE(got.starts_with(R"({"data":{"fingerprint":")")) << c.seed << got;
    }
    // The fingerprint is the one an outside implementation computes from the seed.
    auto seed = identity::Identity::generate().secret();
    auto text = to_base64(ByteSpan(seed.data(), seed.size()), true);
    auto made = run(*h.server, R"({"cmd":"server.key_import","seed":")" + text + R"("})");
    CO_ASSERT_TRUE(made.has_value());
    // The script derives the Ed25519 public key from the seed, hashes it with SHA-256 and writes
    // the first 20 bytes as Base32. Those 160 bits fill exactly 32 characters, so there is no
    // padding to strip.
    auto theirs = python(
        "import sys,base64,hashlib\n"
        "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "k=Ed25519PrivateKey.from_private_bytes(base64.b64decode(sys.argv[1])).public_key()"
        ".public_bytes(s.Encoding.Raw,s.PublicFormat.Raw)\n"
        "print(base64.b32encode(hashlib.sha256(k).digest()[:20]).decode().rstrip(\"=\"),end=\"\")",
        {text});
    EXPECT_EQ(made->find("fingerprint")->as_string(), theirs);
    // The log entry holds the fingerprint alone and not the seed.
    EXPECT_EQ(json::compact(entries(*h.server).back().detail), R"({"fingerprint":")" + theirs + R"("})");
    // Had the import stored nothing, this call would make a new key, whose public half could not
    // match the seed's.
    EXPECT_EQ(identity::load_or_create_server_key(dir.path())->public_key(), identity::Identity::from_secret(seed).public_key());
    co_return;
  });
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    // The seed is one that was accepted above, so the missing folder is the only reason left to
    // refuse it.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"server.key_import","seed":")" + std::string(43, 'A') + R"(="})")),
              R"({"error":"failed","message":"this server keeps no data folder","ok":false})");
    co_return;
  });
}

TEST(AdminStores, ChannelPasswordHashesVerifyOutside) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    EXPECT_TRUE(run(*h.server, R"({"cmd":"channel.password","id":1,"password":"hunter 2"})"));
    // The lambda returns the hash by value, so the copy stays usable after access to the state has
    // ended. It relies on the command above having set a hash.
    auto hash = h.server->with_state([](server::State& s) { return *s.channels().find(1)->password_hash; });
    // Checks the parameters stored in the hash first: Argon2id, 19456 KiB of memory, two passes,
    // one lane. A wrong password makes verify raise, so the verdict then ends in "(failed)" and is
    // not "True".
    auto verdict = python(
        "import sys,argon2\n"
        "p=argon2.extract_parameters(sys.argv[1])\n"
        "assert (p.type,p.memory_cost,p.time_cost,p.parallelism)==(argon2.Type.ID,19456,2,1),p\n"
        "print(argon2.PasswordHasher().verify(sys.argv[1],\"hunter 2\"),end=\"\")",
        {hash});
    EXPECT_EQ(verdict, "True");
    co_return;
  });
}

}  // namespace
}  // namespace korvan::test
