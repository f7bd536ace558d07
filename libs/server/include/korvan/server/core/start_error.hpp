#pragma once
// start-error.json: why the last start failed when its UDP port was taken,
// and a free port to use instead.
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "korvan/base/expected.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/core/settings.hpp"

namespace korvan::start_error {

struct StartError {
  std::string code = "port_in_use";
  std::optional<std::uint16_t> suggest;
  std::uint16_t port = 0;
  bool operator==(const StartError&) const = default;
};

// A record only when the failure is a taken port.
std::optional<StartError> from_failure(const server::Error& failure, const asio::ip::udp::endpoint& bind,
                                       const std::optional<asio::ip::udp::endpoint>& web);
std::optional<std::uint16_t> suggest_port(const asio::ip::address& ip, std::uint16_t start, bool browsers);
std::string to_file_text(const StartError& e);
expected<void, server::Error> write(const StartError& e, const std::filesystem::path& folder);
void clear(const std::filesystem::path& folder);
// The message a person sees for a taken port.
std::string message(const StartError& e, const asio::ip::udp::endpoint& bind,
                    const std::optional<asio::ip::udp::endpoint>& web);

}  // namespace korvan::start_error

KORVAN_RECORD(korvan::start_error::StartError)

namespace korvan::net {
bool port_is_free(const asio::ip::address& ip, std::uint16_t port);
}  // namespace korvan::net

namespace korvan::main {
expected<server::Settings, server::Error> set_port(const std::filesystem::path& folder, std::uint32_t port);
}  // namespace korvan::main
