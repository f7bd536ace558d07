// Session events written straight to text from their tables of fields: keys
// in the tables' order, 32-bit floats in their shortest single-precision form.
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "korvan/base/json.hpp"
#include "korvan/base/json_read.hpp"
#include "korvan/bridge/events.hpp"

namespace korvan::bridge {
// Apart from the other writers and readers of the same records.
namespace event_text {
namespace {

namespace ev = client::ev;

// Appends members to an object whose "{" is already written.
class Writer {
 public:
  // first tells whether the open object is still empty. Pass false when members were already
  // written, or the comma before the next one will be missing. The string is held by reference and
  // must outlive the writer.
  Writer(std::string& out, bool first) : out_(out), first_(first) {}

  // Every value method starts here, which keeps the commas right whatever is written or left out.
  // With first true, num("id", 7) and then boolean("on", true) append "id":7,"on":true with one
  // comma between them.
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
  // bool also counts as unsigned for std::is_unsigned_v, so this constraint does not keep it out.
  // The put overloads below send it to boolean instead.
  template <class I>
    requires std::is_unsigned_v<I>
  void num(std::string_view k, I n) {
    key(k);
    number(n);
  }
  // An empty optional still writes its key, with null as the value, so the page finds the key in
  // either case. number takes a std::uint64_t, so this is meant for unsigned types.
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
  // Commas depend on the index and not on first_, which belongs to the surrounding object. The
  // items 3 and 5 give [3,5], and an empty list gives [].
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
      // Each element gets a writer of its own that starts with first true, so its first member has
      // no comma. It appends to the same string, and the outer first_ is left alone. Two elements
      // with an id come out as [{"id":1},{"id":2}].
      Writer w(out_, true);
      each(w, items[i]);
      out_.push_back('}');
    }
    out_.push_back(']');
  }
  // The body runs once, before object returns, so callers may pass lambdas that capture locals by
  // reference. If the body writes nothing, the result is {}.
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
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars always has room
    // and its error code needs no check. It adds no terminator, hence the append up to r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  std::string& out_;
  bool first_;
};

// A member's value as the page reads it.
void put(Writer& w, std::string_view k, std::string_view s) { w.str(k, s); }
// A const char* would pick this overload, because pointer to bool is a built-in conversion and
// string_view is not. Text members therefore need a string type.
void put(Writer& w, std::string_view k, bool b) { w.boolean(k, b); }
void put(Writer& w, std::string_view k, float f) { w.f32(k, f); }
// bool is ruled out because it would pass as unsigned. A signed integer or a double fits no
// overload exactly and is ambiguous between bool and float, so a new member of such a type fails
// to compile until it gets its own overload.
template <class I>
  requires(std::is_unsigned_v<I> && !std::is_same_v<I, bool>)
void put(Writer& w, std::string_view k, I n) {
  w.num(k, n);
}
// Suits optional numbers. An optional struct cannot be turned into a number, which is why quote,
// peer and floor have writers of their own.
template <class I>
void put(Writer& w, std::string_view k, const std::optional<I>& n) {
  w.opt_num(k, n);
}
void put(Writer& w, std::string_view k, const std::vector<std::uint32_t>& items) { w.num_list(k, items); }
void put(Writer& w, std::string_view k, const std::vector<std::string_view>& items) { w.str_list(k, items); }

// A field of a record's table: its key and how it is written.
template <class T>
struct Put {
  std::string_view key;
  // A plain function pointer keeps the tables constexpr. A lambda can stand here as long as it
  // captures nothing; what it needs arrives through the three arguments.
  void (*write)(Writer&, std::string_view key, const T&);
};

// The order of the rows is the order of the keys in the text. A row may write nothing at all, and
// the commas still come out right because key() adds them, not this loop.
template <class T, std::size_t N>
void put_fields(Writer& w, const Put<T> (&table)[N], const T& x) {
  for (const auto& f : table) f.write(w, f.key, x);
}

// Takes the struct from the member pointer, so a row's type follows from its member. A row pasted
// into the table of another record does not compile.
template <auto Ptr>
using owner_of = typename json::detail::member_traits<decltype(Ptr)>::owner;

// The member is a template argument and not a stored value, so each row gets its own function with
// the signature Put expects.
template <auto Ptr>
void put_member(Writer& w, std::string_view k, const owner_of<Ptr>& x) {
  put(w, k, x.*Ptr);
}
// Table is a reference template argument, so the element's table has to be declared before the
// table that uses it. That is why kMedal comes before kPerson, kPerson before kChannel, and
// kChannel before kView.
template <auto Ptr, const auto& Table>
void put_objects(Writer& w, std::string_view k, const owner_of<Ptr>& x) {
  using E = typename std::remove_cvref_t<decltype(x.*Ptr)>::value_type;
  w.objects(k, std::span<const E>(x.*Ptr), [](Writer& o, const E& e) { put_fields(o, Table, e); });
}

// The member as its type is written.
template <auto Ptr>
constexpr Put<owner_of<Ptr>> field(std::string_view key) {
  return {key, &put_member<Ptr>};
}
// A list member, each element an object of the element's table.
template <auto Ptr, const auto& Table>
constexpr Put<owner_of<Ptr>> objects(std::string_view key) {
  return {key, &put_objects<Ptr, Table>};
}
// Written by its own function (names of enumerators, fields left out).
template <class T>
constexpr Put<T> custom(std::string_view key, void (*write)(Writer&, std::string_view, const T&)) {
  // The function gets the key but decides itself whether to write it. The rows below use this for
  // enum names, for keys left out, for a default of 0 and for a null object.
  return {key, write};
}

constexpr Put<e2e::Quote> kQuote[] = {
    field<&e2e::Quote::name>("name"),
    field<&e2e::Quote::text>("text"),
};

// Writes the key "quote" itself. Changing the key in a table row that uses put_quote would
// therefore not change the text.
void quote_value(Writer& w, const e2e::Quote& q) {
  w.object("quote", [&](Writer& o) { put_fields(o, kQuote, q); });
}
// The quote only where there is one.
template <class T>
void put_quote(Writer& w, std::string_view, const T& e) {
  // Without a quote the key is missing altogether, while write_quote below writes it with null.
  // Readers of the two texts have to expect different things.
  if (e.quote) quote_value(w, *e.quote);
}

using client::MedalView;
constexpr Put<MedalView> kMedal[] = {
    field<&MedalView::id>("id"),
    field<&MedalView::title>("title"),
    field<&MedalView::icon>("icon"),
    field<&MedalView::event>("event"),
    field<&MedalView::date>("date"),
    field<&MedalView::given_by>("given_by"),
};

using client::UserView;
// Used for the users of a channel, for the waiting list of the session and by write_person_list,
// so a row added here shows up in all three. The member is short_ because short is a C++ keyword;
// the key has no underscore.
constexpr Put<UserView> kPerson[] = {
    field<&UserView::session>("session"),
    field<&UserView::name>("name"),
    field<&UserView::fingerprint>("fingerprint"),
    field<&UserView::short_>("short"),
    field<&UserView::mute>("mute"),
    field<&UserView::deaf>("deaf"),
    field<&UserView::server_mute>("server_mute"),
    field<&UserView::me>("me"),
    field<&UserView::volume>("volume"),
    field<&UserView::rtt_ms>("rtt_ms"),
    custom<UserView>("loss_pct",  // 0 without statistics
                     [](Writer& w, std::string_view k, const UserView& u) { w.f32(k, u.loss_pct.value_or(0.0f)); }),
    field<&UserView::safety>("safety"),
    field<&UserView::role>("role"),
    field<&UserView::waiting>("waiting"),
    field<&UserView::custom_roles>("custom_roles"),
    field<&UserView::priority_until>("priority_until"),
    field<&UserView::bot>("bot"),
    objects<&UserView::medals, kMedal>("medals"),
    field<&UserView::seat>("seat"),
};

// Does for a list passed in by the caller what objects<..., kPerson> does for a member, so both
// give the same text for a person.
void people(Writer& w, std::string_view key, std::span<const UserView> list) {
  w.objects(key, list, [](Writer& o, const UserView& u) { put_fields(o, kPerson, u); });
}

using client::RoleView;
constexpr Put<RoleView> kRole[] = {
    field<&RoleView::id>("id"),
    field<&RoleView::name>("name"),
    field<&RoleView::color>("color"),
    field<&RoleView::rights>("rights"),
};

using client::ChannelView;
// A channel does not hold other channels. The session lists them side by side, and parent and
// depth are what the page has to rebuild the tree from.
constexpr Put<ChannelView> kChannel[] = {
    field<&ChannelView::id>("id"),
    field<&ChannelView::parent>("parent"),
    field<&ChannelView::name>("name"),
    field<&ChannelView::topic>("topic"),
    field<&ChannelView::has_password>("has_password"),
    field<&ChannelView::min_role>("min_role"),
    field<&ChannelView::allowed_roles>("allowed_roles"),
    field<&ChannelView::chat_off>("chat_off"),
    field<&ChannelView::ai>("ai"),
    field<&ChannelView::temporary>("temporary"),
    field<&ChannelView::depth>("depth"),
    objects<&ChannelView::users, kPerson>("users"),
};

using client::SeatView;
constexpr Put<SeatView> kSeat[] = {
    field<&SeatView::id>("id"),
    field<&SeatView::label>("label"),
    field<&SeatView::x>("x"),
    field<&SeatView::y>("y"),
};

using client::TableView;
constexpr Put<TableView> kTable[] = {
    field<&TableView::x>("x"),
    field<&TableView::y>("y"),
    field<&TableView::w>("w"),
    field<&TableView::h>("h"),
    field<&TableView::label>("label"),
};

using client::FloorView;
constexpr Put<FloorView> kFloor[] = {
    field<&FloorView::width>("width"),
    field<&FloorView::height>("height"),
    field<&FloorView::self_pick>("self_pick"),
    objects<&FloorView::seats, kSeat>("seats"),
    objects<&FloorView::tables, kTable>("tables"),
};

using client::SessionView;
// Writes the whole session on each event and not the changes since the last one. Roles and
// custom_roles share kRole, and waiting people have the same shape as channel users.
constexpr Put<SessionView> kView[] = {
    field<&SessionView::server_name>("server_name"),
    field<&SessionView::server_version>("server_version"),
    field<&SessionView::ai_color>("ai_color"),
    field<&SessionView::session>("session"),
    field<&SessionView::current>("current"),
    field<&SessionView::secured>("secured"),
    field<&SessionView::members>("members"),
    objects<&SessionView::channels, kChannel>("channels"),
    field<&SessionView::mute>("mute"),
    field<&SessionView::deaf>("deaf"),
    field<&SessionView::whisper_channels>("whisper_channels"),
    field<&SessionView::whisper_sessions>("whisper_sessions"),
    field<&SessionView::whisper_ready>("whisper_ready"),
    field<&SessionView::my_role>("my_role"),
    field<&SessionView::my_rights>("my_rights"),
    objects<&SessionView::roles, kRole>("roles"),
    objects<&SessionView::custom_roles, kRole>("custom_roles"),
    objects<&SessionView::waiting, kPerson>("waiting"),
    custom<SessionView>("floor",
                        [](Writer& w, std::string_view k, const SessionView& v) {
                          // The key is kept with null when there is no floor, unlike "quote" and
                          // "peer" in the events, which disappear.
                          if (!v.floor)
                            w.null(k);
                          else
                            w.object(k, [&](Writer& f) { put_fields(f, kFloor, *v.floor); });
                        }),
};

constexpr Put<ev::WebCert> kWebCert[] = {
    field<&ev::WebCert::hash>("hash"),
    field<&ev::WebCert::not_after>("not_after"),
    field<&ev::WebCert::signature>("signature"),
    field<&ev::WebCert::rtc_hash>("rtc_hash"),
    field<&ev::WebCert::rtc_not_after>("rtc_not_after"),
    field<&ev::WebCert::rtc_signature>("rtc_signature"),
    field<&ev::WebCert::rtc_port>("rtc_port"),
};

constexpr Put<ev::Announcement> kAnnouncement[] = {
    field<&ev::Announcement::from>("from"),
    field<&ev::Announcement::text>("text"),
    field<&ev::Announcement::update_version>("update_version"),
    field<&ev::Announcement::seconds>("seconds"),
};

constexpr Put<ev::Invite> kInvite[] = {
    field<&ev::Invite::code>("code"),
    field<&ev::Invite::link>("link"),
    field<&ev::Invite::app_link>("app_link"),
    field<&ev::Invite::internet_link>("internet_link"),
    field<&ev::Invite::internet_app_link>("internet_app_link"),
};

// The enumerator goes out as the name that phase_name gives it. The page depends on that text and
// not on the numeric value, so enumerators can be reordered freely.
constexpr Put<ev::Phase> kPhase[] = {
    custom<ev::Phase>("step",
                      [](Writer& w, std::string_view k, const ev::Phase& e) { w.str(k, client::phase_name(e.step)); }),
    field<&ev::Phase::detail>("detail"),
};

constexpr Put<ev::Trust> kTrust[] = {
    field<&ev::Trust::address>("address"),
    field<&ev::Trust::fingerprint>("fingerprint"),
    custom<ev::Trust>("damaged",  // only when the saved key could not be read
                      [](Writer& w, std::string_view k, const ev::Trust& e) {
                        // An empty string means there is nothing to report, and the key is then
                        // left out, so the page can test for its presence.
                        if (!e.damaged.empty()) w.str(k, e.damaged);
                      }),
};

constexpr Put<ev::KeyChanged> kKeyChanged[] = {
    field<&ev::KeyChanged::address>("address"),
    field<&ev::KeyChanged::expected>("expected"),
    field<&ev::KeyChanged::actual>("actual"),
};

constexpr Put<ev::LoggedIn> kLoggedIn[] = {
    field<&ev::LoggedIn::server_name>("server_name"),
    field<&ev::LoggedIn::identity>("identity"),
    field<&ev::LoggedIn::server>("server"),
};

constexpr Put<ev::DirectLink> kDirectLink[] = {
    field<&ev::DirectLink::link>("link"),
};

constexpr Put<ev::Talking> kTalking[] = {
    field<&ev::Talking::sessions>("sessions"),
    field<&ev::Talking::whispering>("whispering"),
};

constexpr Put<ev::Chat> kChat[] = {
    field<&ev::Chat::channel>("channel"),
    field<&ev::Chat::from>("from"),
    field<&ev::Chat::short_>("short"),
    field<&ev::Chat::text>("text"),
    custom<ev::Chat>("quote", &put_quote<ev::Chat>),
    field<&ev::Chat::me>("me"),
    field<&ev::Chat::at>("at"),
};

// Carries the peer's session, name and key where kChat has a channel. The other rows match kChat,
// including the quote that may be missing.
constexpr Put<ev::Private> kPrivate[] = {
    field<&ev::Private::peer>("peer"),
    field<&ev::Private::peer_name>("peer_name"),
    field<&ev::Private::peer_key>("peer_key"),
    field<&ev::Private::from>("from"),
    field<&ev::Private::short_>("short"),
    field<&ev::Private::text>("text"),
    custom<ev::Private>("quote", &put_quote<ev::Private>),
    field<&ev::Private::me>("me"),
    field<&ev::Private::at>("at"),
};

constexpr Put<ev::ImagePeer> kImagePeer[] = {
    field<&ev::ImagePeer::session>("session"),
    field<&ev::ImagePeer::name>("name"),
    field<&ev::ImagePeer::key>("key"),
};

constexpr Put<ev::Image> kImage[] = {
    custom<ev::Image>("peer",  // only for a private image
                      [](Writer& w, std::string_view k, const ev::Image& e) {
                        // A missing peer leaves the key out. The channel row is written in both
                        // cases, so "peer" is what tells a private image from one in a channel.
                        if (e.peer) w.object(k, [&](Writer& p) { put_fields(p, kImagePeer, *e.peer); });
                      }),
    field<&ev::Image::channel>("channel"),
    field<&ev::Image::from>("from"),
    field<&ev::Image::short_>("short"),
    field<&ev::Image::mime>("mime"),
    field<&ev::Image::data>("data"),
    field<&ev::Image::width>("width"),
    field<&ev::Image::height>("height"),
    field<&ev::Image::me>("me"),
    field<&ev::Image::at>("at"),
};

constexpr Put<ev::Notice> kNotice[] = {
    custom<ev::Notice>("kind",
                       [](Writer& w, std::string_view k, const ev::Notice& e) { w.str(k, client::notice_name(e.kind)); }),
    field<&ev::Notice::name>("name"),
    field<&ev::Notice::channel>("channel"),
    field<&ev::Notice::detail>("detail"),
};

constexpr Put<ev::Level> kLevel[] = {
    field<&ev::Level::db>("db"),
    field<&ev::Level::sending>("sending"),
    field<&ev::Level::whispering>("whispering"),
};

constexpr Put<ev::Stats> kStats[] = {
    field<&ev::Stats::rtt_ms>("rtt_ms"),
    field<&ev::Stats::loss_pct>("loss_pct"),
    field<&ev::Stats::jitter_ms>("jitter_ms"),
    field<&ev::Stats::saver>("saver"),
};

constexpr Put<ev::AudioError> kAudioError[] = {
    custom<ev::AudioError>("device",
                           [](Writer& w, std::string_view k, const ev::AudioError& e) {
                             // Any value other than input is written as "output", so a third kind
                             // of device would need a case of its own here.
                             w.str(k, e.device == client::AudioDevice::input ? "input" : "output");
                           }),
    field<&ev::AudioError::detail>("detail"),
};

constexpr Put<ev::Ended> kEnded[] = {
    custom<ev::Ended>("reason",
                      [](Writer& w, std::string_view k, const ev::Ended& e) {
                        w.str(k, client::end_reason_name(e.reason));
                      }),
    field<&ev::Ended::detail>("detail"),
    field<&ev::Ended::error>("error"),
};

// The visitor for UiEvent: one overload per kind of event, each naming its table. std::visit needs
// a match for every alternative, so a new event normally stops the build until it has a table and
// a line here.
struct Fields {
  Writer& w;

  void operator()(const ev::WebCert& e) { put_fields(w, kWebCert, e); }
  void operator()(const ev::Announcement& e) { put_fields(w, kAnnouncement, e); }
  void operator()(const ev::Invite& e) { put_fields(w, kInvite, e); }
  void operator()(const ev::Phase& e) { put_fields(w, kPhase, e); }
  void operator()(const ev::Trust& e) { put_fields(w, kTrust, e); }
  void operator()(const ev::KeyChanged& e) { put_fields(w, kKeyChanged, e); }
  void operator()(const ev::LoggedIn& e) { put_fields(w, kLoggedIn, e); }
  // Has no members to add, so the event consists of its "type" alone.
  void operator()(const ev::Waiting&) {}
  void operator()(const ev::DirectLink& e) { put_fields(w, kDirectLink, e); }
  // The one alternative that comes from client itself and not from client::ev.
  void operator()(const SessionView& e) { put_fields(w, kView, e); }
  void operator()(const ev::Talking& e) { put_fields(w, kTalking, e); }
  void operator()(const ev::Chat& e) { put_fields(w, kChat, e); }
  void operator()(const ev::Private& e) { put_fields(w, kPrivate, e); }
  void operator()(const ev::Image& e) { put_fields(w, kImage, e); }
  void operator()(const ev::Notice& e) { put_fields(w, kNotice, e); }
  void operator()(const ev::Level& e) { put_fields(w, kLevel, e); }
  void operator()(const ev::Stats& e) { put_fields(w, kStats, e); }
  void operator()(const ev::AudioError& e) { put_fields(w, kAudioError, e); }
  void operator()(const ev::Ended& e) { put_fields(w, kEnded, e); }
};

}  // namespace
}  // namespace event_text

// Appends to out without clearing it, so a caller can put text before the event or collect several
// in one string.
void event_json(std::string& out, const client::UiEvent& e) {
  using namespace event_text;
  out.push_back('{');
  Writer w(out, true);
  // "type" goes first and uses up the writer's first slot, so every field after it gets a comma.
  // No field table may use "type" as a key, or the object would hold it twice.
  w.str("type", client::event_name(e));
  // Fields refers to this same writer and does not copy it, so the comma state carries on from
  // "type" into the fields.
  std::visit(Fields{w}, e);
  out.push_back('}');
}

std::string event_json(const client::UiEvent& e) {
  std::string out;
  event_json(out, e);
  return out;
}

// Adds one member and no braces: the caller opens and closes the object and says through first
// whether it is still empty. With first false, key "k" and an empty list, it appends ,"k":[] to
// the text.
void write_person_list(std::string& out, std::string_view key, std::span<const client::UserView> list, bool first) {
  using namespace event_text;
  Writer w(out, first);
  people(w, key, list);
}

// Always writes the key, with null for a missing quote. As above, the caller owns the braces.
// Since a member is added in either case, whatever the caller writes next needs a comma.
void write_quote(std::string& out, const std::optional<e2e::Quote>& quote, bool first) {
  using namespace event_text;
  Writer w(out, first);
  if (quote)
    quote_value(w, *quote);
  else
    w.null("quote");
}

}  // namespace korvan::bridge
