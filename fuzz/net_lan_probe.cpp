// The responder's judgement of any datagram: what it answers is exactly the
// probes parse_probe accepts, and every reply it sends passes the client's
// check with the probe's nonce and stays smaller than the probe.
#include <cstdlib>

#include "korvan/crypto/identity.hpp"
#include "korvan/net/lan.hpp"

namespace {

class Server : public korvan::lan::ServerInfo {
 public:
  std::string name() const override { return "Fuzz \xC3\xA9 hall with a name that runs on past sixty-four bytes"; }
  bool password_required() const override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvan;
  using korvan::lan::Clock;
  static const auto server_identity = [] {
    crypto::Key32 secret{};
    secret.fill(0x5A);
    return std::make_shared<const identity::Identity>(identity::Identity::from_secret(secret));
  }();
  static const auto server = std::make_shared<const Server>();
  static const asio::ip::udp::endpoint from(asio::ip::make_address_v4("192.168.7.7"), 50000);

  const ByteSpan datagram(data, size);
  auto nonce = lan::parse_probe(datagram);
  if (nonce) {
    const Bytes probe = lan::encode_probe(*nonce);
    if (!std::equal(probe.begin(), probe.begin() + 22, datagram.begin())) std::abort();
  }
  // A fresh responder per input keeps the rate window out of the way.
  lan::Responder responder(server_identity, lan::Ports{33700, 0}, server, Clock::now());
  auto reply = responder.answer(datagram, from, Clock::now());
  if (reply.has_value() != nonce.has_value()) std::abort();
  if (!reply) return 0;
  if (reply->size() > lan::kProbeSize) std::abort();
  auto found = lan::check_reply(*reply, from, *nonce);
  if (!found || found->address.port() != 33700 || !found->password) std::abort();
  return 0;
}
