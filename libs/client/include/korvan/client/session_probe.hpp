#pragma once
// What a measurement watches of a session, and the loss it may simulate.
// Every call comes on the session's thread; a session without a probe
// works as ever.
#include <chrono>
#include <cstdint>
#include <span>

#include "korvan/base/bytes.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/media/voice_policy.hpp"

namespace korvan::client {

class SessionProbe {
 public:
  virtual ~SessionProbe() = default;
  // The time between pings, and between the link statistics they feed.
  virtual std::chrono::milliseconds ping_every() const { return std::chrono::seconds(2); }
  // A ping sent with stamp t, and a pong for stamp t that came at now_ms;
  // both on the session's time (ms since its loop started).
  virtual void ping(std::uint64_t /*t*/) {}
  virtual void pong(std::uint64_t /*t*/, std::uint64_t /*now_ms*/) {}
  // Every event of the end-to-end session, before the session acts on it.
  virtual void event(std::uint32_t /*own_session*/, const e2e::Event& /*event*/) {}
  // A voice datagram about to go out; false holds it back.
  virtual bool send_voice(ByteSpan /*datagram*/) { return true; }
  // A frame mixed for the speakers as it goes to the device, the playout it
  // came from, and the device's callbacks so far that found nothing to play.
  virtual void mixed(std::span<const float> /*frame*/, const media::VoicePlayout& /*playout*/,
                     std::uint64_t /*underruns*/) {}
};

}  // namespace korvan::client
