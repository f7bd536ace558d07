/*
 * Runs a server inside this program on two threads of its own io loop. start_host() turns the
 * settings into a start configuration, binds the sockets, starts the threads, fills the stored
 * status and, when asked, starts the router thread; a failure after the Host is made leaves the
 * cleanup to its destructor. stop() is the orderly end: it removes the router mappings, drains the
 * server on the still running loop and gives the ports time to come free before it joins the
 * threads. The destructor alone skips the draining.
 */
#include "korvan/desktop/host.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <system_error>

#include "korvan/client/address_file.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/desktop/status.hpp"
#include "korvan/server/admin/command.hpp"
#include "korvan/server/admin/execute.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/password.hpp"
#include "korvan/server/core/start_error.hpp"

namespace korvan::desktop {

namespace {

std::string blank_trimmed(std::string_view s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool shows_port_taken(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("10048") != std::string::npos || lower.find("in use") != std::string::npos;
}

// A host on port 33700 is written bare; on 40000 it becomes host:40000.
std::string address_text(const std::string& host, std::uint16_t port) {
  return port == 33700 ? host : host + ":" + std::to_string(port);
}

}  // namespace

// The name is trimmed and blank channels are dropped: "" and " Chat " leave just "Chat". A list
// with nothing left gets "General", so the server starts with at least one channel.
server::StartConfig host_config(const client::HostSettings& settings, const std::optional<std::string>& password,
                                const std::filesystem::path& server_dir) {
  server::StartConfig c;
  c.name = blank_trimmed(settings.name);
  for (const auto& ch : settings.channels)
    if (auto t = blank_trimmed(ch); !t.empty()) c.channels.push_back(std::move(t));
  if (c.channels.empty()) c.channels.push_back("General");
  c.password = password;
  c.data_dir = server_dir;
  const auto any = asio::ip::address(asio::ip::address_v4::any());
  c.bind = asio::ip::udp::endpoint(any, settings.port);
  // The web endpoint takes the port after the server's, 33701 for 33700. A 0 stays 0, so that the
  // system picks both ports.
  const std::uint16_t web = settings.port == 0 ? 0 : (settings.port == 65535 ? 65535 : settings.port + 1);
  c.web = asio::ip::udp::endpoint(any, web);
  c.lan = !c.bind.address().is_loopback();
  return c;
}

expected<std::unique_ptr<Host>, Error> start_host(const HostStart& start) {
  auto config = host_config(start.settings, start.password, start.server_dir);
  // Without the user's identity the server still runs, with nobody as its host.
  if (auto me = client::identity_load_or_create(start.client_dir))
    config.owner_key = Bytes(me->public_key().begin(), me->public_key().end());

  auto id = identity::load_or_create_server_key(start.server_dir);
  if (!id) return unexpected(Error::failed(id.error().text()));

  std::unique_ptr<Host> h(new Host());
  // Another server in the folder does not stop the host; only the Boss Room's
  // view of it is then that server's. The host has no admin API: a console
  // that finds the folder held is told so at once, not to wait for one.
  if (auto lock = paths::lock_data_dir(start.server_dir, paths::AdminApi::hosted)) h->folder_lock_ = std::move(*lock);
  // Kept apart because config is moved into the call below, while the address and port are still
  // needed for the failure text and the router check.
  const auto bind = config.bind;
  auto started = server::bind_and_start(h->io_.get_executor(), std::move(config), *id);
  if (!started) {
    const auto& f = started.error();
    std::string text = f.kind == server::StartFailure::Kind::password ? "password: " + f.text()
                                                                       : "server could not start: " + f.text();
    // A taken port gets a fixed form that carries the numbers: port_in_use:33700:33710 when 33710
    // is suggested, port_in_use:33700 when nothing is.
    if (shows_port_taken(text)) {
      auto suggest = start_error::suggest_port(bind.address(), bind.port(), true);
      text = "port_in_use:" + std::to_string(bind.port()) + (suggest ? ":" + std::to_string(*suggest) : "");
    }
    return unexpected(Error::refused(std::move(text)));
  }
  h->handle_ = std::move(*started);

  asio::error_code ec;
  // The port is read back from the socket, since a configured 0 is replaced by the system's choice
  // at the bind.
  const auto bound = h->handle_.endpoint->local_endpoint();
  const std::uint16_t port = bound.port();

  try {
    for (int i = 0; i < 2; ++i)
      h->threads_.emplace_back([io = &h->io_] {
        pthread_setname_np(pthread_self(), "korvan-host");
        io->run();
      });
  } catch (const std::system_error& e) {
    // If the second thread cannot be made, the first is already running; stopping the loop lets
    // the destructor join it.
    h->io_.stop();
    return unexpected(Error::failed(e.what()));
  }

  auto& s = h->status_;
  s.running = true;
  s.name = blank_trimmed(start.settings.name);
  s.port = port;
  if (auto lan = net::lan_address()) s.lan_address = address_text(*lan, port);
  s.local_address = address_text("127.0.0.1", port);
  s.fingerprint = identity::fingerprint(h->handle_.server->identity.public_key());
  s.password = start.password && !start.password->empty();
  h->hostname_ = blank_trimmed(start.settings.hostname);

  // By now the threads run, so a router thread that cannot start ends the whole host: the return
  // destroys h, which stops the loop and joins them.
  if (start.settings.open_router && !bind.address().is_loopback()) {
    auto router = RouterThread::start(h->ports(), start.notify, start.options.router);
    if (!router) return unexpected(std::move(router.error()));
    h->router_ = std::move(*router);
  }

  // The page connects to its own server without the trust question.
  auto full = host_status(*h);
  (void)client::AddressFile::known_servers(start.client_dir).set(full.local_address, full.fingerprint);
  return h;
}

// The ports really bound, the server's first, then the browser endpoint's if there is one. The
// router maps them and stop() waits for them to come free.
std::vector<std::uint16_t> Host::ports() const {
  std::vector<std::uint16_t> out{status_.port};
  if (handle_.browser) out.push_back(handle_.browser->endpoint->local_endpoint().port());
  return out;
}

// Null or empty removes the password. The hash is made before anything changes, so when it fails
// the server and the stored status stay as they were.
expected<void, Error> Host::set_password(const std::optional<std::string>& password) {
  std::optional<std::string> hash;
  if (password && !password->empty()) {
    auto h = password::hash(*password);
    if (!h) return unexpected(Error::failed("password: " + h.error().text()));
    hash = std::move(*h);
  }
  handle_.server->update_config([&](server::Config& c) { c.password_hash = hash; });
  status_.password = hash.has_value();
  return {};
}

// Runs the admin "status" command directly on the server object. A failure gives 0, which a caller
// cannot tell from an empty server.
std::uint64_t Host::people() {
  auto command = admin::Command::from_json_str(R"({"cmd":"status"})");
  if (!command || !handle_.server) return 0;
  auto answer = admin::execute(*handle_.server, std::move(*command));
  if (!answer) return 0;
  const json::Value* people = answer->find("people");
  if (!people || people->kind() != json::Value::Kind::u64) return 0;
  return people->as_u64();
}

void Host::stop() {
  if (stopped_) return;
  stopped_ = true;
  router_.reset();
  if (handle_.server) {
    // The drain runs on the host's own threads, so the loop has to be alive here. Calling stop()
    // from one of those threads would end in a thread joining itself.
    auto done = asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          // The sockets go with the last handler that holds them, soon after
          // the endpoints have closed; the next start may want the same ports.
          const auto ports = this->ports();
          const auto any = asio::ip::address(asio::ip::address_v4::any());
          auto released = [&] {
            return std::all_of(ports.begin(), ports.end(), [&](std::uint16_t p) { return net::port_is_free(any, p); });
          };
          handle_.stop();
          co_await handle_.drained();
          asio::steady_timer timer(co_await asio::this_coro::executor);
          // The browser endpoint lingers up to a second for its sessions' closes.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
          // Checked about every 5 ms for up to 3 s; after that the stop goes on even with a port
          // still held.
          while (!released() && std::chrono::steady_clock::now() < until) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
          }
        },
        asio::use_future);
    done.wait();
  }
  // Tasks that the stop left waiting (timers, the LAN answer) are dropped
  // with the loop; the threads only finish the handler they run.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// A Host dropped without stop(), as when start_host() fails, still has to join: destroying a
// joinable std::thread ends the program.
Host::~Host() {
  if (stopped_) return;
  router_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace korvan::desktop
