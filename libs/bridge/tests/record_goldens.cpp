// Every page record, with its absent values, as the page receives it.
#include <limits>

#include "goldens.hpp"

namespace korvan::bridge::test {
namespace {

// Objects come out with their keys in alphabetical order, whatever order they were added in, so
// the expected texts below must be sorted too.
std::string w(const json::Value& v) { return json::compact(v); }

// Sets a value in most groups of the settings and leaves others alone, such as forget_chat and the
// host channels, so the golden shows defaults beside chosen values.
client::Settings full_settings() {
  client::Settings s;
  s.name = "Ann";
  s.audio.input = "Mic \"USB\"";
  s.audio.mode = client::TalkMode::PushToTalk;
  s.audio.threshold_db = -45.0f;
  s.audio.ptt_key = 20;
  s.audio.ptt_label = "Caps";
  s.audio.mute_keys = {17, 77};
  // Neither 0.8 nor 1.2 has an exact float form. The writer gives the widened value,
  // 0.800000011920929 for this one, while the exact -45 is written as -45.0.
  s.audio.input_gain = 0.8f;
  s.audio.output_volume = 1.2f;
  s.audio.saver = client::Saver::On;
  // Infinity has no JSON number, so the volume of fp2 is written as null and its key stays in the
  // object.
  s.volumes = {{"fp1", 0.8f}, {"fp2", std::numeric_limits<float>::infinity()}};
  s.recent = {{"h:1", "LAN", true}, {"relay:abcdefghij", "Far", false}};
  s.host.port = 40000;
  s.host.hostname = "example.org";
  s.language = "nl";
  s.hide_chat = true;
  return s;
}

// A host with its optional parts filled in, down to the router's report and the reach result. Only
// error stays absent, both on the host and in the reach result.
host::HostStatus full_host() {
  host::HostStatus h;
  h.running = true;
  h.name = "LAN";
  h.port = 40000;
  h.lan_address = "192.168.1.5:40000";
  h.local_address = "127.0.0.1:40000";
  h.fingerprint = "fp";
  h.web_link = "https://w/#a";
  h.password = true;
  h.internet.address = "203.0.113.7:40000";
  h.internet.web_link = "https://w/#b";
  nat::MapReport report;
  report.status = nat::MapStatus::partly_opened;
  report.method = nat::MapMethod::NatPmp;
  report.external = nat::Ipv4::of(203, 0, 113, 7);
  // The order is port, status, external port, router code. The first port was opened and has no
  // code; the second has code 718 and no external port, so both absent values are covered.
  report.ports = {{40000, nat::MapStatus::opened, 40000, std::nullopt},
                  {40001, nat::MapStatus::port_in_use, std::nullopt, 718}};
  h.internet.router = host::RouterStatus{false, report};
  h.internet.suggested_port = 40010;
  h.internet.checking = true;
  // These ports are written as pairs, [40000,"reachable"], unlike the router's ports, which are
  // objects with named keys.
  h.internet.reach = host::ReachResult{"203.0.113.7", {{40000, "reachable"}, {40001, "no_answer"}}, std::nullopt};
  return h;
}

}  // namespace

std::vector<Golden> record_goldens() {
  std::vector<Golden> out;
  // The value is turned into text at once, so a caller may go on changing it after the call
  // without touching the golden already stored.
  auto add = [&](std::string name, const json::Value& v, std::string expected) {
    out.push_back({std::move(name), w(v), std::move(expected)});
  };
  add("qr", qr_json(QrCode{2, {"10", "01"}}), R"({"rows":["10","01"],"size":2})");
  add("no qr", qr_json(std::nullopt), "null");
  add("recent", recent_json(full_settings().recent),
      R"([{"address":"h:1","has_password":true,"server_name":"LAN"},)"
      R"({"address":"relay:abcdefghij","has_password":false,"server_name":"Far"}])");
  add("no recent", recent_json({}), "[]");
  std::vector<bossroom::BossRoomServer> servers = {{"h:1", "fp", "LAN"}};
  add("boss room servers", bossroom_servers_json(servers), R"([{"address":"h:1","fingerprint":"fp","name":"LAN"}])");
  std::vector<std::string> escapes = {"q\"b\\t\tc\x01n\nr\rf\fb\b\x1f", "\xc3\xa9"};
  add("escapes", string_list_json(escapes), "[\"q\\\"b\\\\t\\tc\\u0001n\\nr\\rf\\fb\\b\\u001f\",\"\xc3\xa9\"]");
  add("settings", settings_json(full_settings()),
      R"({"audio":{"deaf_keys":[],"deaf_label":"","effect_sounds":false,"input":"Mic \"USB\"",)"
      R"("input_gain":0.800000011920929,"mode":"push_to_talk","mute_keys":[17,77],"mute_label":"",)"
      R"("noise_suppression":true,"output":null,"output_volume":1.2000000476837158,"ptt_key":20,"ptt_label":"Caps",)"
      R"("saver":"on","threshold_db":-45.0,"whisper_key":0,"whisper_label":""},"forget_chat":false,"hide_chat":true,)"
      R"("host":{"channels":["General","Game 1","Game 2","AFK"],"hostname":"example.org","name":"Korvan",)"
      R"("open_router":false,"port":40000},"language":"nl","name":"Ann",)"
      R"("recent":[{"address":"h:1","has_password":true,"server_name":"LAN"},)"
      R"({"address":"relay:abcdefghij","has_password":false,"server_name":"Far"}],)"
      R"("volumes":{"fp1":0.800000011920929,"fp2":null}})");
  // Shows how emptiness is written: an unset input or output is null, an empty label is "", an
  // empty list is [] and empty volumes are {}.
  add("default settings", settings_json(client::Settings{}),
      R"({"audio":{"deaf_keys":[],"deaf_label":"","effect_sounds":false,"input":null,"input_gain":1.0,)"
      R"("mode":"voice","mute_keys":[],"mute_label":"","noise_suppression":true,"output":null,"output_volume":1.0,)"
      R"("ptt_key":0,"ptt_label":"","saver":"auto","threshold_db":-45.0,"whisper_key":0,"whisper_label":""},)"
      R"("forget_chat":false,"hide_chat":false,"host":{"channels":["General","Game 1","Game 2","AFK"],)"
      R"("hostname":"","name":"Korvan","open_router":false,"port":33700},"language":"","name":"","recent":[],)"
      R"("volumes":{}})");
  add("host", host_status_json(full_host()),
      R"({"error":null,"fingerprint":"fp","internet":{"address":"203.0.113.7:40000","checking":true,)"
      R"("reach":{"error":null,"ip":"203.0.113.7","ports":[[40000,"reachable"],[40001,"no_answer"]]},)"
      R"("router":{"busy":false,"report":{"external":"203.0.113.7","method":"nat_pmp","not_public":false,)"
      R"("ports":[{"external_port":40000,"port":40000,"router_code":null,"status":"opened"},)"
      R"({"external_port":null,"port":40001,"router_code":718,"status":"port_in_use"}],"status":"partly_opened"}},)"
      R"("suggested_port":40010,"web_link":"https://w/#b"},"lan_address":"192.168.1.5:40000",)"
      R"("local_address":"127.0.0.1:40000","name":"LAN","password":true,"port":40000,"running":true,)"
      R"("web_link":"https://w/#a"})");
  // A default host with just an error. The internet object is still written in full, with null for
  // reach, router and suggested_port and "" for the addresses.
  host::HostStatus stopped;
  stopped.error = "port_in_use:33700:33710";
  add("stopped host", host_status_json(stopped),
      R"({"error":"port_in_use:33700:33710","fingerprint":"","internet":{"address":"","checking":false,)"
      R"("reach":null,"router":null,"suggested_port":null,"web_link":""},"lan_address":"","local_address":"",)"
      R"("name":"","password":false,"port":0,"running":false,"web_link":""})");
  host::HostStatus mapping = stopped;
  mapping.error.reset();
  // Busy with no report yet: the router object is present and its report is null, which differs
  // from the null router of the stopped host above.
  mapping.internet.router = host::RouterStatus{true, std::nullopt};
  auto event = host_status_json(mapping);
  // The host event is the host record with a type key added. The key lands in sorted place,
  // between running and web_link.
  json_field_str(event, "type", "host");
  add("host event mapping", event,
      R"({"error":null,"fingerprint":"","internet":{"address":"","checking":false,"reach":null,)"
      R"("router":{"busy":true,"report":null},"suggested_port":null,"web_link":""},"lan_address":"",)"
      R"("local_address":"","name":"","password":false,"port":0,"running":false,"type":"host","web_link":""})");
  // Only the ports are set, so the report's own status shows its default, not_supported, although
  // its one port says no_answer.
  nat::MapReport bare;
  bare.ports = {{33700, nat::MapStatus::no_answer, std::nullopt, std::nullopt}};
  mapping.internet.router = host::RouterStatus{false, bare};
  // find gives access into this value, so it is kept in a local while the router part alone is
  // written out.
  const auto with_bare = host_status_json(mapping);
  add("router without a method", *with_bare.find("internet")->find("router"),
      R"({"busy":false,"report":{"external":null,"method":null,"not_public":false,)"
      R"("ports":[{"external_port":null,"port":33700,"router_code":null,"status":"no_answer"}],)"
      R"("status":"not_supported"}})");
  add("reach failure", reach_result_json(host::ReachResult{std::nullopt, {}, "offline"}),
      R"({"error":"offline","ip":null,"ports":[]})");
  add("update settings", update_settings_reply(true, false), R"({"auto_app":true,"auto_server":false})");
  // The second entry is default-built: its texts are written as "" and its flags as false, not as
  // null.
  const std::vector<LanServer> lan = {{"192.168.1.5:33700", "LAN \"party\"", "1.6.0", true, "ab12", true}, {}};
  add("lan servers", lan_servers_json(lan),
      R"([{"address":"192.168.1.5:33700","name":"LAN \"party\"","password":true,"short":"ab12","this_pc":true,)"
      R"("version":"1.6.0"},{"address":"","name":"","password":false,"short":"","this_pc":false,"version":""}])");
  // The last number is the largest 64-bit unsigned value. It must appear digit for digit, which a
  // detour through a double would not preserve.
  const std::vector<ListedServer> listed = {
      {"s1", "Far", "Big\nroom", "open", 12, "1.6.0", "nl", 18446744073709551615u}, {}};
  add("listed servers", listed_servers_json(listed),
      R"([{"description":"Big\nroom","id":"s1","lang":"nl","max":18446744073709551615,"mode":"open","name":"Far",)"
      R"("users":12,"version":"1.6.0"},{"description":"","id":"","lang":"","max":0,"mode":"","name":"",)"
      R"("users":0,"version":""}])");
  // Each builder adds one key to the same object. The row and id take the largest 64-bit and
  // 32-bit unsigned values, and an absent error is still written, as null.
  json::Value built = json::Value::object();
  json_field_port(built, 1);
  json_field_str(built, "name", "x");
  json_field_f32(built, "gain", -45.0f);
  json_field_error(built, std::nullopt);
  json_field_saver(built, client::Saver::Off);
  json_field_row(built, 18446744073709551615u);
  json_field_id(built, 4294967295u);
  json_field_router_status(built, nat::MapStatus::router_error);
  add("field builders", built,
      R"({"error":null,"gain":-45.0,"id":4294967295,"name":"x","port":1,"row":18446744073709551615,)"
      R"("saver":"off","status":"router_error"})");
  return out;
}

}  // namespace korvan::bridge::test
