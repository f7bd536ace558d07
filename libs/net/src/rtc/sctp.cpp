/*
 * Runs SCTP associations on usrsctp without its threads, with the Sctp object's own pointer
 * serving as the AF_CONN address. Packets given to receive() and time given by the shared ticker
 * make the library call back, and the callbacks fill the object's packet and event queues. The
 * owner then drains these with take_packet() and take_event(). The ticker wakes each owner whose
 * queues are not empty. The lock is not recursive, so callbacks, which run while a caller holds
 * it, must not call the public methods that take it.
 */
#include "sctp.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <asio/steady_timer.hpp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace korvan::rtc {
namespace {

struct socket* so(void* p) { return static_cast<struct socket*>(p); }

// The library answers this option (its output queues' size) but its public
// header leaves it out.
constexpr int kGetSndbufUse = 0x00001101;
// Receives the answer to kGetSndbufUse, so its layout has to match what the library writes.
struct SockStat {
  sctp_assoc_t assoc_id;
  std::uint32_t total_sndbuf;
  std::uint32_t total_recv_buf;
};

// Guards the library as well as live(), ticker() and the queues of each Sctp.
std::mutex& lib_mutex() {
  static std::mutex m;
  return m;
}

// The live associations; a callback for one that is gone is dropped.
std::set<Sctp*>& live() {
  static std::set<Sctp*> s;
  return s;
}

// The library's way out for packets. The address is the pointer given to usrsctp_register_address,
// and it is looked up in live() before anything is read through it.
int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto* s = static_cast<Sctp*>(addr);
  if (live().contains(s)) s->on_packet(buffer, length);
  return 0;
}

// The callback owns the data buffer: on_data() frees it on one path and the else branch on the
// other. The payload id arrives in network byte order and is turned here.
int receive_cb(struct socket*, union sctp_sockstore, void* data, size_t datalen, struct sctp_rcvinfo rcv, int flags,
               void* ulp_info) {
  auto* s = static_cast<Sctp*>(ulp_info);
  if (s && live().contains(s)) {
    s->on_data(data, datalen, rcv.rcv_sid, ntohl(rcv.rcv_ppid), flags);
  } else {
    std::free(data);
  }
  return 1;
}

// Runs its body once per process. Callers hold lib_mutex(), which is what protects the plain flag.
void init_once() {
  static bool done = false;
  if (done) return;
  done = true;
  usrsctp_init_nothreads(0, conn_output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // Partial reliability, which send() needs for max_retransmits.
  usrsctp_sysctl_set_sctp_pr_enable(1);
  // Stream reconfiguration, which reset() needs to reset a single stream.
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_blackhole(2);
  std::atexit([] {
    std::unique_lock lock(lib_mutex());
    // Fails harmlessly while sockets are still open at exit.
    (void)usrsctp_finish();
  });
}

// The one timer of all associations.
struct Ticker {
  std::unique_ptr<asio::steady_timer> timer;
  std::map<Sctp*, std::function<void()>> wakes;
  std::chrono::steady_clock::time_point last;
};
Ticker& ticker() {
  static Ticker t;
  return t;
}

void schedule(asio::any_io_executor ex);

// One round of the ticker: hands the elapsed time to the library, collects the wakes under the
// lock, calls them after releasing it, then arms the next round.
void tick() {
  std::vector<std::function<void()>> wake;
  asio::any_io_executor ex;
  {
    std::unique_lock lock(lib_mutex());
    auto& t = ticker();
    const auto now = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.last).count();
    if (ms > 0) {
      usrsctp_handle_timers(static_cast<std::uint32_t>(ms));
      // Advances by the whole milliseconds handed over rather than to now, so the rest is kept.
      // After 10.7 ms the library gets 10, and 0.7 ms counts towards the next round; otherwise its
      // clock would fall behind.
      t.last += std::chrono::milliseconds(ms);
    }
    for (auto& [s, fn] : t.wakes)
      if (fn && s->pending_locked()) wake.push_back(fn);
    if (t.wakes.empty()) {
      t.timer.reset();
      return;
    }
    ex = t.timer->get_executor();
  }
  // Called without the lock, since a wake that drains the queues through take_packet() would
  // otherwise deadlock.
  for (auto& fn : wake) fn();
  schedule(ex);
}

void schedule(asio::any_io_executor ex) {
  std::unique_lock lock(lib_mutex());
  auto& t = ticker();
  // The timer is gone if the last association ended while the wakes ran; the ticker then stops
  // here.
  if (!t.timer) return;
  t.timer->expires_after(std::chrono::milliseconds(10));
  // Destroying the timer cancels the wait, which arrives here as an error and does not tick again.
  t.timer->async_wait([](std::error_code ec) {
    if (!ec) tick();
  });
  (void)ex;
}

}  // namespace

Sctp::Sctp(asio::any_io_executor ex, std::function<void()> wake) : wake_(std::move(wake)) {
  bool start_ticker = false;
  {
    std::unique_lock lock(lib_mutex());
    init_once();
    // Comes before the socket exists, so that callbacks find the object from the start.
    live().insert(this);
    usrsctp_register_address(this);
    sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receive_cb, nullptr, 0, this);
    // If no socket could be made, the object stays down: connect() does nothing and send() returns
    // Failed.
    if (sock_) {
      // Calls into the library are made under the process-wide lock, so one that blocked would
      // stall all associations. With this, a full send buffer shows up as NotNow in send().
      usrsctp_set_non_blocking(so(sock_), 1);
      struct linger lg{1, 0};  // closing sends ABORT
      usrsctp_setsockopt(so(sock_), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      struct sctp_assoc_value av{};
      av.assoc_id = SCTP_ALL_ASSOC;
      av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
      usrsctp_setsockopt(so(sock_), IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
      int one = 1;
      // Sends small messages at once instead of holding them back to bundle them.
      usrsctp_setsockopt(so(sock_), IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one);
      int buf = 1024 * 1024;
      usrsctp_setsockopt(so(sock_), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
      usrsctp_setsockopt(so(sock_), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      struct sctp_initmsg init{};
      init.sinit_num_ostreams = kMaxStreams;
      init.sinit_max_instreams = kMaxStreams;
      usrsctp_setsockopt(so(sock_), IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
      // Subscribes to the notifications that on_notification() receives; without them neither Up,
      // Lost nor StreamReset would be queued.
      for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT}) {
        struct sctp_event ev{};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_type = type;
        ev.se_on = 1;
        usrsctp_setsockopt(so(sock_), IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
      }
      struct sockaddr_conn local{};
      local.sconn_family = AF_CONN;
      local.sconn_port = htons(kSctpPort);
      local.sconn_addr = this;
      usrsctp_bind(so(sock_), reinterpret_cast<struct sockaddr*>(&local), sizeof local);
    }
    auto& t = ticker();
    t.wakes[this] = wake_;
    // Only an association that finds no timer starts one, and its executor then runs the wakes of
    // all the others too. With an empty executor none is started, and time moves only through
    // advance_timers() or another association's ticker.
    if (!t.timer && ex) {
      t.timer = std::make_unique<asio::steady_timer>(ex);
      t.last = std::chrono::steady_clock::now();
      start_ticker = true;
    }
  }
  // Outside the block above because schedule() takes the same lock.
  if (start_ticker) schedule(ex);
}

Sctp::~Sctp() {
  std::unique_lock lock(lib_mutex());
  auto& t = ticker();
  t.wakes.erase(this);
  // The last one stops the ticker; the next starts one on its own executor.
  if (t.wakes.empty()) t.timer.reset();
  // Erased before the close, so the ABORT that closing produces is dropped and not queued on an
  // object being destroyed.
  live().erase(this);
  if (sock_) usrsctp_close(so(sock_));
  usrsctp_deregister_address(this);
}

void Sctp::connect() {
  std::unique_lock lock(lib_mutex());
  if (!sock_) return;
  struct sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(kSctpPort);
  // The remote address is this object too: the library hands it back to conn_output with each
  // packet.
  remote.sconn_addr = this;
  (void)usrsctp_connect(so(sock_), reinterpret_cast<struct sockaddr*>(&remote), sizeof remote);
  struct sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  // The path MTU is fixed rather than probed, since probing could try packets too large for a DTLS
  // record. This is set after connecting, when the peer's address is known to the association.
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kSctpMtu;
  (void)usrsctp_setsockopt(so(sock_), IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
}

void Sctp::receive(ByteSpan packet) {
  std::unique_lock lock(lib_mutex());
  // After abort() the address is still registered, so late packets are turned away here.
  if (gone_) return;
  // Can call conn_output and receive_cb before it returns, so replies and events may be waiting as
  // soon as this is done.
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
}

std::optional<Bytes> Sctp::take_packet() {
  std::unique_lock lock(lib_mutex());
  if (packets_.empty()) return std::nullopt;
  Bytes b = std::move(packets_.front());
  packets_.pop_front();
  return b;
}

std::optional<SctpEvent> Sctp::take_event() {
  std::unique_lock lock(lib_mutex());
  if (events_.empty()) return std::nullopt;
  SctpEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Hands over one whole message. Taken means that it is in the library's send buffer, NotNow that
// the same message can be tried again later, and Failed that the association is not up or the
// library refused it.
WriteResult Sctp::send(std::uint16_t stream, std::uint32_t ppid, ByteSpan data, const ChannelOptions& options) {
  std::unique_lock lock(lib_mutex());
  if (!sock_ || !up_ || gone_) return WriteResult::Failed;
  struct sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (options.ordered ? 0 : SCTP_UNORDERED);
  if (options.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *options.max_retransmits;
  }
  // SCTP cannot carry an empty message, so one zero byte stands in for it. The receiver can tell
  // the two apart only by the payload id, which the caller must choose to match, such as
  // kPpidStringEmpty.
  const std::uint8_t zero = 0;
  const void* p = data.empty() ? &zero : data.data();
  const std::size_t n = data.empty() ? 1 : data.size();
  const ssize_t r = usrsctp_sendv(so(sock_), p, n, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (r >= 0) return WriteResult::Taken;
  return errno == EWOULDBLOCK || errno == EAGAIN ? WriteResult::NotNow : WriteResult::Failed;
}

void Sctp::reset(std::uint16_t stream) {
  std::unique_lock lock(lib_mutex());
  if (!sock_ || !up_ || gone_) return;
  // The struct ends in an open list of stream ids, so the buffer adds room for exactly one.
  std::uint8_t buf[sizeof(struct sctp_reset_streams) + sizeof(std::uint16_t)]{};
  auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf);
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = stream;
  (void)usrsctp_setsockopt(so(sock_), IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, sizeof buf);
}

void Sctp::abort() {
  std::unique_lock lock(lib_mutex());
  if (!sock_) return;
  // SO_LINGER of 0: closing aborts the association.
  usrsctp_close(so(sock_));
  // Keeps the destructor from closing the socket a second time.
  sock_ = nullptr;
  gone_ = true;
  up_ = false;
}

std::optional<std::chrono::milliseconds> Sctp::srtt() const {
  std::unique_lock lock(lib_mutex());
  if (!sock_ || !up_) return std::nullopt;
  struct sctp_status st{};
  socklen_t len = sizeof st;
  if (usrsctp_getsockopt(so(sock_), IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return std::nullopt;
  return std::chrono::milliseconds(st.sstat_primary.spinfo_srtt);
}

// Gives 0 when the association is down or the option fails, so 0 alone does not prove that
// everything was acknowledged.
std::size_t Sctp::queued() const {
  std::unique_lock lock(lib_mutex());
  if (!sock_ || !up_) return 0;
  SockStat st{};
  socklen_t len = sizeof st;
  if (usrsctp_getsockopt(so(sock_), IPPROTO_SCTP, kGetSndbufUse, &st, &len) != 0) return 0;
  return st.total_sndbuf;
}

void Sctp::advance_timers(std::uint32_t ms) {
  std::unique_lock lock(lib_mutex());
  init_once();
  usrsctp_handle_timers(ms);
}

void Sctp::on_packet(const void* data, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(data);
  packets_.emplace_back(b, b + n);
}

// Gathers the parts of a message per stream until MSG_EOR and then queues it whole. Takes
// ownership of the buffer and frees it at the end.
void Sctp::on_data(void* data, std::size_t n, std::uint16_t stream, std::uint32_t ppid, int flags) {
  if (!data) return;
  const auto* b = static_cast<const std::uint8_t*>(data);
  if (flags & MSG_NOTIFICATION) {
    on_notification(b, n);
  } else {
    Bytes& part = partial_[stream];
    // A part that would pass the limit replaces the gathered bytes with kMaxMessage + 1 zeros.
    // Later parts then fail this test too, and the size check at MSG_EOR drops the message without
    // an event.
    if (part.size() + n <= kMaxMessage) part.insert(part.end(), b, b + n);
    else part.assign(kMaxMessage + 1, 0);  // marks it too long
    if (flags & MSG_EOR) {
      Bytes whole = std::move(part);
      // Removes the entry so the next message on this stream starts empty.
      partial_.erase(stream);
      if (whole.size() <= kMaxMessage) events_.push_back(SctpEvent{SctpEvent::Kind::Message, stream, ppid, std::move(whole), false});
    }
  }
  std::free(data);
}

void Sctp::on_notification(const std::uint8_t* data, std::size_t n) {
  union sctp_notification note;
  if (n < sizeof(note.sn_header)) return;
  std::memset(&note, 0, sizeof note);
  // Copied into a zeroed union because the raw bytes may be unaligned or shorter than the union;
  // fields that were not delivered read as zero.
  std::memcpy(&note, data, std::min(n, sizeof note));
  switch (note.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (note.sn_assoc_change.sac_state == SCTP_COMM_UP) {
        // Up is queued only on the change from down to up. Lost has no such check, so a shutdown
        // followed by its completion can queue it twice, and whoever takes the events must accept
        // a repeat.
        if (!up_) events_.push_back(SctpEvent{SctpEvent::Kind::Up, 0, 0, {}, false});
        up_ = true;
      } else if (note.sn_assoc_change.sac_state == SCTP_COMM_LOST ||
                 note.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
                 note.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
        up_ = false;
        events_.push_back(SctpEvent{SctpEvent::Kind::Lost, 0, 0, {}, false});
      }
      return;
    case SCTP_SHUTDOWN_EVENT:
      up_ = false;
      events_.push_back(SctpEvent{SctpEvent::Kind::Lost, 0, 0, {}, false});
      return;
    case SCTP_STREAM_RESET_EVENT: {
      const auto flags = note.sn_strreset_event.strreset_flags;
      // A refused or failed reset changed nothing, so no event is queued for it.
      if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      const bool incoming = (flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
      const std::size_t header = offsetof(struct sctp_stream_reset_event, strreset_stream_list);
      // Bounded by the bytes received as well as by the length the event states. With a 12-byte
      // header and a length of 16, the loop reads ids at offsets 12 and 14.
      const std::size_t len = std::min<std::size_t>(note.sn_strreset_event.strreset_length, n);
      for (std::size_t off = header; off + 2 <= len; off += 2) {
        std::uint16_t id = 0;
        // Read from the original bytes and not from note, since the list can run past the end of
        // the union.
        std::memcpy(&id, data + off, 2);
        events_.push_back(SctpEvent{SctpEvent::Kind::StreamReset, id, 0, {}, incoming});
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace korvan::rtc
