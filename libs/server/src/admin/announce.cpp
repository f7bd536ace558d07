// One announcement to everybody: a text, an update notice, or both.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "groups.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::admin {
namespace {

// The first n characters that are ASCII letters, digits, "-" or "."; the rest dropped.
std::string keep_name_chars(std::string_view s, std::size_t n) {
  std::string out;
  for (char c : s) {
    if (out.size() == n) break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') out.push_back(c);
  }
  return out;
}

}  // namespace

Result on(Ctx& ctx, const Command::Announce& a) {
  auto& s = ctx.server;
  auto text = text::clean(a.text);
  auto version = keep_name_chars(a.update_version, 32);
  if (text.empty() && version.empty()) return fail(Code::invalid, "empty announcement");
  auto sent = s.with_state([&](server::State& st) {
    state::announce(st, text, "", version, std::min<std::uint32_t>(a.seconds, 3600));
    return st.sessions().size();
  });
  SPDLOG_INFO("announcement by admin sent={} update={}", sent, version);
  record_change(s, ctx.actor, "server.announce", server::records::AnnounceNote{text, version}.to_json());
  return server::records::Announced{sent}.to_json();
}

}  // namespace korvan::admin
