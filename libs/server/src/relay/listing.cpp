/*
 * Keeps the server's entry on the server list in step with its settings. task runs one pass after
 * another until the server is gone, and waits between them for a timer or a wake-up. A pass calls
 * send on the pool, which compares the present settings with the content last applied and picks
 * withdraw, apply or heartbeat. The answer goes to the listing record, whose status sets the next
 * wait, and to the ApprovalGate, which notices a fresh approval.
 */
#include "coro_warnings.hpp"
#include "korvan/server/relay/listing.hpp"

#include <algorithm>
#include <cctype>

#include "korvan/base/unicode.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/base/version.hpp"

namespace korvan::listing {
namespace {

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto rest = s.substr(i);
    auto first = take_chars(rest, 1);
    if (first.empty()) break;
    if (trim_white_space(first).empty()) return true;
    i += first.size();
  }
  return false;
}

// Looks at the trimmed text, at most 120 bytes and not characters. There must be something before
// the @, and the domain needs a dot but may not begin with one.
bool valid_contact(std::string_view raw) {
  auto c = trim_white_space(raw);
  if (c.empty() || c.size() > 120 || has_white_space(c)) return false;
  auto at = c.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  auto domain = c.substr(at + 1);
  return !domain.empty() && domain.front() != '.' && domain.find('.') != std::string_view::npos;
}

// Checks the shape, four digits, two and two with dashes between, not whether such a day exists.
bool valid_date(std::string_view d) {
  if (d.size() != 10) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? d[i] != '-' : !std::isdigit(static_cast<unsigned char>(d[i]))) return false;
  }
  return true;
}

}  // namespace

// Returns the name of the first field that fails, or nullopt if none does. A listing that is off
// is not looked at further, so its other fields may hold anything.
std::optional<std::string> validate(const server::records::Listing& l, std::string_view name) {
  if (l.mode.empty() || l.mode == "off") return std::nullopt;
  if (l.mode != "open" && l.mode != "private") return "mode";
  if (trim_white_space(name).empty() || text::char_count(name) > 40 || has_line_break(name)) return "name";
  if (text::char_count(l.description) > 200 || has_line_break(l.description)) return "description";
  if (!valid_contact(l.contact)) return "contact";
  if (!l.terms) return "terms";
  if (!l.terms_version.empty() && !valid_date(l.terms_version)) return "terms_version";
  static constexpr std::string_view kLangs[] = {"multi", "en", "nl", "de", "fr", "es", "pt"};
  if (!l.server_lang.empty() && std::find(std::begin(kLangs), std::end(kLangs), l.server_lang) == std::end(kLangs))
    return "server_lang";
  return std::nullopt;
}

bool ApprovalGate::turned_approved(std::string_view mode, std::string_view status, bool change_pending,
                                   bool terms_expired) {
  // Reports the change, not the state, and remembers the state at each call. In open mode the
  // statuses pending, approved, approved, pending, approved give false, true, false, false, true.
  bool now = mode == "open" && status == "approved" && !change_pending && !terms_expired;
  bool turned = now && !approved_;
  approved_ = now;
  return turned;
}

}  // namespace korvan::listing

// The listing task.

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "korvan/base/encoding.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "alarm.hpp"

namespace korvan::listing {

// send compares this text with the one last applied, so changing the order or the set of values
// here makes an unchanged listing look new and brings another apply.
std::string content_text(std::string_view name, const server::records::Listing& l) {
  auto a = json::Value::array();
  a.push(json::Value(name));
  a.push(json::Value(l.description));
  a.push(json::Value(l.mode));
  a.push(json::Value(trim_white_space(l.contact)));
  a.push(json::Value(l.terms_version));
  a.push(json::Value(l.server_lang));
  return json::compact(a);
}

ListingCtx ListingCtx::of(const std::shared_ptr<server::Server>& server, relay::ListService service) {
  // The task holds these functions for as long as it runs; a shared pointer in them would keep the
  // server alive.
  std::weak_ptr<server::Server> weak = server;
  ListingCtx c;
  c.service = std::move(service);
  c.settings = [weak]() -> std::optional<std::pair<std::string, server::records::Listing>> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    auto config = s->config();
    if (!config->settings) return std::nullopt;
    return std::pair{config->settings->second.name, config->settings->second.listing};
  };
  c.people = [weak]() -> std::uint32_t {
    auto s = weak.lock();
    if (!s) return 0;
    return s->with_state([](server::State& st) {
      std::uint32_t n = 0;
      for (const auto& [id, e] : st.sessions().all())
        if (!e.user.bot) ++n;
      return n;
    });
  };
  c.max_users = [weak]() -> std::uint32_t {
    auto s = weak.lock();
    return s ? s->config()->max_users : 0;
  };
  c.relay_bytes = server->relay_bytes;
  c.clock = server->clock;
  return c;
}

void send(const identity::Identity& id, const ListingCtx& ctx, server::ListingRecord& status, ApprovalGate& gate) {
  auto settings = ctx.settings ? ctx.settings() : std::nullopt;
  if (!settings) return;
  const auto& [name, l] = *settings;
  const std::uint32_t people = ctx.people ? ctx.people() : 0;
  const std::uint32_t max = ctx.max_users ? ctx.max_users() : 0;
  const bool off = l.mode.empty() || l.mode == "off";
  const std::string content = off ? std::string() : content_text(name, l);
  const auto applied = status.last_applied();

  using server::ListAction;
  ListAction action;
  if (off) {
    if (!applied) {
      // Nothing listed: a later "open" starts a new approval.
      (void)gate.turned_approved("off", "", false, false);
      return;
    }
    action = ListAction::withdraw;
  } else {
    // The same content as last time needs no new application, just a sign of life.
    action = applied && *applied == content ? ListAction::heartbeat : ListAction::apply;
  }

  const std::uint64_t now = ctx.clock ? ctx.clock->unix_seconds() : 0;
  auto p = request(server::action_word(action), id, now);
  std::optional<std::uint64_t> reported;
  if (action != ListAction::withdraw) {
    if (max != 0) p.max = max;
    p.users = people;
    p.version = std::string(kBuildVersion);
  }
  if (action == ListAction::apply) {
    p.contact = std::string(trim_white_space(l.contact));
    p.description = l.description;
    p.lang = l.lang.empty() ? std::string("en") : l.lang;
    p.mode = l.mode;
    p.name = name;
    if (!l.server_lang.empty()) p.server_lang = l.server_lang;
    p.terms = l.terms;
    p.terms_version = l.terms_version;
  } else if (action == ListAction::heartbeat) {
    reported = ctx.relay_bytes ? ctx.relay_bytes->load() : 0;
    p.relay_bytes = *reported;
  }

  const auto word = server::action_word(action);
  auto answer = http_post(ctx.service.base, word, sign_envelope(id, p.to_json()), ctx.service.seams);
  if (!answer) {
    SPDLOG_INFO("server list not reached action={} error={}", word, answer.error().text());
    // The gate is not asked here, so a failed request does not count as a lost approval, and the
    // relay byte count stays for the next heartbeat.
    status.failed(answer.error().text());
    return;
  }
  // Takes off what was reported rather than setting zero: with 1000 reported and 200 more counted
  // during the request, 200 remain for the next heartbeat.
  if (reported && ctx.relay_bytes) ctx.relay_bytes->fetch_sub(*reported);
  const auto a = server::ListAnswer::from_json(*answer);
  // Once per approval, not on every approved pass: a password the owner sets
  // again while listed stays until the next approval.
  if (gate.turned_approved(l.mode, a.status, a.change_pending, a.terms_expired) && ctx.on_open_approved)
    ctx.on_open_approved();
  status.answered(action, a, content, ctx.clock ? ctx.clock->unix_seconds() : now);
  SPDLOG_INFO("server list action={} status={}", word, a.status);
}

asio::awaitable<void> task(std::shared_ptr<const identity::Identity> id, ListingCtx ctx,
                           std::weak_ptr<server::Server> weak, std::shared_ptr<korvan::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  auto alarm = std::make_shared<relay::Alarm>(ex, clock);
  // The listener is kept by the server, so it holds the alarm weakly and does nothing once the
  // alarm is gone.
  if (auto s = weak.lock()) s->listing_wake.set_listener([w = std::weak_ptr<relay::Alarm>(alarm)] {
    if (auto a = w.lock()) a->ring();
  });
  auto shared_ctx = std::make_shared<const ListingCtx>(std::move(ctx));
  // Made once for the whole task: with a new gate in each pass, an approval that simply continues
  // would look fresh again.
  auto gate = std::make_shared<ApprovalGate>();
  for (;;) {
    auto s = weak.lock();
    if (!s) co_return;
    // Raises before this pass are answered by it.
    (void)s->listing_wake.take();
    auto job = [id, shared_ctx, s, gate]() -> asio::awaitable<void> {
      send(*id, *shared_ctx, s->listing_record(), *gate);
      co_return;
    };
    try {
      // send blocks on the network, so it runs on the pool and leaves this executor free.
      co_await asio::co_spawn(shared_ctx->service.pool(), std::move(job), asio::use_awaitable);
    } catch (const std::exception&) {
      // A failed pass is dropped; the next one runs as usual.
    }
    const auto wait = s->listing_record().status() == "pending" ? kPendingInterval : kInterval;
    // Held through the wait, this would keep the server alive for the whole interval, and the lock
    // at the top of the loop would not fail.
    s.reset();
    co_await alarm->wait_for(wait);
  }
}

}  // namespace korvan::listing
