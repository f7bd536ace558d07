/*
 * Lets the server core use a transport link through its own SessionLink interface. session_link
 * wraps a Link in a TransportLink, whose methods pass calls on to the link functions and translate
 * the results into the core's types.
 */
#include "korvan/server/session/link.hpp"

namespace korvan::session {
namespace {

class TransportLink final : public server::SessionLink {
 public:
  explicit TransportLink(Link l) : link_(std::move(l)) {}
  server::LinkKind kind() const override {
    switch (link_.kind()) {
      case Link::Kind::Quic:
        return server::LinkKind::quic;
      case Link::Kind::WebTransport:
        return server::LinkKind::webtransport;
      case Link::Kind::WebRtc:
        return server::LinkKind::webrtc;
    }
    return server::LinkKind::quic;
  }
  void close(std::uint32_t code, const std::string& reason) override { link::close(link_, code, reason); }
  server::LinkStats stats() const override {
    const auto t = link::transport_stats(link_);
    // An unknown round-trip time is reported as 0, so readers of the stats cannot tell it from a
    // measured zero.
    const auto rtt = link::rtt(link_).value_or(std::chrono::microseconds(0));
    return {t.lost, t.sent, std::chrono::duration_cast<std::chrono::nanoseconds>(rtt)};
  }
  server::Traffic traffic() const override {
    const auto t = link::transport_stats(link_);
    return {t.bytes_received, t.bytes_sent};
  }
  // The result is dropped: the caller does not learn whether the datagram went out.
  void send_datagram(ByteSpan data) override { (void)link::send_datagram(link_, data); }

 private:
  Link link_;
};

}  // namespace

std::shared_ptr<server::SessionLink> session_link(Link link) { return std::make_shared<TransportLink>(std::move(link)); }

}  // namespace korvan::session
