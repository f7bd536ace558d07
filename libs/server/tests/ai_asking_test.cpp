// Real clients ask the AI on a real server on loopback; the AI service is a
// scripted HTTPS stub. The answers come back where their first word says,
// cut to what one message holds, and refusals and failures come privately.
#include <gtest/gtest.h>

#include "ai_asking_fixture.hpp"
#include <sstream>

#include "korvan/image/image.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/core/version.hpp"
#include "korvan/testing/golden.hpp"
#include "korvan/testing/log_capture.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// One server serves the whole table. Each case is asked and its answer awaited before the next
// one, so the scripted replies pair up with the cases by position alone. The order of the table
// also matters at the end, where the requests are read by index.
TEST(AiAsking, AnswersGoWhereTheirFirstWordSays) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  struct Case {
    std::string answer;
    // True asks with a private message to the AI's session, false with a mention in the channel.
    // The fourth case shows that CHANNEL: does not carry an answer out of a private chat.
    bool ask_privately;
    bool in_channel;
    // The text after the first word is taken off. The match is case sensitive: "channel: lower
    // case" keeps its word and arrives privately, like an answer with no such word.
    std::string arrives;
  } cases[] = {
      {"Hello Ann", false, false, "Hello Ann"},
      {"PRIVATE: only for you", false, false, "only for you"},
      {"CHANNEL: for everyone", false, true, "for everyone"},
      {"CHANNEL: asked privately", true, false, "asked privately"},
      {"channel: lower case", false, false, "channel: lower case"},
  };
  std::vector<ScriptedHttp::Reply> replies;
  for (const auto& c : cases) replies.push_back({service_answer(c.answer)});
  ASSERT_TRUE(a.serve(replies));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a);
    // Made before the check below, so that an early exit from a failed check already finds Ann on
    // its list. The later tests add Bo to the list before checking Bo, for the same reason.
    Leaving leaving{{ann}};
    // gtest's own ASSERT macros leave with a plain return, which a coroutine may not contain, so
    // the checks that must stop the test use the CO_ form in here.
    CO_ASSERT_TRUE(ann);
    // private_chat takes a session number while privates_from goes by identity key, so the number
    // is looked up from the key. 0 stands for an AI that is not among the users.
    const auto ai_session = [&] {
      for (const auto& [id, u] : ann->s->users())
        if (std::ranges::equal(u.identity_key, ai)) return id;
      return 0u;
    }();
    // Running totals over the whole table, not per case. After the five cases they stand at 1/0,
    // 2/0, 2/1, 3/1 and 4/1, counted as private/open, since nothing clears Ann's lists between the
    // questions.
    std::size_t privately = 0, openly = 0;
    for (const auto& c : cases) {
      if (c.ask_privately) {
        CO_ASSERT_TRUE(ann->s->private_chat(ai_session, "what now?", std::nullopt));
      } else {
        CO_ASSERT_TRUE(ann->s->chat_text("@K-AI what now?"));
      }
      co_await pump(ann);
      c.in_channel ? ++openly : ++privately;
      // Both totals must fit at once, so an answer in the wrong place fails as well. If the third
      // answer came privately the lists would hold 3 and 0 where 2 and 1 are awaited, and the wait
      // would run out.
      CO_ASSERT_TRUE(co_await until([&] {
        return ann->privates_from(ai).size() == privately && ann->chats().size() == openly;
      }, 10000ms));
      const auto got = c.in_channel ? ann->chats().back() : ann->privates_from(ai).back();
      EXPECT_EQ(got, c.arrives) << c.answer;
    }
    const auto requests = a.stub.requests();
    CO_ASSERT_TRUE(requests.size() == std::size(cases));
    // The question reaches the service without the mention (the chat line
    // in the prompt keeps it), with the prompt.
    EXPECT_NE(requests[0].find(R"("content":"what now?")"), std::string::npos) << requests[0];
    // The quotes around the channel name are looked for with their backslashes, because the prompt
    // sits inside a JSON string in the raw request.
    EXPECT_NE(requests[0].find("You are in the channel \\\"Games\\\" now."), std::string::npos) << requests[0];
    // The second question carries the first exchange.
    EXPECT_NE(requests[1].find(R"("content":"Hello Ann")"), std::string::npos) << requests[1];
  }, 60s);
}

// Three questions meet a limit of two a day and two scripted replies. The first answer is cut, the
// second fails, and the third question is refused before it reaches the stub.
TEST(AiAsking, LongAnswersAreCutAndFailuresAndRefusalsComePrivately) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  const std::string long_answer(5000, 'x');
  // The extra settings start with a comma because they are text that goes in behind other members
  // of a JSON object.
  ASSERT_TRUE(a.serve({{service_answer("CHANNEL: " + long_answer)}, {failing_answer()}}, R"(,"per_user_daily":2)"));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    CO_ASSERT_TRUE(ann->s->chat_text("@k-ai tell me a lot"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->chats().size() == 1; }, 10000ms));
    // The first word is taken off before the cut. Cutting "CHANNEL: " and the x's to 3500 first
    // would leave only 3491 of them, as the word with its colon and space takes 9.
    EXPECT_EQ(ann->chats()[0], std::string(3500, 'x'));

    // A failure reported by the service still uses up one of the two questions: the next one is
    // refused, though only one answer has come. The test after this one shows a failure that costs
    // nothing.
    CO_ASSERT_TRUE(ann->s->chat_text("@k-ai again"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 1; }, 10000ms));
    // The notice is in Dutch because this test sets no language. It comes privately although the
    // question was asked in the channel.
    EXPECT_EQ(ann->privates_from(ai)[0], "De AI is even niet bereikbaar. Probeer het later nog eens.");

    // The third question of the day is one too many, and the service never hears it.
    CO_ASSERT_TRUE(ann->s->chat_text("@k-ai once more"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 2; }, 10000ms));
    EXPECT_EQ(ann->privates_from(ai)[1], "Je hebt je vragen voor vandaag gebruikt. Morgen weer!");
    EXPECT_EQ(a.stub.requests().size(), 2u);
  }, 60s);
}

// Three questions under a limit of two a day can all reach the service only if the second, whose
// answer has nothing left to send, is not counted.
TEST(AiAsking, ControlCharactersInAnAnswerNeitherLoseItNorCostAQuestion) {
  using namespace std::string_literals;
  AskingServer a;
  ASSERT_TRUE(a.ready());
  // The s suffix keeps the whole literal. Without it the text would be read as a C string and end
  // at the zero byte after "three", and the rest would go untested.
  ASSERT_TRUE(a.serve({{service_answer("CHANNEL: one\rtwo\r\nthree\0four\x1b[0m\x07"s)},
                       {service_answer("\x07\x1b\0\x7f"s)},
                       {service_answer("CHANNEL: still one left")}},
                      R"(,"per_user_daily":2)"));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    CO_ASSERT_TRUE(ann->s->chat_text("@k-ai first"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->chats().size() == 1; }, 10000ms));
    // A lone carriage return becomes a line break and a pair of return and line feed becomes just
    // one. The zero byte, the escape and the bell go, while "[0m" stays because it is printable
    // text.
    EXPECT_EQ(ann->chats()[0], "one\ntwo\nthreefour[0m");

    // Nothing of this answer can be sent: the asker hears the AI failed,
    // and that question is not one of the day's two.
    CO_ASSERT_TRUE(ann->s->chat_text("@k-ai second"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 1; }, 10000ms));
    EXPECT_EQ(ann->privates_from(ai)[0], "De AI is even niet bereikbaar. Probeer het later nog eens.");

    // Had the second question been counted, this one would get the refusal as a second private
    // message, and the channel would stay at one line until the wait ran out.
    CO_ASSERT_TRUE(ann->s->chat_text("@k-ai third"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->chats().size() == 2; }, 10000ms));
    EXPECT_EQ(ann->chats()[1], "still one left");
    EXPECT_EQ(ann->privates_from(ai).size(), 1u);
  }, 60s);
}

// Each case takes a fresh server, because its settings and key differ and its stub is scripted for
// exactly one connection.
TEST(AiAsking, AMissingKeyAndTooLowARankGetTheirOwnNotices) {
  struct Case {
    std::string what;
    std::string extra;
    std::string key;
    std::string notice;
    // How many requests the question itself causes. With no key the question still goes out and
    // the failed reply is turned into the notice about the key. With too low a rank nothing goes
    // out.
    std::size_t requests;
  } cases[] = {
      {"no key", "", "", "K-AI heeft nog geen API-sleutel. De beheerder kan die instellen in de Boss Room, bij AI.", 1},
      {"no key, in English", R"(,"language":"en")", "", "K-AI has no API key yet. The admin can set it in the Boss Room, under AI.",
       1},
      {"rank below the minimum", R"(,"min_rank":3)", "sk-test", "Je rol mag de AI op deze server (nog) niets vragen.", 0},
  };
  for (const auto& c : cases) {
    AskingServer a;
    ASSERT_TRUE(a.ready()) << c.what;
    ASSERT_TRUE(a.serve({{failing_answer()}}, c.extra, c.key)) << c.what;
    const Bytes ai = a.ai_key();
    run_loop([&]() -> asio::awaitable<void> {
      auto ann = co_await join_the_ai(a);
      Leaving leaving{{ann}};
      CO_ASSERT_TRUE(ann);
      CO_ASSERT_TRUE(ann->s->chat_text("@k-ai hello?"));
      co_await pump(ann);
      CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 1; }, 10000ms));
      EXPECT_EQ(ann->privates_from(ai)[0], c.notice) << c.what;
    }, 30s);
    // The refused question never reaches the service; the stub waits for
    // its one connection, so give it the one it missed.
    if (c.requests == 0) (void)http::get(a.stub_address(), std::chrono::milliseconds(5000), a.seams());
    // This holds for each case, since the extra get above fills in for a refused question. Only
    // the check below, that the request lacks the question's text, tells the two apart.
    EXPECT_EQ(a.stub.requests().size(), 1u) << c.what;
    if (c.requests == 0) {
      EXPECT_EQ(a.stub.requests()[0].find("hello?"), std::string::npos) << c.what;
    }
  }
}

// The key comes back by three ways, a failed question, a good answer and the ai.test command, and
// must be masked in each. The replies are used in that order, so the command has to come last.
TEST(AiAsking, AKeyTheServiceEchoesIsNeitherLoggedNorAnsweredNorReported) {
  // Started before the server, so that what the server logs while it starts is searched for the
  // key as well.
  LogCapture logs;
  log_tail::feed_from_log();
  AskingServer a;
  ASSERT_TRUE(a.ready());
  const std::string key = "sk-live-4f9a2c7e81d0";
  ASSERT_TRUE(a.serve({{failing_answer(401, "Incorrect API key provided: " + key)},
                       {service_answer("CHANNEL: your key " + key + " works")},
                       {failing_answer(401, "Authorization Bearer " + key + " refused")}},
                      "", key));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    CO_ASSERT_TRUE(ann->s->chat_text("@K-AI hello?"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 1; }, 10000ms));
    CO_ASSERT_TRUE(ann->s->chat_text("@K-AI and now?"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->chats().size() == 1; }, 10000ms));
    // A good answer is masked too, not only error texts. The words around the key arrive
    // unchanged.
    EXPECT_EQ(ann->chats().back(), "your key *** works");
  }, 60s);
  // Takes the third scripted reply. The status code and the service's message go back to the
  // caller, with only the key replaced.
  EXPECT_EQ(a.run(R"({"cmd":"ai.test"})"),
            R"({"error":"failed","message":"HTTP 401 Authorization Bearer *** refused","ok":false})");
  EXPECT_NE(logs.count("AI service failed error=HTTP 401 Incorrect API key provided: ***"), 0u);
  // Whatever else wrote it, the report's log leaves it out.
  log_tail::push("info", "echo " + key);
  const std::string report = a.run(R"({"cmd":"problem.report","note":"the AI"})");
  // Shows first that the report does hold the log. Without this, the missing key checked next
  // would prove nothing, as an empty report would pass too. The line pushed just above went
  // straight into the tail, so masking at the time of logging would not be enough.
  EXPECT_NE(report.find("Incorrect API key provided: ***"), std::string::npos) << report;
  EXPECT_EQ(report.find(key), std::string::npos) << report;
  EXPECT_EQ(logs.text().find(key), std::string::npos) << logs.text();
}

// The body is copied by its iterators and its length is taken from its size, because a PNG holds
// zero bytes at which a C string would end.
std::string file_reply(std::string_view type, const Bytes& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body.begin(), body.end());
}

// Four answers name a picture and three of them are fetched. A picture goes out only where a
// private chat is ready. Otherwise its address comes as text, or is dropped when it is plain http.
TEST(AiAsking, PictureAddressesInTheAnswerAreFetchedSealedAndSent) {
  LogCapture logs;
  AskingServer a;
  ASSERT_TRUE(a.ready());
  // Four by three pixels at four bytes each, so 48 bytes.
  image::Picture red{4, 3, Bytes(4 * 3 * 4, 0xff)};
  auto png = image::encode(red, image::Encoding::Png, 90);
  ASSERT_TRUE(png);
  const std::string page = "<html>not a picture</html>";
  // A stub of its own, apart from the AI service, so that the picture fetches can be counted
  // separately.
  ScriptedHttp pictures{a.dir.path()};
  // Three replies for four cases, in the order of the table: the picture twice, then the page. The
  // first picture is fetched even though it can't be sent yet.
  const auto pic_port = pictures.serve(
      {{file_reply("image/png", *png)}, {file_reply("image/png", *png)}, {file_reply("text/html", Bytes(page.begin(), page.end()))}},
      true);
  ASSERT_NE(pic_port, 0);
  // The port is known only once the stub is serving, so the addresses and the table built on them
  // have to come after it.
  const std::string at = "https://pic.test:" + std::to_string(pic_port);
  struct Case {
    std::string what;
    std::string address;
    bool ask_privately;
    // Where the picture itself can't go out, its address comes in its place. The first case sends
    // it as a message of its own, while the page's address stays in the same message behind a line
    // break.
    std::vector<std::string> texts;  // the private texts it brings
    bool picture;
  } cases[] = {
      {"before a private chat is ready", at + "/cat.png", false, {"Here you go", at + "/cat.png"}, false},
      {"in a private chat", at + "/cat.png", true, {"Here you go"}, true},
      {"a page", at + "/page", false, {"Here you go\n" + at + "/page"}, false},
      {"plain http", "http://pic.test/cat.png", false, {"Here you go"}, false},
  };
  std::vector<ScriptedHttp::Reply> replies;
  // The angle brackets around the address are part of what the service writes and must be gone
  // from the texts that arrive.
  for (const auto& c : cases) replies.push_back({service_answer("Here you go\nIMAGE: <" + c.address + ">")});
  ASSERT_TRUE(a.serve(replies, "", "sk-test", true));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    const auto ai_session = [&] {
      for (const auto& [id, u] : ann->s->users())
        if (std::ranges::equal(u.identity_key, ai)) return id;
      return 0u;
    }();
    // Grows by what each case brings: 2, 3, 4, then 5. Waiting for the exact total keeps a late
    // message of one case from being taken for the next one's.
    std::size_t texts = 0;
    for (const auto& c : cases) {
      if (c.ask_privately) {
        CO_ASSERT_TRUE(ann->s->private_chat(ai_session, "a picture please", std::nullopt));
      } else {
        CO_ASSERT_TRUE(ann->s->chat_text("@K-AI a picture please"));
      }
      co_await pump(ann);
      texts += c.texts.size();
      CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == texts; }, 10000ms));
      const auto got = ann->privates_from(ai);
      // Compares only the newest messages, those of this case. Stepping back from the end stays
      // inside the list because the wait above has already seen the full total.
      EXPECT_EQ(std::vector<std::string>(got.end() - c.texts.size(), got.end()), c.texts) << c.what;
    }
    // The one picture sent went as an announcement and a blob that opens.
    CO_ASSERT_TRUE(co_await until([&] { return ann->blobs.size() == 1; }, 10000ms));
    // Points into ann->events, so nothing is awaited from here to its last use: new events
    // arriving meanwhile could move what it points to.
    const e2e::Event::Image* shown = nullptr;
    for (const auto& e : ann->events)
      if (auto* i = e.get<e2e::Event::Image>()) shown = i;
    CO_ASSERT_TRUE(shown);
    EXPECT_TRUE(std::ranges::equal(shown->from.bytes(), ai));
    // The announcement brings the size, the key and an id, and the bytes travel separately. The id
    // ties the two together, and opening the blob with the announced key shows that they belong to
    // each other.
    EXPECT_TRUE(std::ranges::equal(ann->blobs[0].header.blob_id, shown->blob_id));
    auto opened = image::open(shown->size, shown->key, ann->blobs[0].blob);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    EXPECT_EQ(logs.count("AI image not sent error=private chat not ready; send a message first"), 1u);
    EXPECT_EQ(logs.count("AI image not fetched"), 1u);
    // Three fetches: the plain http address was never asked for.
    EXPECT_EQ(pictures.requests().size(), 3u);
  }, 60s);
}

TEST(AiAsking, AnswersTheServiceHoldsBackLeaveChatAndNewcomersGoing) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  // The service holds every answer until all seventeen questions are open:
  // sixteen at once, then one from someone who joined meanwhile.
  std::vector<ScriptedHttp::Reply> replies;
  std::vector<std::string> answers;
  for (int i = 0; i < 17; ++i) {
    // Each answer has its own text, so that one lost or sent twice shows up in the comparison at
    // the end.
    answers.push_back("answer " + std::to_string(i));
    replies.push_back({service_answer(answers.back()), "close", 60000});
  }
  // Well above Ann's sixteen questions, so the daily limit plays no part here.
  ASSERT_TRUE(a.serve(replies, R"(,"per_user_daily":50)"));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    for (int i = 0; i < 16; ++i) CO_ASSERT_TRUE(ann->s->chat_text("@K-AI question " + std::to_string(i)));
    co_await pump(ann);
    // Counts the requests while they are still unanswered. Sixteen at this point means all sixteen
    // are open together, so none waits for another to finish.
    CO_ASSERT_TRUE(co_await until([&] { return a.stub.requests_so_far().size() == 16; }, 10000ms));
    // Bo joins the group and asks while all sixteen are still open.
    auto bo = co_await join_the_ai(a, "Bo");
    leaving.peers.push_back(bo);
    CO_ASSERT_TRUE(bo);
    CO_ASSERT_TRUE(bo->s->chat_text("@K-AI am I late?"));
    co_await pump(bo);
    CO_ASSERT_TRUE(co_await until([&] { return a.stub.requests_so_far().size() == 17; }, 10000ms));
    // Nothing may have arrived before the release, or the test would not show that Bo could join
    // and ask while Ann's answers were held back.
    EXPECT_TRUE(ann->privates_from(ai).empty());
    a.stub.release();
    CO_ASSERT_TRUE(co_await until([&] {
      return ann->privates_from(ai).size() == 16 && bo->privates_from(ai).size() == 1;
    }, 20000ms));
    auto got = ann->privates_from(ai);
    got.push_back(bo->privates_from(ai)[0]);
    // Which question gets which answer depends on the order the connections reach the stub, so
    // both lists are sorted and compared as a whole. Sorting as text puts "answer 10" before
    // "answer 2", but does so on both sides.
    std::ranges::sort(got);
    std::ranges::sort(answers);
    EXPECT_EQ(got, answers);
    EXPECT_EQ(a.stub.requests().size(), 17u);
    EXPECT_EQ(ann->privates_from(ai).size(), 16u);
  }, 60s);
}

TEST(AiAsking, AnExchangeIsRememberedFor1800sAndNoLonger) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(a.serve({{service_answer("answer one")}, {service_answer("answer two")}, {service_answer("answer three")}}));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    // Each question waits for its answer; the clock moves on between them.
    const std::pair<std::string, std::chrono::seconds> asks[] = {{"first?", 0s}, {"second?", 1800s}, {"third?", 1s}};
    // The clock moves before each question and not while one is open. The first exchange is thus
    // 1800 s old at the second question and 1801 s old at the third, when the second exchange is 1
    // s old.
    for (std::size_t i = 0; i < std::size(asks); ++i) {
      a.clock->advance(asks[i].second);
      CO_ASSERT_TRUE(ann->s->chat_text("@K-AI " + asks[i].first));
      co_await pump(ann);
      CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == i + 1; }, 10000ms));
    }
    const auto requests = a.stub.requests();
    CO_ASSERT_TRUE(requests.size() == 3u);
    // 1800 s old: still in; 1801 s old: out, the younger one in.
    EXPECT_NE(requests[1].find(R"("content":"answer one")"), std::string::npos) << requests[1];
    EXPECT_EQ(requests[2].find(R"("content":"answer one")"), std::string::npos) << requests[2];
    EXPECT_NE(requests[2].find(R"("content":"answer two")"), std::string::npos) << requests[2];
  }, 60s);
}

// Something said before the kick must reach the service before it and be gone after it. The manual
// clock decides when the AI comes back, so Ann can clear the group in between.
TEST(AiAsking, AfterAKickTheAiComesBackWithNothingOfTheEarlierChat) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(a.serve({{service_answer("noted")}, {service_answer("hello again")}}));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    // A line without a mention gets no answer, but it goes along in the prompt of the next
    // question, which is how the code word reaches the service.
    CO_ASSERT_TRUE(ann->s->chat_text("the code is blue door"));
    CO_ASSERT_TRUE(ann->s->chat_text("@K-AI remember that"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 1; }, 10000ms));
    const auto kicked = session_of(*ann, ai);
    CO_ASSERT_TRUE(a.run(R"({"cmd":"user.kick","session":)" + std::to_string(kicked) + "}") == R"({"data":{},"ok":true})");
    CO_ASSERT_TRUE(co_await until([&] { return session_of(*ann, ai) == 0; }, 10000ms));
    // The clock stands still until the test moves it, so the return is due at exactly this
    // instant. Waiting until the timer is armed matters: moving the clock earlier could have the
    // timer set from a later time and fire too late.
    const auto again = a.clock->now() + 10s;
    CO_ASSERT_TRUE(co_await until([&] { return a.clock->armed_for(again); }, 10000ms));
    // Ann takes the kicked session's leaf out of the group first: the AI's
    // new session has the same key, so a group still holding the old leaf
    // would look as if it held the new one.
    const auto holds_ai = [&] {
      // A group that is missing or not yet active counts as not holding the AI, and the tests in
      // this order keep a null from being followed.
      const auto& g = ann->s->channel_group();
      return g && g->active() &&
             std::ranges::any_of(g->active()->secured.members,
                                 [&](const auto& m) { return std::ranges::equal(m.second.bytes(), ai); });
    };
    std::uint64_t ms = 100000;
    // Within the AI's 10 s away.
    CO_ASSERT_TRUE(co_await step_until(a, ann, ms, 150, [&] { return !holds_ai(); }));
    // The steps above may already have moved the clock, so only the rest is added. Had they used 3
    // s, this moves the last 7 and lands on the armed instant.
    a.clock->advance(again - a.clock->now());
    // Bo meets the AI's new session in Games and asks it.
    auto bo = co_await join_the_ai(a, "Bo");
    leaving.peers.push_back(bo);
    CO_ASSERT_TRUE(bo);
    EXPECT_NE(session_of(*bo, ai), kicked);
    CO_ASSERT_TRUE(bo->s->chat_text("@K-AI what was the code?"));
    co_await pump(bo);
    CO_ASSERT_TRUE(co_await until([&] { return bo->privates_from(ai).size() == 1; }, 10000ms));
    const auto requests = a.stub.requests();
    CO_ASSERT_TRUE(requests.size() == 2u);
    // Proves that the code word did reach the service once. Without it, its absence from the
    // second request would say nothing about forgetting.
    EXPECT_NE(requests[0].find("blue door"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[1].find("blue door"), std::string::npos) << requests[1];
    EXPECT_EQ(requests[1].find("noted"), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find("what was the code?"), std::string::npos) << requests[1];
  }, 60s);
}

// The body the service received, readable, with what changes between builds
// and runs put as names.
std::string received_body(const std::string& request, const std::vector<std::pair<std::string, std::string>>& names) {
  // The body starts behind the blank line that ends the headers, four characters on. With no such
  // line an empty text is parsed, which fails, and the whole request comes back as the result to
  // be seen in the comparison.
  const auto at = request.find("\r\n\r\n");
  auto body = json::parse(at == std::string::npos ? "" : std::string_view(request).substr(at + 4));
  if (!body) return "unreadable: " + request;
  std::string out = json::pretty(*body) + "\n";
  for (const auto& [text, name] : names) {
    // An empty text is found at every position, so replacing it would put in names without end.
    if (text.empty()) continue;
    // The search goes on behind the name just put in, so a name that contains the text it replaces
    // is not replaced again.
    for (auto p = out.find(text); p != std::string::npos; p = out.find(text, p + name.size()))
      out.replace(p, text.size(), name);
  }
  return out;
}

TEST(AiAsking, AMentionBringsTheServiceTheWholeGoldenPrompt) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(a.serve({{service_answer("Hi Ann")}}));
  const Bytes ai = a.ai_key();
  std::string request;
  run_loop([&]() -> asio::awaitable<void> {
    // The AI logs in before Ann, so that the people come in one order: one
    // who stays in the Lobby watches for it.
    auto watcher = co_await arrive(a.srv->at, a.srv->fingerprint, "Wes", identity::Identity::generate());
    Leaving leaving{{watcher}};
    CO_ASSERT_TRUE(watcher);
    CO_ASSERT_TRUE(co_await until([&] { return session_of(*watcher, ai) != 0; }, 10000ms));
    auto ann = co_await join_the_ai(a);
    leaving.peers.push_back(ann);
    CO_ASSERT_TRUE(ann);
    CO_ASSERT_TRUE(ann->s->chat_text("good evening all"));
    CO_ASSERT_TRUE(ann->s->chat_text("@K-AI which game is on tonight?"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 1; }, 10000ms));
    const auto requests = a.stub.requests();
    CO_ASSERT_TRUE(requests.size() == 1u);
    request = requests[0];
  }, 30s);
  // Written as JSON and stripped of its two quotes, the version has the same escapes as it has
  // inside the request's strings.
  std::string version_line = json::compact(json::Value{std::string(server::kVersion)});
  version_line = version_line.substr(1, version_line.size() - 2);
  std::string text = received_body(request, {{version_line, "{version}"}});
  // The release notes change with every release.
  const std::string notes_from = "(use only this when asked what is new):\\n", notes_to = "\\n- For older versions";
  // The marks hold a backslash and an n, not a line break, since the notes sit in a JSON string.
  // If either mark is missing the text stays as it is, and the comparison with the golden file
  // shows the difference.
  if (auto from = text.find(notes_from), to = text.find(notes_to); from != std::string::npos && to != std::string::npos)
    text.replace(from + notes_from.size(), to - from - notes_from.size(), "{notes}");
  test::expect_golden(std::filesystem::path(KORVAN_TEST_DATA) / "golden" / "ai_asked.mention.json", text);
}

}  // namespace
}  // namespace korvan::test
