// The texts the admin commands are known by, byte for byte: the tools offered
// to MCP clients and to the AI, and every command's answer and black-box lines
// on one fixed server. KORVAN_UPDATE_GOLDEN=1 writes them anew.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "admin_fixture.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/server/admin/tools.hpp"
#include "korvan/server/ai/act.hpp"
#include "korvan/server/ai/hooks.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/server/mcp/mcp.hpp"
#include "korvan/server/records/commands.hpp"
#include "korvan/testing/golden.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

namespace fs = std::filesystem;

// KORVAN_TEST_DATA is a macro set by the build, so the path does not depend on the folder the test
// is started from.
fs::path golden_path(std::string_view name) { return fs::path(KORVAN_TEST_DATA) / "golden" / std::string(name); }

// The call is qualified on purpose: an unqualified one would find this two-argument function first
// and never reach the shared helper that takes a path.
void expect_golden(std::string_view name, const std::string& written) { test::expect_golden(golden_path(name), written); }

std::string_view need_kind(act::ToolNeed::Kind k) {
  using K = act::ToolNeed::Kind;
  // The switch has no default, so a compiler can warn when a new kind is added without a name
  // here. A value outside the enum falls through to "?".
  switch (k) {
    case K::AnyModeration: return "any_moderation";
    case K::Right: return "right";
    case K::BothRights: return "both_rights";
    case K::ChannelAdmin: return "channel_admin";
    case K::Admin: return "admin";
    case K::AiChannels: return "ai_channels";
  }
  return "?";
}

std::string right_name(proto::Right r) {
  // The name is taken from the row whose right equals r exactly. A right without a row of its own
  // comes out as "?", which would show up in the golden text.
  for (const auto& e : proto::kRightTable)
    if (e.right == r) return std::string(e.name);
  return "?";
}

// Walks the admin tools in table order and joins each with its AI counterpart by name. The rows
// keep that order, so moving a tool in the table changes the golden text as well.
TEST(AdminGolden, ToolsOfferedToMcpAndToTheAi) {
  ai::Person boss;
  // This person holds every right and rank 3, and the second argument below grants all rights too,
  // so missing rights do not keep a tool out of the offered list.
  boss.rights = proto::Rights::kAll;
  boss.rank = 3;
  auto offered = act::offered_tools(boss, proto::Rights::kAll);
  auto out = json::Value::array();
  for (const auto& t : admin::tools()) {
    auto row = json::Value::object();
    row.set("name", std::string(t.name));
    row.set("method", std::string(t.method));
    row.set("mcp_description", std::string(t.description));
    // Every offered definition must carry a "name", as the pointer from find is used unchecked.
    // The iterator points into offered, which therefore has to stay unchanged while the loop runs.
    auto ai_row = std::find_if(offered.begin(), offered.end(),
                               [&](const json::Value& d) { return d.find("name")->as_string() == t.name; });
    // MCP clients and the AI read the same schema; the MCP tool list is this
    // golden's names, descriptions and schemas.
    const auto schema = mcp::input_schema(t.params);
    // A tool that is not offered to the AI does not fail here. Its row merely lacks
    // "ai_description", so adding or withdrawing an offer appears as a difference in the golden
    // file.
    if (ai_row != offered.end()) {
      row.set("ai_description", *ai_row->find("description"));
      EXPECT_EQ(json::compact(*ai_row->find("input_schema")), json::compact(schema)) << t.name;
    }
    row.set("input_schema", schema);
    const auto need = act::required_right(t.name);
    auto needs = json::Value::object();
    needs.set("kind", std::string(need_kind(need.kind)));
    // The right is written just for the two kinds that use it. A kind such as Admin gives
    // {"kind":"admin"} alone, and BothRights gives "right" and then "second".
    if (need.kind == act::ToolNeed::Kind::Right || need.kind == act::ToolNeed::Kind::BothRights)
      needs.set("right", right_name(need.right));
    if (need.kind == act::ToolNeed::Kind::BothRights) needs.set("second", right_name(need.second));
    row.set("needs", std::move(needs));
    row.set("needs_yes", act::needs_yes(t.name));
    out.push(std::move(row));
  }
  auto all = json::Value::object();
  all.set("tools", std::move(out));
  auto ai_only = json::Value::array();
  // Tools that exist for the AI alone go into a list of their own, as full definitions, because
  // they have no MCP description to be set beside.
  for (const auto& t : ai::ai_only_tools()) ai_only.push(act::tool_definition(t.tool));
  all.set("ai_only", std::move(ai_only));
  expect_golden("tools.json", json::to_string(all, {true, 2}) + "\n");
}

// Values that differ from run to run stand as names in the golden text.
struct Scrub {
  // Pairs are applied in the order they were added, each over the whole text, so a value that
  // contains another one has to be added before it.
  std::vector<std::pair<std::string, std::string>> pairs;
  void add(std::string value, std::string name) {
    // An empty value must stay out: find would match it at every position, each replacement would
    // lengthen the text, and the loop in operator() would never end.
    if (!value.empty()) pairs.emplace_back(std::move(value), std::move(name));
  }
  std::string operator()(std::string text) const {
    // The search goes on behind the name just put in, so a name that contains its own value is not
    // replaced again. With value "ab" and name "{ab}", a hit at 0 resumes at 4.
    for (const auto& [value, name] : pairs)
      for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + name.size()))
        text.replace(at, value.size(), name);
    return text;
  }
};

// Keys whose values come from the host, the key or the wall clock of the
// run: signatures, hashes, addresses, files of a problem report.
void blank_volatile(json::Value& v) {
  // These keys are blanked only where they hold a string; an object or array under "detail" is
  // walked into instead. "files" and "zip_size" are blanked whatever their type.
  static const std::set<std::string, std::less<>> kTexts = {"hash", "prev", "sig", "lan_address", "detail", "hint"};
  if (v.is_object()) {
    for (auto& m : v.as_object()) {
      if ((kTexts.contains(m.key) && m.value.is_string()) || m.key == "files" || m.key == "zip_size")
        m.value = json::Value("...");
      else
        blank_volatile(m.value);
    }
  } else if (v.is_array()) {
    // Lists are walked so that objects inside them are reached too. A plain number, string or bool
    // matches neither branch and stays as it is.
    for (auto& e : v.as_array()) blank_volatile(e);
  }
}

class AdminExecuteGolden : public ::testing::Test {
 protected:
  // The environment is set before the test body builds its server, so code that reads these
  // variables sees the temporary folders and not those of the host.
  void SetUp() override {
    ::setenv("KORVAN_MACHINE_DIR", machine_.path().c_str(), 1);
    // The old PATH is kept for TearDown and also appended below. The temporary folder comes first,
    // so a lookup of systemctl finds the stub before the real program.
    if (const char* p = std::getenv("PATH")) path_ = p;
    ::setenv("PATH", (bin_.path().string() + ":" + path_).c_str(), 1);
    // The port differs between runs, which is why the test later scrubs this text to
    // {update_host}.
    update_host_ = "localhost:" + std::to_string(free_port());
    ::setenv("KORVAN_UPDATE_HOST", update_host_.c_str(), 1);
    const fs::path tool = bin_.path() / "systemctl";
    // The stub does nothing and reports success. The stream is a temporary, so the file is written
    // and closed at the end of this statement, before chmod makes it executable.
    std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
    ::chmod(tool.c_str(), 0755);
  }
  // The environment belongs to the whole process, so it is put back here; otherwise later tests in
  // the same program would run with paths into deleted folders.
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("KORVAN_MACHINE_DIR");
    ::unsetenv("KORVAN_UPDATE_HOST");
  }
  TempDir machine_, bin_, data_;
  std::string path_, update_host_;
};

// Each command in turn on one server with three people; "{…}" in a text is
// filled in from the state before it runs.
constexpr const char* kSteps[] = {
    R"({"cmd":"status"})",
    R"({"cmd":"users.list"})",
    R"({"cmd":"channels.list"})",
    R"({"cmd":"channel.create","name":"Quiet","parent":0})",
    R"({"cmd":"channel.rename","id":3,"name":"Calm"})",
    R"({"cmd":"channel.password","id":3,"password":"pw"})",
    R"({"cmd":"channel.min_role","id":3,"role":1})",
    R"({"cmd":"channel.chat","id":3,"on":false})",
    R"({"cmd":"channel.roles","id":3,"roles":[]})",
    R"({"cmd":"password.set","password":"secret","logout_all":false})",
    R"({"cmd":"server.admit_required","on":false})",
    R"({"cmd":"server.max_users","max":10})",
    R"({"cmd":"server.port","port":34000})",
    R"({"cmd":"server.rename","name":"LAN"})",
    R"({"cmd":"server.public_host","host":"lan.example"})",
    R"({"cmd":"server.listing","mode":"private"})",
    R"({"cmd":"server.direct_known","on":true})",
    R"({"cmd":"server.relay_limits","connections_per_minute":30,"entree_guests":5})",
    R"({"cmd":"roles.list"})",
    R"({"cmd":"role.create","name":"Crew","color":"#112233","rights":["kick"]})",
    R"({"cmd":"role.update","id":1,"name":"Crew 2","color":"#112233","rights":["kick","ban"]})",
    R"({"cmd":"role.edit","role":1,"rights":["speak","images"]})",
    R"({"cmd":"user.custom_role","session":{ann},"role":1,"on":true})",
    R"({"cmd":"member.custom_role","fingerprint":"{fp_ann}","role":1,"on":false})",
    R"({"cmd":"member.role","key":"{key_bo}","name":"Bo","role":2})",
    R"({"cmd":"user.role","session":{bo},"role":1})",
    R"({"cmd":"server.newcomer_role","role":1})",
    R"({"cmd":"user.priority","session":{ann},"on":true,"minutes":5})",
    R"({"cmd":"role.delete","id":1})",
    R"({"cmd":"medal.give","session":{ann},"title":"Winner","icon":"trophy","event":"LAN"})",
    R"({"cmd":"medals.list"})",
    R"({"cmd":"medal.take","id":1,"session":{ann}})",
    R"({"cmd":"floor.set","plan":{"width":6,"height":4,"seats":[{"id":1,"label":"A1","x":1,"y":1}],"tables":[]}})",
    R"({"cmd":"floor.seat","session":{ann},"label":"A1"})",
    R"({"cmd":"floor.get"})",
    R"({"cmd":"access.list","session":{bo}})",
    R"({"cmd":"ai.get"})",
    R"({"cmd":"ai.set","settings":{"enabled":false,"name":"Helper","channels":["Lobby"]}})",
    R"({"cmd":"ai.channels"})",
    R"({"cmd":"ai.test"})",
    R"({"cmd":"announce","text":"Hello all"})",
    R"({"cmd":"invite.create","rank":1,"hours":2,"max_uses":1,"note":"Bo"})",
    R"({"cmd":"invites.list"})",
    R"({"cmd":"invite.revoke","id":1})",
    R"({"cmd":"setup.export"})",
    R"({"cmd":"setup.import","setup":{export},"dry_run":true})",
    R"({"cmd":"blackbox.list","after":0})",
    R"({"cmd":"replay","after_ms":0})",
    R"({"cmd":"report","period":"session"})",
    R"({"cmd":"reports.list"})",
    R"({"cmd":"problem.report","note":"it broke"})",
    R"({"cmd":"blackbox.verify"})",
    R"({"cmd":"log.tail","after":18446744073709551615})",
    R"({"cmd":"update.status"})",
    R"({"cmd":"update.check"})",
    R"({"cmd":"update.settings","auto_app":true})",
    R"({"cmd":"update.now","force":true})",
    R"({"cmd":"user.move","session":{bo},"channel":2})",
    R"({"cmd":"user.admit","session":{bo},"role":1})",
    R"({"cmd":"user.kick","session":{bo},"reason":"bye"})",
    R"({"cmd":"user.ban","session":{cy},"reason":"spam","until_unix":0,"by_ip":false})",
    R"({"cmd":"bans.list"})",
    R"({"cmd":"ban.remove","id":1})",
    R"({"cmd":"channel.delete","id":3})",
    R"({"cmd":"server.key_import","seed":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})",
    R"({"cmd":"server.stop"})",
    R"({"cmd":"server.restart"})",
    R"({"cmd":"bogus.method"})",
};

// Replaces the first occurrence of each name only, so a step may use a placeholder once. The
// braces belong to the name: "{ann}" does not match inside "{fp_ann}". A placeholder without a
// value stays in the text as it stands.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values)
    if (auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
  return text;
}

// Runs the steps in turn; gives the text and the methods that ran.
std::string run_steps(Harness& h, const std::vector<std::pair<std::string, const Client*>>& people, Scrub scrub,
                      std::set<std::string>& methods) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [name, c] : people) {
    // Session numbers are filled in but not scrubbed. They stand in the golden text as they are,
    // so people must connect in the same order on every run.
    values.push_back({"{" + name + "}", std::to_string(c->session)});
    values.push_back({"{fp_" + name + "}", store::key_fingerprint(c->key())});
    values.push_back({"{key_" + name + "}", to_hex(c->key())});
    // Fingerprints and keys go both ways: filled into the steps through values, and turned back
    // into the same placeholder in the answers through scrub.
    scrub.add(store::key_fingerprint(c->key()), "{fp_" + name + "}");
    scrub.add(to_hex(c->key()), "{key_" + name + "}");
    scrub.add(identity::fingerprint(c->id.public_key()), "{id_" + name + "}");
  }
  scrub.add(identity::fingerprint(h.server->identity.public_key()), "{server_id}");
  scrub.add(store::key_fingerprint(h.server->identity.public_key()), "{server_fp}");
  scrub.add(to_hex(h.server->identity.public_key()), "{server_key}");
  // The server key is scrubbed in its hex and its base64url spelling, and both become the same
  // name.
  scrub.add(to_base64url(h.server->identity.public_key()), "{server_key}");

  std::string written;
  for (const char* step : kSteps) {
    const auto text = filled(step, values);
    auto command = admin::Command::from_json_str(text);
    std::string line;
    if (!command) {
      // A text that does not parse into a command is written with its error and not added to
      // methods, so it does not count towards the coverage check in the test.
      line = "refused: " + command.error().text();
    } else {
      // The name has to be read before execute, which takes the command by move.
      methods.insert(std::string(command->method()));
      // The size before the command marks where its own black-box lines begin, so lines of earlier
      // steps are not shown again.
      const auto from = box_size(*h.server);
      auto result = admin::execute(*h.server, std::move(*command));
      if (result && result->is_object()) {
        // The code is known only once the command has run, so it joins the scrub list here. The
        // scrub runs over the finished text, so this covers every place the code appears.
        if (const auto* code = result->find("code"); code && code->is_string()) scrub.add(code->as_string(), "{code}");
        // The raw export becomes the value of {export} for the setup.import step, which must
        // therefore come after setup.export. It is taken from result and not from shown, so the
        // blanking below does not reach it.
        if (std::string_view(step).find("setup.export") != std::string_view::npos)
          values.push_back({"{export}", json::compact(*result)});
      }
      auto shown = admin::answer_json(result);
      blank_volatile(shown);
      line = json::compact(shown);
      // Black-box lines are added as text after the blanking, so values in them that change from
      // run to run are caught by the scrub alone.
      for (auto& l : lines_since(*h.server, from)) line += "\n  box: " + l;
    }
    // The step is written with its placeholders and not as filled in, so the golden file reads
    // like kSteps.
    written += std::string(step) + "\n  " + line + "\n";
  }
  return scrub(std::move(written));
}

TEST_F(AdminExecuteGolden, EveryCommandAnswersItsGoldenText) {
  ScopedDataHome home(data_.path());
  std::string written;
  std::set<std::string> methods;
  // Lists built outside the coroutine: GCC 12 cannot keep their arrays in its frame.
  const std::vector<std::string> channels = {"Games"};
  // The pointers refer to clients that live inside the coroutine below. They are used by run_steps
  // and must not be followed after run_loop returns.
  std::vector<std::pair<std::string, const Client*>> people;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, channels, data_.path());
    keep_settings(*h.server, data_.path());
    // The wall clock is fixed before anyone connects, so times in answers do not depend on the day
    // of the run.
    h.clock->set_wall_ms(1'800'000'000'000);
    // The AI service is never reached: its name does not resolve.
    h.server->ai().service_seams.http.resolve = [](const std::string&, std::uint16_t)
        -> expected<std::vector<asio::ip::address>, http::Error> {
      // Failing at name resolution gives ai.test a fixed error without any network.
      return unexpected(http::Error{http::Error::Kind::resolve, "no such host"});
    };
    const auto fa = fields("Ann"), fb = fields("Bo", "10.0.0.2"), fc = fields("Cy", "10.0.0.3");
    auto ann = co_await h.connect(fa);
    auto bo = co_await h.connect(fb);
    auto cy = co_await h.connect(fc);
    h.set_rank(ann, 3);
    Scrub scrub;
    // Paths and the update host go in before the keys that run_steps adds, and so are replaced
    // first.
    scrub.add(data_.path().string(), "{data}");
    scrub.add(machine_.path().string(), "{machine}");
    scrub.add(update_host_, "{update_host}");
    people.emplace_back("ann", &ann);
    people.emplace_back("bo", &bo);
    people.emplace_back("cy", &cy);
    written = run_steps(h, people, std::move(scrub), methods);
    // The golden text is already complete here, so work that was put off until now cannot change
    // it.
    h.run_delayed();
    co_return;
  });
  // The set holds each method once, so a command added without a step in kSteps makes the count
  // fall short here, even if the golden file was just written anew.
  EXPECT_EQ(methods.size(), admin::Command::kCount);
  expect_golden("execute.answers.txt", written);
}

}  // namespace
}  // namespace korvan::test
