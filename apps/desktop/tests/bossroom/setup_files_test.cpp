// Setups to files and back: which names an export takes, what an answer
// counts as, which command an import sends, and a dry run against a real
// server that leaves it as it was.
#include <gtest/gtest.h>

#include "korvan/base/encoding.hpp"
#include "korvan/base/files.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/server/setup/document.hpp"
#include "korvan/server/setup/files.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/loopback_server.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "room_fixture.hpp"

using namespace korvan;
using namespace korvan::bossroom;
using server::records::ChannelRow;
using server::records::RoleRow;
using SetupDoc = server::records::Setup;

namespace {

// The Lobby has no id and Raid has id 4, so both a new and a known channel pass through every
// export and import below. Members and medals stay unset, which the import test relies on when it
// expects both to be absent from the command.
SetupDoc small_setup() {
  SetupDoc s;
  s.channels = std::vector<ChannelRow>{{std::nullopt, "Lobby", "", "", {}, 0}, {4, "Raid", "pw", "Member", {"DJ"}, 0}};
  s.roles = std::vector<RoleRow>{
      {"custom", std::nullopt, "DJ", "#ff8800", proto::Rights{}.with(proto::Right::speak).with(proto::Right::whisper), 0}};
  return s;
}

std::string base64_of(const Bytes& b) { return to_base64(b); }

// Stands in for the server with the this_pc seam: each command is kept in sent_ and answered with
// answer_. The seam captures the fixture and reads answer_ when it is called, so a test can change
// the answer between two calls without building Servers again.
class SetupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Servers::Seams seams;
    seams.call_log = dir_.path() / "calls.log";
    seams.this_pc = [this](const json::Value& c) -> Result {
      sent_.push_back(c);
      return answer_;
    };
    servers_ = std::make_shared<Servers>(dir_.path() / "client", std::move(seams));
    // An answer is an envelope with "ok" and "data". With the small setup as data an export
    // succeeds, so only tests about failures or imports need to replace it.
    json::Value ok = json::Value::object();
    ok.set("ok", true);
    ok.set("data", exchange::setup_to_value(small_setup()));
    answer_ = ok;
  }
  Result export_as(std::string format) {
    // With no server named, the command goes to the this_pc seam. The last argument is told which
    // path to show, and shown_ keeps those paths in order.
    return export_setup(*servers_, req::SetupExport{std::move(format), std::nullopt}, folder(),
                        [this](const std::filesystem::path& p) { shown_.push_back(p); });
  }
  std::filesystem::path folder() const { return dir_.path() / "exports"; }

  // Declared first and so destroyed last, after servers_, which was given paths inside it.
  test::TempDir dir_;
  std::shared_ptr<Servers> servers_;
  std::vector<json::Value> sent_;
  json::Value answer_;
  std::vector<std::filesystem::path> shown_;
};

// The format is matched by exact case, so "XLSX" and "Json" are refused just like "pdf" and the
// empty text. The refusal comes before any command is sent or any folder is made.
TEST_F(SetupFiles, AFormatOtherThanTheThreeSendsNothing) {
  test::RecordedRoom rec;
  Room room{rec.sender(), dir_.path() / "client", "en", servers_};
  std::uint64_t id = 0;
  for (std::string f : {"XLSX", "pdf", "", "Json"}) {
    // The recorder keeps replies from earlier rounds and finds them by id. With a repeated id,
    // wait_reply would return the previous round's reply at once.
    ++id;
    handle_page_message(room, kBossRoomWindow,
                        R"({"id":)" + std::to_string(id) + R"(,"cmd":"setup_export","format":")" + f + "\"}");
    auto reply = rec.wait_reply(json::Value(id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::compact(*reply->find("error")), R"("format")") << f;
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(SetupFiles, ExportsTakeTheFirstFreeName) {
  // The export folder is made with the first export.
  auto xlsx = export_as("xlsx");
  ASSERT_TRUE(xlsx) << xlsx.error().text();
  EXPECT_EQ(xlsx->find("path")->as_string(), (folder() / "Korvan setup.xlsx").string());
  ASSERT_EQ(sent_.size(), 1u);
  // The compact text is compared as a whole, so an extra field, such as a server or a format,
  // would fail here.
  EXPECT_EQ(json::compact(sent_[0]), R"({"cmd":"setup.export"})");

  ASSERT_TRUE(files::write_atomic(folder() / "Korvan setup.json", "old"));
  ASSERT_TRUE(files::write_atomic(folder() / "Korvan setup (2).json", "old"));
  // The plain name and (2) both exist by now, so the export has to settle on (3) and must not
  // overwrite either of them.
  auto json3 = export_as("json");
  ASSERT_TRUE(json3) << json3.error().text();
  const auto third = folder() / "Korvan setup (3).json";
  EXPECT_EQ(json3->find("path")->as_string(), third.string());
  // The expected bytes come from the same writer with the numbered stem, so this checks that the
  // file was stored unchanged and does not pin the JSON layout.
  auto want = exchange::write_file(small_setup(), exchange::FileKind::Json, "Korvan setup (3)");
  EXPECT_EQ(*files::read_file(third), std::string(want[0].second.begin(), want[0].second.end()));
  EXPECT_EQ(*files::read_file(folder() / "Korvan setup.json"), "old");

  // CSV goes into a new folder; the files inside keep the plain stem.
  std::filesystem::create_directories(folder() / "Korvan setup");
  // An existing folder counts as taken even when it is empty, so the export goes to "Korvan setup
  // (2)" and puts nothing into the one that was there.
  auto csv = export_as("csv");
  ASSERT_TRUE(csv) << csv.error().text();
  const auto csv_dir = folder() / "Korvan setup (2)";
  EXPECT_EQ(csv->find("path")->as_string(), (csv_dir / "Korvan setup-channels.csv").string());
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(csv_dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Korvan setup-channels.csv", "Korvan setup-roles.csv"}));
  EXPECT_TRUE(std::filesystem::is_empty(folder() / "Korvan setup"));

  // One path is shown for each export. For CSV it is the channels file, neither the folder nor
  // both files.
  EXPECT_EQ(shown_, (std::vector<std::filesystem::path>{folder() / "Korvan setup.xlsx", third,
                                                         csv_dir / "Korvan setup-channels.csv"}));
}

TEST_F(SetupFiles, ExportFolderFollowsTheDataFolder) {
  ::setenv("KORVAN_DATA_DIR", (dir_.path() / "data").c_str(), 1);
  EXPECT_EQ(export_folder(), dir_.path() / "data" / "exports");
  auto r = export_setup(*servers_, req::SetupExport{"json", std::nullopt}, export_folder());
  ::unsetenv("KORVAN_DATA_DIR");
  // Checked only after the variable is cleared: a failed ASSERT leaves the test at once, and the
  // setting would then reach later tests in this process.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "exports" / "Korvan setup.json"));
}

// Only a boolean true in "ok" is success; the text "yes" is not. A failure uses "message" when
// that is text and "refused" otherwise, and a success without "data" gives null.
TEST_F(SetupFiles, WhatAnAnswerCountsAs) {
  struct Case {
    std::string answer;
    std::string result;  // "error: ..." for a failure
  };
  const std::vector<Case> cases = {
      {R"({"ok":false,"error":"not_found","message":"unknown server"})", "error: unknown server"},
      {R"({"ok":false})", "error: refused"},
      {R"({"ok":"yes","data":{}})", "error: refused"},
      {R"({"ok":false,"message":5})", "error: refused"},
      {R"([true])", "error: refused"},
      {R"({"ok":true})", "null"},
      {R"({"ok":true,"data":{"changes":[]}})", R"({"changes":[]})"},
  };
  for (const auto& c : cases) {
    auto r = admin_payload(*json::parse(c.answer));
    EXPECT_EQ(r ? json::compact(*r) : "error: " + r.error().text(), c.result) << c.answer;
  }
  // An export passes the failure on, and a payload that is no setup gets the reader's text.
  answer_ = *json::parse(R"({"ok":false,"error":"not_found","message":"unknown server"})");
  EXPECT_EQ(export_as("json").error().text(), "unknown server");
  answer_ = *json::parse(R"({"ok":true,"data":5})");
  // The expected text is taken from the reader itself, so its wording can change without touching
  // this test.
  EXPECT_EQ(export_as("json").error().text(), exchange::setup_from_value(json::Value(std::uint64_t{5})).error().text());
  // Here the call itself fails, unlike the cases above, where an answer came back with a refusal
  // in it. That error also has to reach the caller unchanged.
  servers_ = std::make_shared<Servers>(dir_.path() / "client",
                                       Servers::Seams{nullptr, nullptr,
                                                      [](const json::Value&) -> Result { return unexpected(desktop::Error::offline()); },
                                                      dir_.path() / "calls.log"});
  EXPECT_EQ(export_as("json").error().text(), "offline");
  // None of the three failed exports made the folder, so it is made only once there is a setup to
  // write.
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(SetupFiles, ImportSendsWhatTheFileHad) {
  auto file = exchange::write_file(small_setup(), exchange::FileKind::Json, "x");
  const auto data = base64_of(file[0].second);
  answer_ = *json::parse(R"({"ok":true,"data":{"changes":["add channel Lobby"]}})");

  struct Case {
    std::string name, data;
    std::string result;
  };
  // The ending picks the format in any case, so "Setup.JSON" is read as JSON, while a name that is
  // nothing but ".json" has no format. Undecodable base64 gives "file", and content that decodes
  // but cannot be read gives the reader's own text.
  const std::vector<Case> cases = {
      {"Setup.JSON", data, R"({"changes":["add channel Lobby"]})"},
      {"setup.txt", data, "error: format"},
      {".json", data, "error: format"},
      {"setup.json", "not base64!", "error: file"},
      {"setup.json", base64_of(Bytes{'{'}), "error: " + exchange::read_file(Bytes{'{'}, exchange::FileKind::Json, "setup.json").error().text()},
  };
  for (const auto& c : cases) {
    auto r = import_setup(*servers_, req::SetupImport{c.data, c.name, true, std::nullopt});
    EXPECT_EQ(r ? json::compact(*r) : "error: " + r.error().text(), c.result) << c.name;
  }
  // Five imports ran but one command went out: the four bad files were turned down before anything
  // was sent.
  ASSERT_EQ(sent_.size(), 1u);
  const auto& cmd = sent_[0];
  EXPECT_EQ(cmd.find("cmd")->as_string(), "setup.import");
  EXPECT_EQ(*cmd.find("dry_run"), json::Value(true));
  const auto& setup = *cmd.find("setup");
  // Parts the file did not have are left out of the command and not sent as empty lists.
  EXPECT_FALSE(setup.find("members") || setup.find("medals"));
  const auto& role = setup.find("roles")->as_array().at(0);
  EXPECT_EQ(json::compact(*role.find("rights")), R"(["speak","whisper"])");
  EXPECT_TRUE(role.find("id")->is_null());
  // Rows read from JSON have no line to point to, so the field is missing here; the CSV import
  // below has it.
  EXPECT_FALSE(role.find("row"));
  const auto& channels = setup.find("channels")->as_array();
  EXPECT_TRUE(channels.at(0).find("id")->is_null());
  EXPECT_EQ(*channels.at(1).find("id"), json::Value(std::uint64_t{4}));

  // A CSV file's rows carry their line numbers.
  auto csv = exchange::write_file(small_setup(), exchange::FileKind::Csv, "x");
  // The second file of a CSV export holds the roles. Its name is passed along with the data, as a
  // page would do it.
  ASSERT_TRUE(import_setup(*servers_, req::SetupImport{base64_of(csv[1].second), csv[1].first, false, std::nullopt}));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(*sent_[1].find("dry_run"), json::Value(false));
  // The first role is reported as row 2, not as 0 or 1.
  EXPECT_EQ(*sent_[1].find("setup")->find("roles")->as_array().at(0).find("row"), json::Value(std::uint64_t{2}));
}

// Exports from a running loopback server before and after a dry run, then sends the same import
// for real. The last step shows that the dry run left things alone because of its flag and not
// because the import had no effect.
TEST(SetupFilesLive, ADryRunChangesNothing) {
  test::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  const auto folder = dir.path() / "client";
  auto me = client::identity_load_or_create(folder);
  ASSERT_TRUE(me);
  test::LoopbackServer server;
  ASSERT_TRUE(server.handle);
  Bytes key(me->public_key().begin(), me->public_key().end());
  // The key belongs to the identity in the folder that Servers opens below, so the server already
  // knows this client as a member when the first call arrives.
  server.handle->server->with_store([&](store::Store& st) { ASSERT_TRUE(store::upsert_member(st, key, "Anna", 3)); });
  Servers servers(folder, {nullptr, nullptr, nullptr, dir.path() / "calls.log"});
  ASSERT_TRUE(servers.add_saved_server(server.address(), identity::fingerprint(server.id.public_key()), "Loopback"));

  json::Value export_cmd = json::Value::object();
  export_cmd.set("cmd", "setup.export");
  auto before = servers.call_server(server.address(), export_cmd);
  ASSERT_TRUE(before) << before.error().text();

  SetupDoc s;
  s.channels = std::vector<ChannelRow>{{std::nullopt, "Raid night", "", "", {}, 0}};
  auto file = exchange::write_file(s, exchange::FileKind::Json, "raid");
  req::SetupImport dry{base64_of(file[0].second), "raid.json", true, server.address()};
  auto planned = import_setup(servers, dry);
  ASSERT_TRUE(planned) << planned.error().text();
  // The plan has to name the new channel. Without this check, an import that did nothing at all
  // would also pass the comparison that follows.
  EXPECT_NE(json::compact(*planned).find("Raid night"), std::string::npos) << json::compact(*planned);
  auto after = servers.call_server(server.address(), export_cmd);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);

  dry.dry_run = false;
  ASSERT_TRUE(import_setup(servers, dry));
  auto applied = servers.call_server(server.address(), export_cmd);
  ASSERT_TRUE(applied);
  EXPECT_NE(json::compact(*applied).find("Raid night"), std::string::npos);
}

}  // namespace
