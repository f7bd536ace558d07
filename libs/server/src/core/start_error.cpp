#include "korvan/server/start_error.hpp"

#include <fmt/format.h>

#include "korvan/base/files.hpp"
#include "korvan/base/json.hpp"
#include "korvan/server/core/data_dir.hpp"

namespace korvan::net {

bool port_is_free(const asio::ip::address& ip, std::uint16_t port) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  asio::error_code ec;
  asio::ip::udp::endpoint at(ip, port);
  s.open(at.protocol(), ec);
  if (!ec) s.bind(at, ec);
  return !ec;
}

}  // namespace korvan::net

namespace korvan::json {
using start_error::StartError;

const Record<StartError>& record_of<StartError>::get() {
  static const Field<StartError> fields[] = {
      field<&StartError::code>("code", Need::required),
      field<&StartError::port>("port", Need::required),
      field<&StartError::suggest>("suggest", Need::required),
  };
  static const Record<StartError> rec{"StartError", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::start_error {

std::optional<StartError> from_failure(std::string_view text, const asio::ip::udp::endpoint& bind,
                                       const std::optional<asio::ip::udp::endpoint>& web) {
  if (!net::is_addr_in_use(text)) return std::nullopt;
  StartError e;
  e.port = bind.port();
  if (web && net::port_is_free(bind.address(), bind.port()) && !net::port_is_free(web->address(), web->port()))
    e.port = web->port();
  e.suggest = suggest_port(bind.address(), bind.port(), web.has_value());
  return e;
}

std::optional<std::uint16_t> suggest_port(const asio::ip::address& ip, std::uint16_t start, bool browsers) {
  for (unsigned k = 1; k <= 50; ++k) {
    auto c = static_cast<std::uint16_t>(start + 10 * k);
    if (c < start || c < 1024 || c > 65534) continue;
    if (!net::port_is_free(ip, c)) continue;
    if (browsers && !net::port_is_free(ip, static_cast<std::uint16_t>(c + 1))) continue;
    return c;
  }
  return std::nullopt;
}

std::string to_file_text(const StartError& e) { return json::pretty(json::to_value(e, json::Layout::file)); }

expected<void, server::Error> write(const StartError& e, const std::filesystem::path& folder) {
  if (auto w = files::write_atomic(folder / "start-error.json", to_file_text(e)); !w)
    return unexpected(server::Error::file(w.error().text()));
  return {};
}

void clear(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove(folder / "start-error.json", ec);
}

std::string message(const StartError& e, const asio::ip::udp::endpoint& bind,
                    const std::optional<asio::ip::udp::endpoint>& web) {
  auto text = fmt::format("UDP port {} is already used by another program or server on this PC.", e.port);
  if (e.suggest) {
    auto web_part = web ? fmt::format(" --web {}:{}", web->address().to_string(), *e.suggest + 1) : std::string();
    text += fmt::format(
        " Port {0} is free: use it with `korvan-server port {0}` and start again, or for this run only with "
        "--bind {1}:{0}{2}.",
        *e.suggest, bind.address().to_string(), web_part);
  }
  return text;
}

}  // namespace korvan::start_error

namespace korvan::main {

expected<server::Settings, server::Error> set_port(const std::filesystem::path& folder, std::uint32_t port) {
  if (port < 1024 || port > 65534) return unexpected(server::Error::refused("port must be 1024-65534"));
  auto s = server::Settings::load(folder);
  KORVAN_TRY(s);
  s->port = static_cast<std::uint16_t>(port);
  if (s->web_port != 0) s->web_port = static_cast<std::uint16_t>(port + 1);
  KORVAN_TRY(server::Settings::save(*s, folder));
  start_error::clear(folder);
  return *s;
}

}  // namespace korvan::main
