/*
 * Tests the HTTP/3 layer that carries WebTransport, from the inside out: frames, the control
 * stream with its SETTINGS, the answer to a CONNECT request, QPACK field sections, error code
 * mapping and the capsule that closes a session. Input is built with the small helpers below or
 * given as hex, and fed straight to the readers without a connection. The readers share a pattern:
 * feed() takes bytes however they are cut, then next() is called until it gives an empty optional.
 */
#include <gtest/gtest.h>

#include "h3.hpp"
#include "korvan/testing/hex.hpp"
#include "qpack.hpp"

namespace korvan::h3 {
namespace {

// Payloads are written as they are, so a test can build frames that break the protocol.
Bytes frame(std::uint64_t type, Bytes payload) {
  Bytes out;
  ByteWriter w(out);
  write_frame(w, type, payload);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Http3Frames, ReadAsTheBytesCome) {
  const auto headers = frame(kHeaders, {1, 2, 3});
  const auto data = frame(kData, Bytes(5, 9));
  // The third frame has an unknown type; the reader still passes it up and leaves ignoring it to
  // its caller.
  const auto all = cat({headers, data, frame(0x21, {7})});
  // Byte by byte: the same frames as all at once, DATA passed on in pieces.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, all.size()}) {
    SCOPED_TRACE(step);
    FrameReader r;
    std::vector<Frame> got;
    Bytes data_seen;
    for (std::size_t i = 0; i < all.size(); i += step) {
      // The last step may be short: the rest of the input caps its size.
      r.feed(ByteSpan(all).subspan(i, std::min(step, all.size() - i)));
      // One feed may complete several frames or none, so the reader is drained before more bytes
      // go in.
      for (;;) {
        auto f = r.next();
        ASSERT_TRUE(f);
        if (!*f) break;
        // How many DATA frames come out depends on the step, so their payloads are joined and
        // compared as a whole; the other frames come out complete and are counted.
        if ((*f)->type == kData)
          data_seen.insert(data_seen.end(), (*f)->payload.begin(), (*f)->payload.end());
        else
          got.push_back(std::move(**f));
      }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, kHeaders);
    EXPECT_EQ(got[0].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(got[1].type, 0x21u);
    EXPECT_EQ(data_seen, Bytes(5, 9));
    // All input was used up and no frame is half read.
    EXPECT_TRUE(r.at_boundary());
  }
  // A frame read whole may not be larger than a field section.
  FrameReader big;
  Bytes head;
  ByteWriter w(head);
  w.quic_varint(kHeaders);
  w.quic_varint((std::uint64_t{1} << 62) - 1);  // the largest a varint holds
  // Only the type and the length go in, with no payload, so the refusal has to come from the
  // claimed length and not from bytes received.
  big.feed(head);
  auto f = big.next();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code(), kExcessiveLoad);
}

TEST(Http3ControlStream, SettingsFirstAndOnce) {
  // The second setting has id 0x1f * 3 + 0x21 = 126, one of the ids HTTP/3 reserves for GREASE. It
  // must be ignored and not fail the stream.
  const auto settings = encode_settings({{kEnableWebTransportDraft02, 1}, {0x1f * 3 + 0x21, 5}});
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::uint64_t> error;
  } cases[] = {
      {"settings, then unknown and GREASE frames", cat({settings, frame(0x21, {1}), frame(0x3f, {}), frame(kGoaway, {0})}),
       std::nullopt},
      {"not first", cat({frame(kGoaway, {0}), settings}), kMissingSettings},
      {"twice", cat({settings, settings}), kFrameUnexpected},
      {"DATA on the control stream", cat({settings, frame(kData, {1})}), kFrameUnexpected},
      {"HEADERS on the control stream", cat({settings, frame(kHeaders, {1})}), kFrameUnexpected},
      {"an HTTP/2 frame type", cat({settings, frame(0x06, {1})}), kFrameUnexpected},
      {"a setting twice", frame(kSettings, {0x08, 1, 0x08, 1}), kSettingsError},
      {"an HTTP/2 setting", frame(kSettings, {0x02, 1}), kSettingsError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ControlStream s;
    // Each case arrives in a single feed, so a fault in the second frame has to surface from the
    // same call that read a good first one.
    auto r = s.feed(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      // SETTINGS become available only once their frame has been read, so their presence is
      // checked before the value is looked up.
      ASSERT_TRUE(s.settings());
      EXPECT_EQ(setting(*s.settings(), kEnableWebTransportDraft02), 1u);
    }
  }
}

// Draft 02 wins when the peer offers both. A setting that is present with the value 0 counts as
// not offered, for either draft.
TEST(Http3ControlStream, DraftChosenFromThePeersSettings) {
  struct Case {
    Settings peer;
    Draft draft;
  } cases[] = {
      {{{kEnableWebTransportDraft02, 1}}, Draft::draft02},
      {{{kEnableWebTransportDraft02, 1}, {kWebTransportMaxSessions, 4}}, Draft::draft02},
      {{{kWebTransportMaxSessions, 4}}, Draft::draft07},
      {{{kWebTransportMaxSessions, 0}}, Draft::none},
      {{{kEnableWebTransportDraft02, 0}}, Draft::none},
      {{}, Draft::none},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_draft(c.peer), c.draft);
  // What this server offers: capacity 0, no blocked streams, CONNECT, datagrams, both drafts.
  const auto ours = server_settings();
  EXPECT_EQ(setting(ours, kQpackMaxTableCapacity), 0u);
  EXPECT_EQ(setting(ours, kQpackBlockedStreams), 0u);
  EXPECT_EQ(setting(ours, kEnableConnectProtocol), 1u);
  EXPECT_EQ(setting(ours, kH3Datagram), 1u);
  // Both drafts are on offer, so a peer that chooses by the same rule lands on draft 02.
  EXPECT_EQ(choose_draft(ours), Draft::draft02);
}

TEST(Http3Request, OnlyTheWebTransportConnectIsAccepted) {
  const Fields base{{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
                    {":authority", "127.0.0.1:33701"}, {":path", "/"}, {"origin", "http://127.0.0.1"}};
  // Gives a copy of the base request with one field replaced or, with no value, left out. A name
  // the base lacks is simply added; a replaced field moves to the end.
  auto with = [&](std::string name, std::optional<std::string> value) {
    Fields f;
    for (const auto& x : base)
      if (x.name != name) f.push_back(x);
    if (value) f.push_back({name, *value});
    return f;
  };
  struct Case {
    const char* what;
    Fields request;
    Draft draft;
    bool accepted;
  } cases[] = {
      {"draft 02", base, Draft::draft02, true},
      {"a later draft", base, Draft::draft07, true},
      {"any path", with(":path", "/x/y?z"), Draft::draft02, true},
      {"no WebTransport in the SETTINGS", base, Draft::none, false},
      {"GET", with(":method", "GET"), Draft::draft02, false},
      {"another protocol", with(":protocol", "connect-udp"), Draft::draft02, false},
      {"a plain CONNECT", with(":protocol", std::nullopt), Draft::draft02, false},
      {"no path", with(":path", std::nullopt), Draft::draft02, false},
      {"an unknown pseudo-header", with(":x", "1"), Draft::draft02, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The draft comes from the peer's SETTINGS, so a perfect request is still refused when it is
    // Draft::none.
    auto a = answer_request(c.request, c.draft);
    EXPECT_EQ(a.accepted, c.accepted);
    // Stops here on an empty answer, since the next line reads its first field.
    ASSERT_FALSE(a.fields.empty());
    EXPECT_EQ(a.fields[0], (Field{":status", c.accepted ? "200" : "404"}));
    // Chromium's draft 02 wants to hear which draft it got.
    const bool draft_header = a.fields.size() > 1 && a.fields[1] == Field{"sec-webtransport-http3-draft", "draft02"};
    // The extra header has to be there for an accepted draft 02 request and absent otherwise, on a
    // refusal and on a later draft alike.
    EXPECT_EQ(draft_header, c.accepted && c.draft == Draft::draft02);
  }
}

TEST(Qpack, DecoderThroughTheWrapper) {
  qpack::Decoder d;
  // RFC 9204, B.1: a literal with a static name reference.
  auto b1 = d.decode(0, test::hex("0000510b2f696e6465782e68746d6c"));
  ASSERT_TRUE(b1) << b1.error().text();
  EXPECT_EQ(*b1, (Fields{{":path", "/index.html"}}));

  Bytes oversize = test::hex("0000");
  // One byte over the limit; the section is judged by its encoded size before its content matters.
  oversize.resize(kMaxFieldSection + 1, 0);
  struct Case {
    const char* what;
    Bytes section;
    std::uint64_t code;
  } cases[] = {
      // B.2's first section: it needs two inserts into a table this server never allows.
      {"a dynamic reference at capacity 0", test::hex("038110"), kQpackDecompressionFailed},
      {"an integer past 2^62", test::hex("00005fffffffffffffffffffff7f"), kQpackDecompressionFailed},
      {"a section over 16 KiB", oversize, kExcessiveLoad},
      {"cut short", test::hex("0000510b2f69"), kQpackDecompressionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows go through the same decoder, so a failed section must not change how the next one
    // is judged.
    auto r = d.decode(4, c.section);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
  }
  // Setting a capacity on the encoder stream is refused: the limit is 0.
  EXPECT_FALSE(d.read_encoder_stream(test::hex("3fbd01")));
}

// Both ends are this library's wrappers, so the test shows that they agree; the RFC bytes above
// tie the decoder to the standard.
TEST(Qpack, EncoderOutputReadsBack) {
  qpack::Encoder e;
  qpack::Decoder d;
  const Fields fields{{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}};
  auto section = e.encode(0, fields);
  ASSERT_TRUE(section);
  auto back = d.decode(0, *section);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, fields);
  // Fields whose size passes the limit are not sent.
  EXPECT_FALSE(e.encode(4, {{"x-big", std::string(kMaxFieldSection, 'v')}}));
}

// The HTTP/3 range leaves out a reserved GREASE point after every 0x1e codes, so the mapping adds
// one for each point passed. 0x1d maps to the base plus 0x1d, but 0x1e maps to the base plus 0x1f,
// stepping over base plus 0x1e. The values around 0x1e below test that step in both directions.
TEST(WebTransportCodes, MappedIntoHttp3AndBack) {
  EXPECT_EQ(to_http3_code(0), 0x52e4a40fa8dbu);
  EXPECT_EQ(to_http3_code(0xffffffff), 0x52e5ac983162u);
  for (std::uint32_t c : {0u, 1u, 4u, 5u, 0x1du, 0x1eu, 0x1fu, 1000u, 0xfffffffeu, 0xffffffffu})
    EXPECT_EQ(from_http3_code(to_http3_code(c)), c);
  // GREASE points inside the range, and codes outside it, are no WebTransport codes.
  EXPECT_FALSE(from_http3_code(0x52e4a40fa8db + 0x1e));
  // One below the start of the range.
  EXPECT_FALSE(from_http3_code(0x52e4a40fa8da));
  EXPECT_FALSE(from_http3_code(kNoError));
}

// A reason may take 1024 bytes, and a cut may not split a UTF-8 character. In the last row 1021
// letters and the three bytes of the sign make exactly 1024, so it stays whole; one letter more
// and the sign is dropped entirely.
TEST(WebTransportClose, CapsuleWithTheReasonCutOnACharacter) {
  struct Case {
    std::string reason, sent;
  } cases[] = {
      {"kicked: spam", "kicked: spam"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1023, 'a') + "\xC3\xA9", std::string(1023, 'a')},  // é would end at byte 1025
      {std::string(1022, 'a') + "\xE2\x82\xAC", std::string(1022, 'a')},  // so would €
      {std::string(1021, 'a') + "\xE2\x82\xAC", std::string(1021, 'a') + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    FrameReader frames;
    frames.feed(encode_close(4, c.reason));
    CapsuleReader capsules;
    // The capsule travels as the payload of DATA frames, so two readers are stacked: one takes the
    // frames apart and the other joins their payloads into capsules.
    for (;;) {
      auto f = frames.next();
      ASSERT_TRUE(f);
      if (!*f) break;
      ASSERT_EQ((*f)->type, kData);
      capsules.feed((*f)->payload);
    }
    auto cap = capsules.next();
    // Asks for both: no error, and a capsule that is complete.
    ASSERT_TRUE(cap && *cap);
    EXPECT_EQ((*cap)->type, kCloseWebTransportSession);
    auto close = read_close((*cap)->payload);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 4u);
    EXPECT_EQ(close->reason, c.sent);
  }
}

}  // namespace
}  // namespace korvan::h3
