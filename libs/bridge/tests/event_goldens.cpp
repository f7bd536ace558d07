// Every session event, written as the page receives it.
#include <limits>

#include "goldens.hpp"

namespace korvan::bridge::test {
namespace {

namespace ev = client::ev;
using client::UiEvent;

// The user's own entry, with the text it must give in kSelf. The quotes in the name must come out
// escaped, and rtt_ms is left unset so that it is written as null. A field changed here has to be
// changed in kSelf too.
client::UserView self_entry() {
  client::UserView u;
  u.session = 3;
  u.name = "Ann \"the\" host";
  u.fingerprint = "abcdefghijabcdefghijabcdefghijab";
  // The member has an underscore because short is a C++ keyword; the key in the text is plain
  // "short".
  u.short_ = "abcdefghij";
  u.mute = true;
  u.me = true;
  // 0.8 has no exact float. The text must be "0.8", the shortest that reads back as the same
  // float, and not the longer digits that appear once the value is widened to double.
  u.volume = 0.8f;
  u.role = 3;
  u.custom_roles = {7, 9};
  u.priority_until = 1700000000;
  u.medals = {{1, "MVP", "star", "LAN 2026", 1767225600, "Bob"}};
  u.seat = 12;
  return u;
}

// The counterpart of self_entry, expected as kOther: waiting and bot are set, rtt_ms has a value,
// and the names and lists left alone show how empty ones are written. JSON has no infinity, so
// this volume must become null.
client::UserView other_entry() {
  client::UserView u;
  u.session = 4;
  u.name = "Bot";
  u.volume = std::numeric_limits<float>::infinity();
  u.rtt_ms = 23;
  u.loss_pct = 1.5f;
  u.safety = "12345 67890";
  u.waiting = true;
  u.bot = true;
  return u;
}

// A session with something in each list and with a floor plan. The lobby keeps the defaults for
// what it doesn't set, while the second channel sets those fields to other values, so a field left
// out or mixed up with another changes the text. The expected text stands in the "view" case
// below, where the entries are spliced in as kSelf and kOther.
client::SessionView full_view() {
  client::SessionView v;
  v.server_name = "LAN";
  v.server_version = "1.6.0";
  v.ai_color = "#00ff00";
  v.session = 3;
  v.current = 2;
  v.secured = true;
  v.members = 2;
  client::ChannelView lobby;
  lobby.id = 1;
  lobby.name = "Lobby";
  lobby.users = {self_entry()};
  client::ChannelView game;
  game.id = 2;
  game.parent = 1;
  game.name = "Game";
  // A real tab character, which JSON must carry as the escape \t.
  game.topic = "tab\there";
  game.has_password = true;
  game.min_role = 1;
  game.allowed_roles = {7};
  game.chat_off = true;
  game.ai = true;
  game.temporary = true;
  game.depth = 1;
  v.channels = {lobby, game};
  // Just deaf is set and mute stays false, the reverse of self_entry, so swapping the two shows in
  // the text.
  v.deaf = true;
  v.whisper_channels = {2};
  v.whisper_sessions = {4, 5};
  v.whisper_ready = true;
  v.my_role = 3;
  v.my_rights = {"kick", "ban"};
  // Filled by position: id, name, color and rights. The Spectator's empty rights must be written
  // as [] and not left out.
  v.roles = {{0, "Spectator", "#888888", {}}, {3, "Final Boss", "#ff0000", {"kick", "ban"}}};
  v.custom_roles = {{7, "DJ", "#0000ff", {"whisper"}}};
  v.waiting = {other_entry()};
  client::FloorView floor;
  floor.width = 20;
  floor.height = 10;
  floor.self_pick = true;
  floor.seats = {{12, "A1", 2, 3}};
  // The initializer begins with the label, then x, y, width and height, while the written table
  // ends with the label. The two orders are independent; the values 1, 2, 4, 1 land in "x", "y",
  // "w" and "h".
  floor.tables = {{"T1", 1, 2, 4, 1}};
  v.floor = floor;
  return v;
}

// Key order and number format count as well as the values: loss_pct is 0 but is written as 0.0,
// being a float, while role is written as a plain 3.
const std::string kSelf =
    R"({"session":3,"name":"Ann \"the\" host","fingerprint":"abcdefghijabcdefghijabcdefghijab","short":"abcdefghij",)"
    R"("mute":true,"deaf":false,"server_mute":false,"me":true,"volume":0.8,"rtt_ms":null,"loss_pct":0.0,"safety":"",)"
    R"("role":3,"waiting":false,"custom_roles":[7,9],"priority_until":1700000000,"bot":false,)"
    R"("medals":[{"id":1,"title":"MVP","icon":"star","event":"LAN 2026","date":1767225600,"given_by":"Bob"}],"seat":12})";
// Infinity gives "volume":null here, and the unset medals and custom roles give [].
const std::string kOther =
    R"({"session":4,"name":"Bot","fingerprint":"","short":"","mute":false,"deaf":false,"server_mute":false,"me":false,)"
    R"("volume":null,"rtt_ms":23,"loss_pct":1.5,"safety":"12345 67890","role":0,"waiting":true,"custom_roles":[],)"
    R"("priority_until":0,"bot":true,"medals":[],"seat":0})";

}  // namespace

// Writes each event with event_json and returns the result beside the expected text. Nothing is
// compared here; that is left to the caller.
std::vector<Golden> event_goldens() {
  std::vector<std::pair<std::string, std::pair<UiEvent, std::string>>> cases = {
      {"web_cert",
       {ev::WebCert{"h1", 1800000000, "s1", "h2", 18446744073709551615u, "s2", 33701},
        R"({"type":"web_cert","hash":"h1","not_after":1800000000,"signature":"s1","rtc_hash":"h2",)"
        R"("rtc_not_after":18446744073709551615,"rtc_signature":"s2","rtc_port":33701})"}},
      {"announcement",
       {ev::Announcement{"Ann", "Update at 9", "1.7.0", 300},
        R"({"type":"announcement","from":"Ann","text":"Update at 9","update_version":"1.7.0","seconds":300})"}},
      {"invite",
       {ev::Invite{"c", "l", "al", "il", "ial"},
        R"({"type":"invite","code":"c","link":"l","app_link":"al","internet_link":"il","internet_app_link":"ial"})"}},
      {"phase",
       {ev::Phase{client::Phase::logging_in, ""}, R"({"type":"phase","step":"logging_in","detail":""})"}},
      {"trust", {ev::Trust{"h:1", "fp", ""}, R"({"type":"trust","address":"h:1","fingerprint":"fp"})"}},
      {"trust with the pin file damaged",
       {ev::Trust{"h:1", "fp", "/d/known_servers.txt.bad"},
        R"({"type":"trust","address":"h:1","fingerprint":"fp","damaged":"/d/known_servers.txt.bad"})"}},
      {"key_changed",
       {ev::KeyChanged{"h", "old", "new"}, R"({"type":"key_changed","address":"h","expected":"old","actual":"new"})"}},
      {"logged_in",
       {ev::LoggedIn{"LAN", "me", "srv"}, R"({"type":"logged_in","server_name":"LAN","identity":"me","server":"srv"})"}},
      {"waiting", {ev::Waiting{}, R"({"type":"waiting"})"}},
      {"direct_link", {ev::DirectLink{"korvan://x"}, R"({"type":"direct_link","link":"korvan://x"})"}},
      {"view",
       {full_view(),
        R"({"type":"view","server_name":"LAN","server_version":"1.6.0","ai_color":"#00ff00","session":3,"current":2,)"
        R"("secured":true,"members":2,"channels":[{"id":1,"parent":0,"name":"Lobby","topic":"","has_password":false,)"
        R"("min_role":0,"allowed_roles":[],"chat_off":false,"ai":false,"temporary":false,"depth":0,"users":[)" +
            kSelf +
            R"(]},{"id":2,"parent":1,"name":"Game","topic":"tab\there","has_password":true,"min_role":1,)"
            R"("allowed_roles":[7],"chat_off":true,"ai":true,"temporary":true,"depth":1,"users":[]}],)"
            R"("mute":false,"deaf":true,"whisper_channels":[2],"whisper_sessions":[4,5],"whisper_ready":true,)"
            R"("my_role":3,"my_rights":["kick","ban"],"roles":[{"id":0,"name":"Spectator","color":"#888888",)"
            R"("rights":[]},{"id":3,"name":"Final Boss","color":"#ff0000","rights":["kick","ban"]}],)"
            R"("custom_roles":[{"id":7,"name":"DJ","color":"#0000ff","rights":["whisper"]}],"waiting":[)" +
            kOther +
            R"(],"floor":{"width":20,"height":10,"self_pick":true,"seats":[{"id":12,"label":"A1","x":2,"y":3}],)"
            R"("tables":[{"x":1,"y":2,"w":4,"h":1,"label":"T1"}]}})"}},
      {"view outside a channel",
       {client::SessionView{},
        R"({"type":"view","server_name":"","server_version":"","ai_color":"","session":0,"current":null,)"
        R"("secured":false,"members":0,"channels":[],"mute":false,"deaf":false,"whisper_channels":[],)"
        R"("whisper_sessions":[],"whisper_ready":false,"my_role":0,"my_rights":[],"roles":[],"custom_roles":[],)"
        R"("waiting":[],"floor":null})"}},
      {"talking", {ev::Talking{{1, 2}, {}}, R"({"type":"talking","sessions":[1,2],"whispering":[]})"}},
      {"chat",
       {ev::Chat{9, "Ann", "abc", "hi \\ there\n", std::nullopt, true, 1767225600123},
        R"({"type":"chat","channel":9,"from":"Ann","short":"abc","text":"hi \\ there\n","me":true,"at":1767225600123})"}},
      {"chat with a quote",
       {ev::Chat{9, "Ann", "abc", "yes", e2e::Quote{"Bob", "ok?"}, false, 1},
        R"({"type":"chat","channel":9,"from":"Ann","short":"abc","text":"yes","quote":{"name":"Bob","text":"ok?"},)"
        R"("me":false,"at":1})"}},
      {"private",
       {ev::Private{4, "Bob", "key", "Bob", "b", "psst", e2e::Quote{"Ann", "x"}, false, 2},
        R"({"type":"private","peer":4,"peer_name":"Bob","peer_key":"key","from":"Bob","short":"b","text":"psst",)"
        R"("quote":{"name":"Ann","text":"x"},"me":false,"at":2})"}},
      {"image",
       {ev::Image{std::nullopt, 1, "Ann", "a", "image/png", "iVBO", 640, 480, true, 3},
        R"({"type":"image","channel":1,"from":"Ann","short":"a","mime":"image/png","data":"iVBO","width":640,)"
        R"("height":480,"me":true,"at":3})"}},
      {"private image",
       {ev::Image{ev::ImagePeer{4, "Bob", "k"}, 0, "Bob", "b", "image/jpeg", "/9j/", 1, 2, false, 4},
        R"({"type":"image","peer":{"session":4,"name":"Bob","key":"k"},"channel":0,"from":"Bob","short":"b",)"
        R"("mime":"image/jpeg","data":"/9j/","width":1,"height":2,"me":false,"at":4})"}},
      {"notice",
       {ev::Notice{client::NoticeKind::image_refused, "Ann", "Game", "\x01"},
        R"({"type":"notice","kind":"image_refused","name":"Ann","channel":"Game","detail":"\u0001"})"}},
      {"level", {ev::Level{-45.5f, true, false}, R"({"type":"level","db":-45.5,"sending":true,"whispering":false})"}},
      {"level not finite",
       {ev::Level{std::numeric_limits<float>::quiet_NaN(), false, true},
        R"({"type":"level","db":null,"sending":false,"whispering":true})"}},
      {"stats",
       {ev::Stats{42, 0.1f, 7, true}, R"({"type":"stats","rtt_ms":42,"loss_pct":0.1,"jitter_ms":7,"saver":true})"}},
      {"stats without a round trip",
       {ev::Stats{std::nullopt, 1e-7f, 0, false},
        R"({"type":"stats","rtt_ms":null,"loss_pct":1e-7,"jitter_ms":0,"saver":false})"}},
      {"audio_error",
       {ev::AudioError{client::AudioDevice::output, "gone"}, R"({"type":"audio_error","device":"output","detail":"gone"})"}},
      {"ended",
       {ev::Ended{client::EndReason::kicked, "bye", true}, R"({"type":"ended","reason":"kicked","detail":"bye","error":true})"}},
      {"ended quietly",
       {ev::Ended{client::EndReason::disconnected, "", false},
        R"({"type":"ended","reason":"disconnected","detail":"","error":false})"}},
  };
  std::vector<Golden> out;
  // Takes the event from the first half of the pair and the expected text from the second. The
  // order of name, written text and expected text must match the members of Golden: two of them
  // swapped would still compile if all are strings.
  for (auto& [name, c] : cases) out.push_back({name, event_json(c.first), c.second});
  return out;
}

}  // namespace korvan::bridge::test
