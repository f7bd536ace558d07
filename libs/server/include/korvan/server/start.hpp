#pragma once
// Turning a start configuration into a running server, and stopping it.
#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/udp.hpp>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/server/server.hpp"

namespace korvan::server {

inline constexpr std::string_view kVersion = "1.6.0";

struct StartConfig {
  std::string name;
  std::vector<std::string> channels;
  std::optional<std::string> password;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::uint32_t> newcomer_role;
  asio::ip::udp::endpoint bind;
  std::optional<asio::ip::udp::endpoint> web;  // browser access is not served yet
  bool lan = true;
  // Where LAN discovery is answered; tests move it off 33702.
  asio::ip::udp::endpoint lan_bind{asio::ip::address_v4::any(), 33702};
  std::shared_ptr<Clock> clock = system_clock();
};

// The UDP endpoint clients connect to, bound before the start.
class ClientEndpoint {
 public:
  virtual ~ClientEndpoint() = default;
  virtual std::optional<asio::ip::udp::endpoint> local_endpoint() const = 0;
  // Closes every connection with the code and reason, and stops accepting.
  virtual void close(std::uint32_t code, const std::string& reason) = 0;
  virtual std::size_t connections() const = 0;
};

// Holds the UDP port for the QUIC transport, which takes it over.
class BoundUdpEndpoint final : public ClientEndpoint {
 public:
  static expected<std::unique_ptr<BoundUdpEndpoint>, std::string> bind(const asio::any_io_executor& ex,
                                                                      const asio::ip::udp::endpoint& at);
  std::optional<asio::ip::udp::endpoint> local_endpoint() const override;
  void close(std::uint32_t code, const std::string& reason) override;
  std::size_t connections() const override { return 0; }

 private:
  explicit BoundUdpEndpoint(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  asio::ip::udp::socket socket_;
};

struct StartFailure {
  enum class Kind { password, other } kind = Kind::other;
  std::string text;
};

struct ServerHandle {
  std::unique_ptr<ClientEndpoint> endpoint;
  std::shared_ptr<Server> server;
  std::shared_ptr<AdminContext> admin;
  bool lan_answering = false;
  // One per task the start left running; emitted at stop.
  std::list<asio::cancellation_signal> tasks;

  void cancel_tasks();
  // The stop sequence; returns whether a restart was asked for.
  bool stop();
};

expected<ServerHandle, StartFailure> start(const asio::any_io_executor& ex, StartConfig config,
                                           const identity::Identity& id, std::unique_ptr<ClientEndpoint> endpoint);

}  // namespace korvan::server
