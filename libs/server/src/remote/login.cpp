// The administration login: direct connections only, its own failed-attempt
// window, the ordinary proof, then the Final Boss check.
#include <spdlog/spdlog.h>

#include "../session/common.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/server/admin/context.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/remote/remote.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::remote {
namespace {

// Bans and the failure window see an IPv4 peer on a dual-stack socket as the
// IPv4 address, as the ordinary login does, so a ban by address holds here too.
std::string ip_text(const std::optional<asio::ip::udp::endpoint>& peer) {
  if (!peer) return {};
  auto a = peer->address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

}  // namespace

// The admin context is held weakly, so this turns false once its owner lets go of it. A session
// served without a runner of its own needs that context too.
bool offered(server::Server& server) {
  return server.admin.with([](const std::weak_ptr<server::AdminContext>& w) { return !w.expired(); });
}

// An active ban on the key or the address is looked up first and so outweighs even the owner key.
// After that either the owner key or a stored rank of 3 is enough. The command channel calls this
// again for each command it admits, so a lost rank or a new ban takes effect during a session.
bool is_final_boss(server::Server& server, const Bytes& identity_key, const std::string& ip) {
  return server.with_store([&](store::Store& st) {
    if (bans::find_active(st, identity_key, ip)) return false;
    if (server.owner_key && *server.owner_key == identity_key) return true;
    auto m = st.members.find(identity_key);
    return m != st.members.end() && m->second.rank == 3;
  });
}

// Trims before cutting, so leading spaces do not use up the 32 characters, and checks the result
// after the cut. A name that fails the check gives way to the first 8 characters of the
// fingerprint.
std::string display_name(std::string_view display, std::string_view fingerprint) {
  auto name = truncate_chars(trim_white_space(display), 32);
  if (session::display_name_valid(name)) return name;
  return truncate_chars(fingerprint, 8);
}

// Adds one failure for this address to the window that login checks before it verifies a
// signature. A bad signature and a missing rank both count; a refused relay or non-QUIC link does
// not.
void note_refusal(server::Server& server, const std::string& ip, std::string_view reason,
                  std::string_view fingerprint) {
  server.remote_admin_guard.with(
      [&](limits::FailureTable& t) { limits::note_ip_failure(t, ip, *server.clock); });
  SPDLOG_WARN("remote admin refused: {} ip={} fingerprint={}", reason, ip, fingerprint);
}

void send_not_final_boss(server::SendQueue& queue, std::uint32_t request_id) {
  session::send_error(queue, request_id, proto::ErrorCode::not_allowed,
                      "only the Final Boss of this server can manage it remotely");
}

std::optional<RemoteAdmin> login(server::Server& server, const Link& link, server::SendQueue& queue, bool via_relay,
                                 ByteSpan challenge, std::uint32_t request_id, const proto::Auth& auth) {
  const std::string ip = ip_text(link::peer_address(link));
  if (link.kind() != Link::Kind::Quic || via_relay) {
    session::send_error(queue, request_id, proto::ErrorCode::not_allowed,
                        "remote management only works over a direct connection");
    return std::nullopt;
  }
  // Checked before the key is parsed and the signature verified, so an address over its limit
  // costs no cryptographic work.
  const bool allowed = server.remote_admin_guard.with([&](limits::FailureTable& t) {
    return limits::check_ip(t, ip, *server.clock) == limits::Verdict::allowed;
  });
  if (!allowed) {
    SPDLOG_WARN("remote admin: too many failed attempts ip={}", ip);
    session::send_error(queue, request_id, proto::ErrorCode::too_many, limits::kTooManyAttempts);
    return std::nullopt;
  }

  auto key = identity::parse_public_key(auth.identity_key);
  const std::string fingerprint = key ? identity::fingerprint(key->bytes()) : std::string();
  // The signature is verified against a value exported from this TLS connection as well as the
  // challenge, so a proof made for another connection does not fit here.
  auto binding = tls::auth_exporter(link);
  if (!binding) return std::nullopt;
  if (!key || !identity::verify_auth(*key, challenge, *binding, auth.signature)) {
    note_refusal(server, ip, "invalid signature", fingerprint);
    session::send_error(queue, request_id, proto::ErrorCode::invalid_signature, "invalid signature");
    return std::nullopt;
  }
  // Comes after the proof, so only a client that holds the private key learns whether that key has
  // the rank.
  if (!is_final_boss(server, auth.identity_key, ip)) {
    note_refusal(server, ip, "not the Final Boss", fingerprint);
    send_not_final_boss(queue, request_id);
    return std::nullopt;
  }

  auto stored = server.with_store([&](store::Store& st) {
    for (auto& m : store::list_members(st))
      if (m.fingerprint == fingerprint) return m.name;
    return std::string();
  });
  // A member's stored name wins over the one the client sends, so the audit entry shows the name
  // the server knows.
  std::string name = stored.empty() ? display_name(auth.display_name, fingerprint) : stored;

  proto::AuthResult result;
  result.session = 0;
  result.role = 3;
  result.entree_channel = 0;
  result.waiting_for_admit = false;
  queue.try_push(server::OutItem{std::move(result), request_id});
  SPDLOG_INFO("remote admin connected ip={} fingerprint={} name={}", ip, fingerprint, name);

  session::record(server, name + " (remote)", "remote.login", server::records::RemoteLogin{fingerprint, ip}.to_json());
  return RemoteAdmin{auth.identity_key, std::move(name), fingerprint, ip};
}

}  // namespace korvan::remote
