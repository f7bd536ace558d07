// The peer driver's handling of what the browser's channels carry: each
// input is a run of events (channel opens, messages, closes) for one peer.
#include <cstddef>
#include <cstdint>

#include "rtc/peer.hpp"

namespace {

using namespace korvan;
using namespace korvan::rtc;

// A scripted transport for PeerCore: poll_output replays what the loop below puts in out, and
// writes are taken and dropped until close() makes them fail.
class ScriptStack final : public Stack {
 public:
  std::deque<StackOutput> out;
  StackOutput poll_output(TimePoint now) override {
    // With nothing scripted, the answer is a wake-up one second after now rather than an event.
    if (out.empty()) return Wake{now + std::chrono::seconds(1)};
    auto o = std::move(out.front());
    out.pop_front();
    return o;
  }
  bool handle_datagram(ByteSpan, TimePoint) override { return true; }
  void handle_timeout(TimePoint) override {}
  // Ids start at 3 and go up by two. They stay odd even when the 16-bit counter wraps from 65535
  // to 1, after which ids repeat.
  std::optional<std::uint16_t> open_channel(std::string_view, ChannelOptions) override { return next_ += 2; }
  bool channel_open(std::uint16_t) const override { return !closed_; }
  std::size_t buffered_amount(std::uint16_t) const override { return 0; }
  std::size_t queued() const override { return 0; }
  WriteResult write(std::uint16_t, ByteSpan) override { return closed_ ? WriteResult::Failed : WriteResult::Taken; }
  void close_channel(std::uint16_t) override {}
  void close() override { closed_ = true; }
  bool closed() const override { return closed_; }
  std::optional<std::array<std::uint8_t, 32>> exporter() const override { return std::nullopt; }

 private:
  std::uint16_t next_ = 1;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stack = std::make_unique<ScriptStack>();
  // Taken before the unique_ptr moves into core. The move leaves the object where it is, so script
  // can still feed it, but only while core keeps the stack.
  auto* script = stack.get();
  auto handle = std::make_shared<PeerHandle>();
  auto [opened, answer] = make_answer<bool>();
  // The clock never advances during an input, so a result depends on the order of events and not
  // on elapsed time.
  TimePoint now{std::chrono::hours(1)};
  PeerCore core(std::move(stack), PeerSetup{}, handle, std::move(opened), now);
  ByteReader r(ByteSpan(data, size));
  std::uint8_t op = 0;
  // Each record is [op u8][channel u8][length u16][bytes]. The run stops at an incomplete header
  // or as soon as the core reports its end.
  while (!core.ended() && r.read_u8(op)) {
    std::uint8_t ch = 0;
    std::uint16_t len = 0;
    ByteSpan body;
    if (!r.read_u8(ch) || !r.read_u16(len)) break;
    if (!r.read_bytes(std::min<std::size_t>(len, r.remaining()), body)) break;
    StackEvent e;
    // Eight channel ids make collisions likely: bytes 2 and 10 both mean channel 2, so repeated
    // opens and messages on unopened channels occur.
    e.channel = ch % 8;
    switch (op % 4) {
      case 0:
        e.kind = StackEvent::Kind::ChannelOpen;
        e.label = body.empty() ? "b" : std::string(as_chars(body.first(std::min<std::size_t>(body.size(), 2))));
        break;
      case 1:
        e.kind = StackEvent::Kind::ChannelMessage;
        e.data.assign(body.begin(), body.end());
        break;
      case 2:
        e.kind = StackEvent::Kind::ChannelClosed;
        break;
      default:
        // A close goes straight to the core as a command, with the unreduced byte ch, and skips
        // the event queue and the step below.
        core.apply_command(PeerCommand{PeerCommand::Close{ch, Bytes(body.begin(), body.end())}}, now);
        continue;
    }
    script->out.push_back(std::move(e));
    (void)core.step(now);
    core.pump_streams();
    // Readers take what they are given, as a session would.
    while (auto s = handle->incoming->try_pop()) (void)s->reader->q.try_pop();
    while (handle->datagrams->try_pop()) {
    }
  }
  // Reached however the loop ended, so a core that has already ended is wound down too.
  core.wind_down(now);
  return 0;
}
