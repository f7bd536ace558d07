/*
 * Runs the command-line client, either as a one-off measurement or as an interactive session. run
 * settles the server, name and password from the arguments or from prompts, then hands over to
 * measurement or interactive. In the interactive case a thread reading standard input and the
 * session's event callback both push into one InputQueue, and a single loop takes the items in
 * order of arrival, so the console state is touched by one thread only. The loop normally ends
 * with the session's Ended event, whose reason decides between success and an error.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "run.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <variant>

#include "console.hpp"
#include "korvan/base/files.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/client/address_file.hpp"
#include "korvan/client/links.hpp"
#include "korvan/client/session.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/platform/folders.hpp"
#include "korvan/platform/keystore.hpp"
#include "measure.hpp"

namespace korvan::cli {

namespace {

void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// End of input counts as an empty line and not as an error, so a prompt falls back to its default.
// The stream's flags are cleared there because std::getline would otherwise fail at once on each
// later call without trying to read. Only a bad stream or invalid UTF-8 gives an error.
expected<std::string, std::string> read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (std::cin.bad()) return unexpected(std::string("reading standard input failed"));
    std::cin.clear();
    return std::string();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!valid_utf8(line)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return line;
}

// An answer of nothing but white space counts as empty and gives the fallback, which may itself be
// empty. The caller has to check for that where a value is required.
expected<std::string, std::string> prompt(std::string_view label, std::string_view fallback) {
  out(fallback.empty() ? fmt::format("{}: ", label) : fmt::format("{} [{}]: ", label, fallback));
  auto line = read_line();
  if (!line) return line;
  const std::string_view t = trim_white_space(*line);
  return t.empty() ? std::string(fallback) : std::string(t);
}

// The password without echo where standard input is a terminal.
expected<std::string, std::string> hidden_prompt() {
  out("Server password (Enter if there is none): ");
  termios saved{};
  // The saved settings are valid only if tcgetattr succeeded, so both conditions guard the change
  // and the later restore. Piped input skips both and is read as it is.
  const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  auto line = read_line();
  // Restored before the result is looked at, so a failed read also leaves the terminal echoing
  // again. The newline is printed by hand because the user's Enter was not echoed either.
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    out("\n");
  }
  // Handed back untrimmed, unlike the answers from prompt, since spaces at either end may belong
  // to a password.
  return line;
}

// What the console loop reads: typed lines and the session's events.
struct ConsoleInput {
  struct Line {
    std::string text;
  };
  struct InputEnded {};
  std::variant<Line, client::UiEvent, InputEnded> item;
};

// Blocking queue with several producers and one consumer. The producer count tells a queue that is
// empty for now from one that will never fill again. A producer must join before the consumer
// first calls pop, or pop sees a count of zero and reports the end at once.
class InputQueue {
 public:
  void push(ConsoleInput in) {
    {
      std::lock_guard lock(m_);
      items_.push_back(std::move(in));
    }
    cv_.notify_one();
  }
  void join() {
    std::lock_guard lock(m_);
    ++producers_;
  }
  // Wakes the consumer even though no item was added: if this was the last producer, pop must stop
  // waiting and return nothing. One notification is enough because only one loop pops.
  void leave() {
    {
      std::lock_guard lock(m_);
      --producers_;
    }
    cv_.notify_one();
  }
  // Nothing once every producer has gone and nothing is left.
  std::optional<ConsoleInput> pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !items_.empty() || producers_ == 0; });
    // Items still queued when the last producer leaves are delivered first; the end is reported
    // only once the queue is empty too.
    if (items_.empty()) return std::nullopt;
    auto in = std::move(items_.front());
    items_.pop_front();
    return in;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<ConsoleInput> items_;
  int producers_ = 0;
};

// One producer's share of the queue; its end is the producer's leaving.
struct Producer {
  // Kept behind a shared_ptr so that one join is matched by exactly one leave, however many
  // holders there are. A plain copy would leave a second time without having joined.
  explicit Producer(std::shared_ptr<InputQueue> q) : queue(std::move(q)) { queue->join(); }
  ~Producer() { queue->leave(); }
  std::shared_ptr<InputQueue> queue;
};

// The parameters are references kept across suspensions, so the caller must keep the arguments
// alive until this finishes. run does so by awaiting it directly from its own frame.
asio::awaitable<expected<void, std::string>> measurement(const Args& args, const std::string& server,
                                                         const std::filesystem::path& folder) {
  auto ep = client::resolve_address(server);
  if (!ep) co_return unexpected(ep.error().text());
  const auto known = client::AddressFile::known_servers(folder);
  const auto pinned = known.find(server);
  // A first connection made only to learn the server's key. With a pinned key a mismatch stops the
  // measurement here, before any session is started; without one the key that was met is used
  // below.
  auto probe = co_await quic::connect(*ep, pinned);
  if (!probe) {
    if (probe.error().kind == LinkError::Kind::ServerKeyChanged)
      co_return unexpected(fmt::format("the key of this server has changed (known {}, now {}); measurement refused",
                                       probe.error().expected, probe.error().actual));
    co_return unexpected(probe.error().text());
  }
  const std::string fingerprint = identity::fingerprint(probe->server_key.bytes());
  link::close(probe->link, 0, "measurement");
  // known_servers.txt belongs to the desktop as well: a measurement never
  // pins, it trusts the key it just met for this run only and says so.
  if (!pinned && known.damaged()) out(damaged_pins_warning(known.damaged()->string()));
  if (!pinned) out(fmt::format("First connection. Server fingerprint: {}\n", fingerprint));
  // The sessions' fresh identities are sealed under a key that goes with the
  // run, so that a measurement leaves nothing of this account's behind.
  auto sealing = measure::TempFolder::make();
  if (!sealing) co_return unexpected(sealing.error());
  // Has to come before the sessions are started, because their identities are sealed with this
  // key. The folder object must also outlive the awaited run, since its destructor deletes the key
  // and everything else in it.
  keystore::use_machine_key(sealing->path() / "keystore.key");
  measure::RunConfig config;
  config.address = *ep;
  config.password = args.password;
  // Set on first contact as well, so the measuring sessions are held to the key the probe met and
  // don't accept just any key. first_contact below only changes what the report says.
  config.expected_fingerprint = fingerprint;
  config.channel = args.channel;
  config.seconds = clamp_measure(*args.measure);
  if (!pinned) config.first_contact = fingerprint;
  auto totals = co_await measure::run(std::move(config));
  // Only a failure is passed on. The totals themselves are dropped, as measure::run has already
  // printed the report.
  if (!totals) co_return unexpected(totals.error());
  co_return expected<void, std::string>{};
}

expected<void, std::string> interactive(const Args& args, const std::string& server, const std::string& name,
                                        const std::optional<std::string>& password,
                                        const std::filesystem::path& folder) {
  client::Settings settings = client::Settings::load(folder);
  // The option can only switch the saved talk mode to Always; without it the loaded mode stays.
  // The threshold, by contrast, is replaced by the argument each time.
  if (args.always) settings.audio.mode = client::TalkMode::Always;
  settings.audio.threshold_db = args.threshold;

  auto queue = std::make_shared<InputQueue>();
  client::SessionConfig config;
  // The server text may be a link, which can bring an invite code and a server key along with the
  // address. Anything that doesn't parse as one is taken whole as the address.
  if (auto link = client::parse_link(server)) {
    config.address = link->address;
    config.invite_code = link->invite;
    config.server_key = link->key;
  } else {
    config.address = server;
  }
  config.data_dir = folder;
  config.name = name;
  config.password = password;
  config.join_channel = args.channel;
  config.client = "korvan-cli";
  config.with_audio = true;

  // Joined here, on the calling thread, and then moved into the event callback. The session
  // therefore counts as a producer until that callback is destroyed.
  auto session_producer = std::make_shared<Producer>(queue);
  // The relay path's pool and broker state live as long as the program.
  const auto transport = client::quic_transport();
  client::SessionOptions session_options;
  session_options.transport = transport;
  auto session = client::SessionHandle::spawn(std::move(config), std::move(settings),
                                              [p = std::move(session_producer)](client::UiEvent e) {
                                                p->queue->push(ConsoleInput{std::move(e)});
                                              },
                                              std::move(session_options));
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  // Detached because a blocking getline can't be interrupted when the session ends first. The
  // thread may outlive this function, so it captures nothing by reference and holds the queue
  // through its own Producer, which is created before the thread starts and so before the first
  // pop.
  std::thread([p = std::make_shared<Producer>(queue)] {
    for (;;) {
      std::string line;
      if (!std::getline(std::cin, line)) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Invalid UTF-8 ends the input just as end of file does. The session itself goes on without
      // a keyboard until it ends by its own event.
      if (!valid_utf8(line)) break;
      p->queue->push(ConsoleInput{ConsoleInput::Line{std::move(line)}});
    }
    p->queue->push(ConsoleInput{ConsoleInput::InputEnded{}});
  }).detach();

  ConsoleState state;
  state.join_channel = args.channel;
  bool asking = false;  // the trust question waits for its answer
  bool input_ended = false;
  while (auto in = queue->pop()) {
    if (auto* line = std::get_if<ConsoleInput::Line>(&in->item)) {
      // While the question is open, the next line taken is the answer and never a command. Lines
      // queued ahead of the question were already handled as commands, because the queue keeps the
      // order of arrival.
      if (asking) {
        asking = false;
        session.send(client::cmd::Trust{trust_answer(line->text)});
        continue;
      }
      auto r = handle_line(line->text, state);
      out(r.output);
      if (r.command) session.send(std::move(*r.command));
      continue;
    }
    if (std::holds_alternative<ConsoleInput::InputEnded>(in->item)) {
      input_ended = true;
      // No answer can come any more, so an open question is settled with a no; otherwise the
      // session would be left waiting for a reply.
      if (asking) {
        asking = false;
        out("\n");
        session.send(client::cmd::Trust{false});
      }
      continue;
    }
    const auto& event = std::get<client::UiEvent>(in->item);
    if (auto* end = std::get_if<client::ev::Ended>(&event)) {
      const std::string text = end_text(end->reason, end->detail);
      // A key not trusted is no connection: a script that runs this must see it failed.
      if (end->error || end->reason == client::EndReason::untrusted) return unexpected(text);
      out(text + "\n");
      return {};
    }
    if (std::holds_alternative<client::ev::Trust>(event)) {
      out(show_event(event, state));
      // Without someone at a terminal to answer, the answer is no.
      if (!terminal || input_ended) {
        out("\n");
        session.send(client::cmd::Trust{false});
      } else {
        asking = true;
      }
      continue;
    }
    out(show_event(event, state));
  }
  // Reached only when both producers have left and the queue is drained without an Ended event;
  // this counts as a normal end.
  return {};
}

}  // namespace

// A missing, unreadable or invalid file gives two empty strings, which the prompts treat as having
// no default. It is a convenience and never a reason to fail.
Last read_last(const std::filesystem::path& folder) {
  Last last;
  auto text = files::read_file(folder / kLastFile);
  if (!text || !valid_utf8(*text)) return last;
  std::string_view t = *text;
  // Cuts one line off the front of t on each call, so the order of the calls is the file's format.
  // Without a newline the rest is the last line and t becomes empty: "host\r\nAnna" gives "host",
  // then "Anna", and a further call would give "".
  auto take = [&] {
    const auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(trim_white_space(line));
  };
  last.server = take();
  last.name = take();
  return last;
}

// Writes what read_last reads, the server first and the name second; the two must change together.
// The password is not among the things stored.
std::string last_text(std::string_view server, std::string_view name) { return fmt::format("{}\n{}\n", server, name); }

// Takes the arguments by value so that they live in the coroutine's frame, where the references
// passed on to measurement stay valid across suspensions.
asio::awaitable<expected<void, std::string>> run(Args args) {
  const std::filesystem::path folder = args.data_dir ? *args.data_dir : paths::client_data_dir();
  std::string server, name;
  std::optional<std::string> password;
  // With a server on the command line nothing is asked and the remembered answers are neither read
  // nor replaced, which suits scripts.
  if (args.server) {
    server = *args.server;
    name = args.name.value_or("Player");
    password = args.password;
  } else {
    const Last last = read_last(folder);
    out(fmt::format("Korvan {}\n", kVersion));
    auto s = prompt("Server (IP address or name)", last.server);
    if (!s) co_return unexpected(s.error());
    if (s->empty()) co_return unexpected(std::string("no server given"));
    server = *s;
    if (!args.name) {
      auto n = prompt("Your name", last.name.empty() ? std::string("Player") : last.name);
      if (!n) co_return unexpected(n.error());
      name = *n;
    } else {
      name = *args.name;
    }
    if (!args.password) {
      auto p = hidden_prompt();
      if (!p) co_return unexpected(p.error());
      // Just pressing Enter leaves the password unset, which is not the same as an empty one.
      if (!p->empty()) password = *p;
    } else {
      password = args.password;
    }
    // The folder must exist before the file can be written into it. A failure of either step ends
    // the run before any connection is made.
    if (auto d = files::private_dir(folder); !d) co_return unexpected(d.error().text());
    if (auto w = files::write_atomic(folder / kLastFile, last_text(server, name)); !w) co_return unexpected(w.error().text());
  }
  if (args.measure) co_return co_await measurement(args, server, folder);
  // An ordinary blocking call, not an awaited one: the thread running this coroutine does nothing
  // else until the interactive session is over.
  co_return interactive(args, server, name, password, folder);
}

}  // namespace korvan::cli
