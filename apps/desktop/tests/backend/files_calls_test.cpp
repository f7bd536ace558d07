// Remembered servers, chat history, the identity file and the first call.
#include <cstdlib>

#include "fixture.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/client/address_file.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/testing/locked_audio.hpp"

namespace korvan::backend::test {
namespace {

// Works on the files in the client folder through page calls, then reads them back with the
// client's own loaders or a second backend, so that a value held just in b_'s memory does not pass
// for a stored one.
class FilesCallsTest : public BackendFixture {
 protected:
  // A connection whose session could not start: enough for "connected".
  void fake_connection() {
    // The thread starter fails, so no session thread runs, yet connect leaves a connection behind.
    // The session's end lands in events_ and is not passed on to the backend by the test, so the
    // connection stays.
    b_->session_start = [](client::SessionConfig c, client::Settings s, client::EventSink sink) {
      return client::SessionHandle::spawn_with(std::move(c), std::move(s), std::move(sink), {},
                                               [](std::function<void()>) {
                                                 return std::make_error_code(std::errc::resource_unavailable_try_again);
                                               });
    };
    // ASSERT needs a function returning void, and it leaves just this helper: the calling test
    // goes on after a failure here.
    ASSERT_TRUE(call(req::Connect{"127.0.0.1:40060", "Ann", "", false, false}));
  }
  // Asks a second backend on the same folder, so the value comes from the stored identity and b_
  // gets no Init call.
  std::string fingerprint() {
    const auto v = identity_view_of(b_->data_dir);
    return v.find("fingerprint")->as_string();
  }
  static json::Value identity_view_of(const fs::path& folder) {
    // This backend has a client folder and nothing else: no server folder, no page and no event
    // sink. The answer to Init is all that is used.
    app::Backend other(folder, {}, {}, {});
    auto a = execute(other, req::Init{});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The null below covers the failed case.
    EXPECT_TRUE(a);
    return a ? *a->find("identity") : json::Value(nullptr);
  }
};

TEST_F(FilesCallsTest, ForgetTakesTheServerAndItsPin) {
  // The first two get a recent entry and a pin, the second also a saved password, and the third a
  // pin alone. That separates what Forget does to the list from what it does to the pins.
  const std::string kept = "127.0.0.1:40070", gone = "127.0.0.1:40071", never = "127.0.0.1:40072";
  b_->settings.remember_recent(kept, "Kept");
  b_->settings.remember_recent(gone, "Gone");
  ASSERT_TRUE(client::saved_password_set(b_->settings, b_->data_dir, gone, std::string("secret-pw")));
  auto pins = client::AddressFile::known_servers(b_->data_dir);
  for (const auto& a : {kept, gone, never}) ASSERT_TRUE(pins.set(a, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));

  // Without a recent entry: the pin goes, the list stays as it was.
  const auto unchanged = call(req::Forget{" " + never + " "});
  ASSERT_TRUE(unchanged);
  // Forget answers with the recent list. The address was sent with blanks around it, and its pin
  // must still be gone below, so it is trimmed before the lookup.
  EXPECT_EQ(unchanged->as_array().size(), 2u);
  const auto forgotten = call(req::Forget{gone});
  ASSERT_TRUE(forgotten);
  ASSERT_EQ(forgotten->as_array().size(), 1u);
  EXPECT_EQ(forgotten->as_array()[0].find("address")->as_string(), kept);

  // Loaded afresh, because pins was read before the two calls and does not show what they changed
  // on disk.
  const auto after = client::AddressFile::known_servers(b_->data_dir);
  EXPECT_TRUE(after.find(kept));
  EXPECT_FALSE(after.find(gone));
  EXPECT_FALSE(after.find(never));
  // The saved password goes along with the server, so adding the same address again does not bring
  // it back.
  EXPECT_FALSE(client::saved_password_load(b_->data_dir, gone));
  EXPECT_EQ(client::Settings::load(b_->data_dir).recent.size(), 1u);
}

TEST_F(FilesCallsTest, SetPasswordMarksTheRecentEntry) {
  const std::string address = "127.0.0.1:40075";
  b_->settings.remember_recent(address, "Party");
  // The order counts: the empty password removes what the first row saved, and would show nothing
  // if it ran first.
  const std::pair<std::string, bool> cases[] = {{"hunter22", true}, {"", false}};
  for (const auto& [password, has] : cases) {
    const auto a = call(req::SetPassword{" " + address, password});
    ASSERT_TRUE(a);
    // The mark has to agree in three places: the list sent to the page, the stored password and
    // the settings file. The leading blank in the request must not create a second entry.
    EXPECT_EQ(a->as_array()[0].find("has_password")->as_bool(), has);
    EXPECT_EQ(client::saved_password_load(b_->data_dir, address).has_value(), has);
    EXPECT_EQ(client::Settings::load(b_->data_dir).recent[0].has_password, has);
  }
}

TEST_F(FilesCallsTest, ChatHistoryKeptOrCleared) {
  const std::string a = "SERVERKEYAAAAAAAAAAAA", b = "SERVERKEYBBBBBBBBBBBB";
  ASSERT_TRUE(call(req::HistorySave{a, "[1]"}));
  ASSERT_TRUE(call(req::HistorySave{b, "[2]"}));
  const auto loaded = call(req::HistoryLoad{a});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->as_string(), "[1]");
  // A server without history is a success with null, so the page can tell it from a refused key
  // such as "x" below.
  const auto none = call(req::HistoryLoad{"SERVERKEYCCCCCCCCCCCC"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  const auto bad = call(req::HistorySave{"x", "[3]"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid server key");

  // Keeping comes first, since switching it off deletes the histories that the first row expects
  // to find.
  const std::pair<bool, bool> cases[] = {{true, true}, {false, false}};  // keep, still there
  for (const auto& [keep, there] : cases) {
    ASSERT_TRUE(call(req::SetChatHistory{keep}));
    // The setting is stored the other way round: keep = true gives forget_chat = false.
    EXPECT_EQ(b_->settings.forget_chat, !keep);
    EXPECT_EQ(client::Settings::load(b_->data_dir).forget_chat, !keep);
    // Switching off clears the history of both servers, not just of one in use.
    for (const auto& key : {a, b}) EXPECT_EQ(client::history_load(b_->data_dir, key).has_value(), there) << keep;
  }
}

TEST_F(FilesCallsTest, TwoExportsGetTwoFiles) {
  const auto first = call(req::IdentityExport{"correct horse"});
  const auto second = call(req::IdentityExport{"correct horse"});
  ASSERT_TRUE(first && second);
  // File names carry the first ten characters of the fingerprint, so exports of different
  // identities can be told apart.
  const std::string short_fp = fingerprint().substr(0, 10);
  const fs::path p1 = first->find("path")->as_string(), p2 = second->find("path")->as_string();
  EXPECT_EQ(p1, b_->documents / ("Korvan identity " + short_fp + ".korvanid"));
  // The name is already taken by the first export, so the second gets " (2)" and the earlier file
  // is not overwritten.
  EXPECT_EQ(p2, b_->documents / ("Korvan identity " + short_fp + " (2).korvanid"));
  for (const auto& p : {p1, p2}) {
    EXPECT_EQ(fs::file_size(p), 86u);
    // The file holds the identity, so its mode lets nobody but the owner read or write it.
    EXPECT_EQ(korvan::test::mode_of(p), 0600u);
  }
  EXPECT_EQ(b_->last_export, p2);

  const auto weak = call(req::IdentityExport{"short"});
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().text(), "password too short");
  // A refused export leaves last_export at the second file, as no new file was made.
  EXPECT_EQ(b_->last_export, p2);
}

TEST_F(FilesCallsTest, ImportTakesTheExportedIdentity) {
  const std::string mine = fingerprint();
  const auto exported = call(req::IdentityExport{"correct horse"});
  ASSERT_TRUE(exported);
  const std::string file = korvan::test::read(exported->find("path")->as_string());
  // The request carries the file's bytes as base64 text, so the binary export is encoded before it
  // is sent.
  const std::string data = to_base64(ByteSpan(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));

  // Another PC with an identity of its own.
  app::Backend other(dir_.path() / "other", {}, {}, {});
  // Init gives the empty folder an identity of its own, so the import at the end has something to
  // replace.
  const std::string theirs = identity_view_of(other.data_dir).find("fingerprint")->as_string();
  ASSERT_NE(theirs, mine);
  // The rows fail at different points: text that is not base64, a real file with the wrong
  // password, and valid base64 whose five bytes are no identity file. A wrong password and a
  // changed file share one message.
  const std::tuple<std::string, std::string, std::string> refused[] = {
      {"not base64!", "correct horse", "file"},
      {data, "wrong horse", "wrong password or file changed"},
      {to_base64(ByteSpan(reinterpret_cast<const std::uint8_t*>("hello"), 5)), "correct horse",
       "not a Korvan identity file"},
  };
  for (const auto& [d, password, error] : refused) {
    const auto a = execute(other, req::IdentityImport{d, password});
    ASSERT_FALSE(a) << error;
    EXPECT_EQ(a.error().text(), error);
  }
  const auto imported = execute(other, req::IdentityImport{data, "correct horse"});
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->find("fingerprint")->as_string(), mine);
  EXPECT_EQ(imported->find("short")->as_string(), mine.substr(0, 10));
  // Read by yet another backend, which shows that the import was written to the folder.
  EXPECT_EQ(identity_view_of(other.data_dir).find("fingerprint")->as_string(), mine);
}

TEST_F(FilesCallsTest, ImportWhileConnectedLooksAtNothing) {
  fake_connection();
  // The same text gives "file" when nothing is connected. Getting "connected" here shows that the
  // connection is checked before the data is decoded.
  const auto a = call(req::IdentityImport{"not base64!", "x"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "connected");
}

TEST_F(FilesCallsTest, InitWithoutADisplay) {
  const char* display = std::getenv("DISPLAY");
  // Copied, because the pointer from getenv may no longer be valid once the environment changes.
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  b_->audio = std::make_shared<platform::test::LockedAudio>();
  const auto a = call(req::Init{});
  // Put back before the first ASSERT, which could otherwise leave the test early and the process
  // without its display.
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->find("version")->as_string(), "1.6.0");
  EXPECT_FALSE(a->find("ptt_supported")->as_bool());
  EXPECT_FALSE(a->find("connected")->as_bool());
  EXPECT_FALSE(a->find("resume")->as_bool());
  EXPECT_TRUE(a->find("open_link")->is_null());
  EXPECT_FALSE(a->find("host")->find("running")->as_bool());
  EXPECT_EQ(a->find("identity")->find("fingerprint")->as_string().size(), 32u);
  // Compared as text, so the order of the keys counts as well as the names.
  EXPECT_EQ(json::compact(*a->find("devices")),
            R"({"default_input":"Microphone","default_output":"Speakers","inputs":["Microphone"],"outputs":["Speakers"]})");
  EXPECT_TRUE(a->find("settings")->is_object());
}

}  // namespace
}  // namespace korvan::backend::test
