// Session events written straight to text: keys in declared order, 32-bit
// floats in their shortest single-precision form.
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "korvan/base/json.hpp"
#include "korvan/bridge/events.hpp"

namespace korvan::bridge {
namespace {

namespace ev = client::ev;

// Appends members to an object whose "{" is already written.
class Writer {
 public:
  Writer(std::string& out, bool first) : out_(out), first_(first) {}

  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::write_string(out_, k);
    out_.push_back(':');
  }
  void str(std::string_view k, std::string_view s) {
    key(k);
    json::write_string(out_, s);
  }
  void boolean(std::string_view k, bool b) {
    key(k);
    out_ += b ? "true" : "false";
  }
  template <class I>
    requires std::is_unsigned_v<I>
  void num(std::string_view k, I n) {
    key(k);
    number(n);
  }
  template <class I>
  void opt_num(std::string_view k, const std::optional<I>& n) {
    key(k);
    if (n)
      number(*n);
    else
      out_ += "null";
  }
  void f32(std::string_view k, float f) {
    key(k);
    json::write_f32(out_, f);  // null when not finite
  }
  void num_list(std::string_view k, std::span<const std::uint32_t> items) {
    key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_.push_back(',');
      number(items[i]);
    }
    out_.push_back(']');
  }
  void str_list(std::string_view k, std::span<const std::string_view> items) {
    key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_.push_back(',');
      json::write_string(out_, items[i]);
    }
    out_.push_back(']');
  }
  // Each element as an object of its own.
  template <class T, class F>
  void objects(std::string_view k, std::span<const T> items, F&& each) {
    key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_.push_back(',');
      out_.push_back('{');
      Writer w(out_, true);
      each(w, items[i]);
      out_.push_back('}');
    }
    out_.push_back(']');
  }
  template <class F>
  void object(std::string_view k, F&& body) {
    key(k);
    out_.push_back('{');
    Writer w(out_, true);
    body(w);
    out_.push_back('}');
  }
  void null(std::string_view k) {
    key(k);
    out_ += "null";
  }
 private:
  void number(std::uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  std::string& out_;
  bool first_;
};

void quote_value(Writer& w, const e2e::Quote& q) {
  w.object("quote", [&](Writer& o) {
    o.str("name", q.name);
    o.str("text", q.text);
  });
}

void person(Writer& w, const client::UserView& u) {
  w.num("session", u.session);
  w.str("name", u.name);
  w.str("fingerprint", u.fingerprint);
  w.str("short", u.short_);
  w.boolean("mute", u.mute);
  w.boolean("deaf", u.deaf);
  w.boolean("server_mute", u.server_mute);
  w.boolean("me", u.me);
  w.f32("volume", u.volume);
  w.opt_num("rtt_ms", u.rtt_ms);
  w.f32("loss_pct", u.loss_pct.value_or(0.0f));  // 0 without statistics
  w.str("safety", u.safety);
  w.num("role", u.role);
  w.boolean("waiting", u.waiting);
  w.num_list("custom_roles", u.custom_roles);
  w.num("priority_until", u.priority_until);
  w.boolean("bot", u.bot);
  w.objects("medals", std::span<const client::MedalView>(u.medals), [](Writer& m, const client::MedalView& x) {
    m.num("id", x.id);
    m.str("title", x.title);
    m.str("icon", x.icon);
    m.str("event", x.event);
    m.num("date", x.date);
    m.str("given_by", x.given_by);
  });
  w.num("seat", u.seat);
}

void people(Writer& w, std::string_view key, std::span<const client::UserView> list) {
  w.objects(key, list, [](Writer& o, const client::UserView& u) { person(o, u); });
}

void roles(Writer& w, std::string_view key, std::span<const client::RoleView> list) {
  w.objects(key, list, [](Writer& o, const client::RoleView& r) {
    o.num("id", r.id);
    o.str("name", r.name);
    o.str("color", r.color);
    o.str_list("rights", r.rights);
  });
}

void view(Writer& w, const client::SessionView& v) {
  w.str("server_name", v.server_name);
  w.str("server_version", v.server_version);
  w.str("ai_color", v.ai_color);
  w.num("session", v.session);
  w.opt_num("current", v.current);
  w.boolean("secured", v.secured);
  w.num("members", v.members);
  w.objects("channels", std::span<const client::ChannelView>(v.channels), [](Writer& o, const client::ChannelView& c) {
    o.num("id", c.id);
    o.num("parent", c.parent);
    o.str("name", c.name);
    o.str("topic", c.topic);
    o.boolean("has_password", c.has_password);
    o.num("min_role", c.min_role);
    o.num_list("allowed_roles", c.allowed_roles);
    o.boolean("chat_off", c.chat_off);
    o.boolean("ai", c.ai);
    o.boolean("temporary", c.temporary);
    o.num("depth", c.depth);
    people(o, "users", c.users);
  });
  w.boolean("mute", v.mute);
  w.boolean("deaf", v.deaf);
  w.num_list("whisper_channels", v.whisper_channels);
  w.num_list("whisper_sessions", v.whisper_sessions);
  w.boolean("whisper_ready", v.whisper_ready);
  w.num("my_role", v.my_role);
  w.str_list("my_rights", v.my_rights);
  roles(w, "roles", v.roles);
  roles(w, "custom_roles", v.custom_roles);
  people(w, "waiting", v.waiting);
  if (!v.floor) {
    w.null("floor");
    return;
  }
  w.object("floor", [&](Writer& f) {
    f.num("width", v.floor->width);
    f.num("height", v.floor->height);
    f.boolean("self_pick", v.floor->self_pick);
    f.objects("seats", std::span<const client::SeatView>(v.floor->seats), [](Writer& s, const client::SeatView& x) {
      s.num("id", x.id);
      s.str("label", x.label);
      s.num("x", x.x);
      s.num("y", x.y);
    });
    f.objects("tables", std::span<const client::TableView>(v.floor->tables),
              [](Writer& t, const client::TableView& x) {
                t.num("x", x.x);
                t.num("y", x.y);
                t.num("w", x.w);
                t.num("h", x.h);
                t.str("label", x.label);
              });
  });
}

struct Fields {
  Writer& w;

  void operator()(const ev::WebCert& e) {
    w.str("hash", e.hash);
    w.num("not_after", e.not_after);
    w.str("signature", e.signature);
    w.str("rtc_hash", e.rtc_hash);
    w.num("rtc_not_after", e.rtc_not_after);
    w.str("rtc_signature", e.rtc_signature);
    w.num("rtc_port", e.rtc_port);
  }
  void operator()(const ev::Announcement& e) {
    w.str("from", e.from);
    w.str("text", e.text);
    w.str("update_version", e.update_version);
    w.num("seconds", e.seconds);
  }
  void operator()(const ev::Invite& e) {
    w.str("code", e.code);
    w.str("link", e.link);
    w.str("app_link", e.app_link);
    w.str("internet_link", e.internet_link);
    w.str("internet_app_link", e.internet_app_link);
  }
  void operator()(const ev::Phase& e) {
    w.str("step", client::phase_name(e.step));
    w.str("detail", e.detail);
  }
  void operator()(const ev::Trust& e) {
    w.str("address", e.address);
    w.str("fingerprint", e.fingerprint);
    if (!e.damaged.empty()) w.str("damaged", e.damaged);
  }
  void operator()(const ev::KeyChanged& e) {
    w.str("address", e.address);
    w.str("expected", e.expected);
    w.str("actual", e.actual);
  }
  void operator()(const ev::LoggedIn& e) {
    w.str("server_name", e.server_name);
    w.str("identity", e.identity);
    w.str("server", e.server);
  }
  void operator()(const ev::Waiting&) {}
  void operator()(const ev::DirectLink& e) { w.str("link", e.link); }
  void operator()(const client::SessionView& e) { view(w, e); }
  void operator()(const ev::Talking& e) {
    w.num_list("sessions", e.sessions);
    w.num_list("whispering", e.whispering);
  }
  void operator()(const ev::Chat& e) {
    w.num("channel", e.channel);
    w.str("from", e.from);
    w.str("short", e.short_);
    w.str("text", e.text);
    if (e.quote) quote_value(w, *e.quote);
    w.boolean("me", e.me);
    w.num("at", e.at);
  }
  void operator()(const ev::Private& e) {
    w.num("peer", e.peer);
    w.str("peer_name", e.peer_name);
    w.str("peer_key", e.peer_key);
    w.str("from", e.from);
    w.str("short", e.short_);
    w.str("text", e.text);
    if (e.quote) quote_value(w, *e.quote);
    w.boolean("me", e.me);
    w.num("at", e.at);
  }
  void operator()(const ev::Image& e) {
    if (e.peer)
      w.object("peer", [&](Writer& p) {
        p.num("session", e.peer->session);
        p.str("name", e.peer->name);
        p.str("key", e.peer->key);
      });
    w.num("channel", e.channel);
    w.str("from", e.from);
    w.str("short", e.short_);
    w.str("mime", e.mime);
    w.str("data", e.data);
    w.num("width", e.width);
    w.num("height", e.height);
    w.boolean("me", e.me);
    w.num("at", e.at);
  }
  void operator()(const ev::Notice& e) {
    w.str("kind", client::notice_name(e.kind));
    w.str("name", e.name);
    w.str("channel", e.channel);
    w.str("detail", e.detail);
  }
  void operator()(const ev::Level& e) {
    w.f32("db", e.db);
    w.boolean("sending", e.sending);
    w.boolean("whispering", e.whispering);
  }
  void operator()(const ev::Stats& e) {
    w.opt_num("rtt_ms", e.rtt_ms);
    w.f32("loss_pct", e.loss_pct);
    w.num("jitter_ms", e.jitter_ms);
    w.boolean("saver", e.saver);
  }
  void operator()(const ev::AudioError& e) {
    w.str("device", e.device == client::AudioDevice::input ? "input" : "output");
    w.str("detail", e.detail);
  }
  void operator()(const ev::Ended& e) {
    w.str("reason", client::end_reason_name(e.reason));
    w.str("detail", e.detail);
    w.boolean("error", e.error);
  }
};

}  // namespace

void event_json(std::string& out, const client::UiEvent& e) {
  out.push_back('{');
  Writer w(out, true);
  w.str("type", client::event_name(e));
  std::visit(Fields{w}, e);
  out.push_back('}');
}

std::string event_json(const client::UiEvent& e) {
  std::string out;
  event_json(out, e);
  return out;
}

void write_person_list(std::string& out, std::string_view key, std::span<const client::UserView> list, bool first) {
  Writer w(out, first);
  people(w, key, list);
}

void write_quote(std::string& out, const std::optional<e2e::Quote>& quote, bool first) {
  Writer w(out, first);
  if (quote)
    quote_value(w, *quote);
  else
    w.null("quote");
}

}  // namespace korvan::bridge
