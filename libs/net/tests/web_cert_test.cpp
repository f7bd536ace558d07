/*
 * Checks how browser certificates are made, stored, reused and renewed. make() issues a
 * certificate from one shared identity at a chosen second, parse() reads the DER back through
 * GnuTLS, and the tests compare both with the signed attestation. Stored records run from
 * encode_cert_file into read_cert_file, reuse_cert, rtc_cert or web_cert, with times placed
 * exactly on a limit and one second beside it. Most calls take the time as a plain Unix second;
 * the endpoint test supplies it through SecondsClock instead.
 */
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "korvan/crypto/primitives.hpp"
#include "korvan/net/web.hpp"
#include "korvan/net/web_cert.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::http {
namespace {

// The wall clock at the Unix second the test sets, which may lie past the
// year 9999, beyond what any certificate can say.
class SecondsClock final : public korvan::Clock {
 public:
  explicit SecondsClock(std::uint64_t s) : seconds(s) {}
  std::atomic<std::uint64_t> seconds;
  TimePoint now() const override { return steady_->now(); }
  // Capped at 1 << 33 = 8,589,934,592 s, because a signed 64-bit count of nanoseconds ends near
  // 9.22e9 s and the test's 253'402'300'000 would overflow it. unix_ms needs no cap: times 1000
  // that second is about 2.5e14, well inside int64.
  WallTime wall() const override { return WallTime(std::chrono::seconds(std::min<std::uint64_t>(seconds, 1ULL << 33))); }
  std::int64_t unix_ms() const override { return static_cast<std::int64_t>(seconds.load()) * 1000; }
  std::unique_ptr<Timer> timer(const asio::any_io_executor& ex) override { return steady_->timer(ex); }

 private:
  // Steady time and timers come from this separate manual clock, so setting seconds moves the wall
  // time alone.
  std::shared_ptr<ManualClock> steady_ = std::make_shared<ManualClock>();
};

// Generated on first use and then kept, so that attestations made by separate calls in one run can
// be compared and verified against the same public key.
const identity::Identity& server_identity() {
  static const auto id = identity::Identity::generate();
  return id;
}

struct Parsed {
  time_t not_before = 0, not_after = 0;
  int pk = 0;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  int sign = 0;
  std::string san;
};

Parsed parse(ByteSpan der) {
  Parsed p;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  // The datum borrows the bytes, so der must stay alive through the import. The cast only
  // satisfies GnuTLS's non-const field; importing does not write to them.
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  p.not_before = gnutls_x509_crt_get_activation_time(crt);
  p.not_after = gnutls_x509_crt_get_expiration_time(crt);
  unsigned bits = 0;
  p.pk = gnutls_x509_crt_get_pk_algorithm(crt, &bits);
  gnutls_datum_t x{}, y{};
  // On success GnuTLS allocates both coordinates and leaves them to the caller to free. Only the
  // curve is kept.
  if (gnutls_x509_crt_get_pk_ecc_raw(crt, &p.curve, &x, &y) == 0) {
    gnutls_free(x.data);
    gnutls_free(y.data);
  }
  p.sign = gnutls_x509_crt_get_signature_algorithm(crt);
  char name[64];
  // n goes in as the buffer's size and comes out as the name's length. Only the name at index 0 is
  // read; when it is missing, too long for the buffer or not a DNS name, san stays empty and a
  // comparison with the expected name fails.
  size_t n = sizeof(name);
  unsigned critical = 0;
  if (gnutls_x509_crt_get_subject_alt_name(crt, 0, name, &n, &critical) == GNUTLS_SAN_DNSNAME) p.san.assign(name, n);
  gnutls_x509_crt_deinit(crt);
  return p;
}

BrowserCert make(std::uint64_t now, std::uint64_t validity) {
  auto c = make_cert(server_identity(), now, validity);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::move(*c);
}

TEST(BrowserCert, MadeForP256AndTheOneNameWithItsWindow) {
  struct Case {
    std::uint64_t now, validity;
    std::uint64_t not_before;
  } cases[] = {
      {1'000, kWebValidity, 0},  // a clock before 3600 back-dates to 0
      {3'599, kWebValidity, 0},
      {1'700'000'000, kWebValidity, 1'699'996'400},
      {1'700'000'000, kRtcValidity, 1'699'996'400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto cert = make(c.now, c.validity);
    auto p = parse(cert.cert_der);
    EXPECT_EQ(static_cast<std::uint64_t>(p.not_before), c.not_before);
    // The end counts from now, not from the back-dated start. For 1'700'000'000 the window
    // therefore spans the validity plus 3600 s.
    EXPECT_EQ(static_cast<std::uint64_t>(p.not_after), c.now + c.validity);
    EXPECT_EQ(p.pk, GNUTLS_PK_ECDSA);
    EXPECT_EQ(p.curve, GNUTLS_ECC_CURVE_SECP256R1);
    EXPECT_EQ(p.sign, GNUTLS_SIGN_ECDSA_SHA256);
    EXPECT_EQ(p.san, "korvan");
    EXPECT_EQ(cert.attestation.not_after, c.now + c.validity);
    EXPECT_EQ(cert.attestation.hash, crypto::sha256(cert.cert_der));
    auto key = identity::parse_public_key(server_identity().public_key());
    // The message is rebuilt from the attestation's own fields, as a verifier has to do, so a
    // signature over any other hash or expiry fails here.
    const auto msg = webcert_message(cert.attestation.hash, cert.attestation.not_after);
    EXPECT_TRUE(identity::verify_labelled(*key, identity::label::webcert, msg, cert.attestation.signature));
    EXPECT_TRUE(key_matches_cert(cert.cert_der, cert.key_der.span()));
  }
  // Beyond what a GeneralizedTime holds.
  EXPECT_FALSE(make_cert(server_identity(), 253'402'300'000, kWebValidity));
}

TEST(BrowserCert, AttestationMessage) {
  std::array<std::uint8_t, 32> hash;
  // Distinct bytes 0 to 31 make a shifted or reordered hash visible.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i);
  const auto m = webcert_message(hash, 1'700'000'000);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), m.begin()));
  // The expiry follows the hash as eight big-endian bytes: 1'700'000'000 is 0x6553F100, with four
  // zero bytes in front.
  const std::array<std::uint8_t, 8> tail{0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xF1, 0x00};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), m.begin() + 32));
}

TEST(BrowserCert, RecordUsability) {
  const Bytes cert{1, 2, 3};
  const Bytes key{9, 9};
  // A record is a 13-byte header, the certificate and then the key, here 13 + 3 + 2 = 18 bytes.
  // The edits below rely on the format being byte 0 and cert_len bytes 9 to 12.
  const auto good = encode_cert_file(cert, key, 77);
  Bytes no_key = good.bytes();
  // Leaves 16 bytes, a whole header and certificate with an empty key.
  no_key.resize(13 + cert.size());
  Bytes format2 = good.bytes();
  format2[0] = 0x02;
  Bytes len0 = good.bytes();
  len0[9] = len0[10] = len0[11] = len0[12] = 0;
  Bytes short12(good.bytes().begin(), good.bytes().begin() + 12);
  Bytes long_len = good.bytes();
  long_len[12] = 0xFF;  // cert_len past the end
  struct Case {
    const char* what;
    Bytes record;
    bool usable;
  } cases[] = {{"good", good.bytes(), true},          {"no key bytes", no_key, false},
               {"format 0x02", format2, false},       {"cert_len 0", len0, false},
               {"shorter than 13", short12, false},   {"cert_len too long", long_len, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = read_cert_file(c.record);
    ASSERT_EQ(f.has_value(), c.usable);
    if (f) {
      EXPECT_EQ(Bytes(f->cert_der.begin(), f->cert_der.end()), cert);
      EXPECT_EQ(Bytes(f->key_der.begin(), f->key_der.end()), key);
      EXPECT_EQ(f->not_after, 77u);
    }
  }
}

TEST(BrowserCert, ReuseMarginsAreStrict) {
  const std::uint64_t now = 1'700'000'000;
  auto cert = make(now, kWebValidity);
  struct Case {
    std::uint64_t margin, left;
    bool reused;
  } cases[] = {{kWebRenewalMargin, kWebRenewalMargin, false},
               {kWebRenewalMargin, kWebRenewalMargin + 1, true},
               {kRtcRenewalMargin, kRtcRenewalMargin, false},
               {kRtcRenewalMargin, kRtcRenewalMargin + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    // One certificate serves all the cases because reuse_cert takes the expiry from the record,
    // not from the DER. Exactly the margin left means no reuse; one second more means reuse.
    auto record = encode_cert_file(cert.cert_der, cert.key_der.span(), now + c.left);
    auto r = reuse_cert(server_identity(), record.span(), now, c.margin);
    ASSERT_EQ(r.has_value(), c.reused);
    if (r) {
      EXPECT_EQ(r->cert_der, cert.cert_der);
      EXPECT_EQ(r->attestation.not_after, now + c.left);
      EXPECT_EQ(r->attestation.hash, cert.attestation.hash);
    }
  }
}

TEST(BrowserCert, RtcCertReusesOnlyAMatchingRecord) {
  const std::uint64_t now = 1'700'000'000;
  auto a = make(now, kRtcValidity);
  auto b = make(now, kRtcValidity);
  auto same = encode_cert_file(a.cert_der, a.key_der.span(), a.attestation.not_after);
  // Both halves are well formed, so only a check that key and certificate belong together can turn
  // this record down.
  auto mixed = encode_cert_file(a.cert_der, b.key_der.span(), a.attestation.not_after);
  // Exactly the margin is left, which the strict comparison already counts as too little.
  auto due = encode_cert_file(a.cert_der, a.key_der.span(), now + kRtcRenewalMargin);

  auto reused = rtc_cert(server_identity(), same.span(), now);
  ASSERT_TRUE(reused);
  // Ed25519 is deterministic: a restart gives the same attestation.
  EXPECT_EQ(reused->attestation, a.attestation);
  // An unusable record is no error: a new certificate takes its place, with the full validity
  // counted from now.
  for (const auto* record : {&mixed, &due}) {
    auto fresh = rtc_cert(server_identity(), record->span(), now);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->attestation.hash, a.attestation.hash);
    EXPECT_EQ(fresh->attestation.not_after, now + kRtcValidity);
  }
  auto none = rtc_cert(server_identity(), std::nullopt, now);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->attestation.not_after, now + kRtcValidity);
}

// An independent reader of the certificate: GnuTLS's certtool.
TEST(BrowserCert, CerttoolReadsIt) {
  if (std::system("command -v certtool > /dev/null 2>&1") != 0) GTEST_SKIP() << "certtool (gnutls-bin) not installed";
  test::TempDir dir;
  auto cert = make(1'700'000'000, kWebValidity);
  const auto path = dir.path() / "web.der";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before certtool opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(cert.cert_der.data()),
                                              static_cast<std::streamsize>(cert.cert_der.size()));
  const std::string cmd = "TZ=UTC certtool -i --inder --infile '" + path.string() + "' 2>&1";
  std::string out;
  // If the pipe cannot be opened, out stays empty and the searches below fail.
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  EXPECT_NE(out.find("Curve:\tSECP256R1"), std::string::npos) << out;
  EXPECT_NE(out.find("Subject Public Key Algorithm: EC/ECDSA"), std::string::npos) << out;
  EXPECT_NE(out.find("DNSname: korvan"), std::string::npos) << out;
  EXPECT_NE(out.find("ECDSA-SHA256"), std::string::npos) << out;
  // 13 days and the hour of back-dating.
  EXPECT_NE(out.find("Not Before: Tue Nov 14 21:13:20 UTC 2023"), std::string::npos) << out;
  // 1'700'000'000 is 22:13:20 on 14 November, and the end is 13 days after that, not after the
  // back-dated 21:13:20.
  EXPECT_NE(out.find("Not After: Mon Nov 27 22:13:20 UTC 2023"), std::string::npos) << out;
}

TEST(WebEndpoint, RenewalDueAtTheMarginAndRenewalThatFailsChangesNothing) {
  std::uint64_t now = 1'700'000'000;
  auto clock = std::make_shared<SecondsClock>(now);
  // Moves the endpoint's clock and the test's own now together, so that expectations written with
  // now stay in step.
  const auto at = [&](std::uint64_t s) { clock->seconds = now = s; };
  WebCertOptions o;
  o.clock = clock;
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port for each bind, so the endpoints here can be open
    // side by side.
    const quic::Udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    auto ep = web_cert(ex, any, server_identity(), std::nullopt, o);
    CO_ASSERT_TRUE(ep);
    const auto first = (*ep)->attestation();
    EXPECT_EQ(first.not_after, now + kWebValidity);

    // A reused record keeps hash, not_after and signature.
    auto file = (*ep)->cert_file();
    auto again = web_cert(ex, any, server_identity(), file.span(), o);
    CO_ASSERT_TRUE(again);
    EXPECT_EQ((*again)->attestation(), first);

    at(first.not_after - kWebRenewalMargin - 1);
    EXPECT_FALSE((*ep)->renewal_due());
    at(first.not_after - kWebRenewalMargin);
    EXPECT_TRUE((*ep)->renewal_due());
    // Due for renewal and unusable at start are the same moment.
    auto at_margin = web_cert(ex, any, server_identity(), file.span(), o);
    CO_ASSERT_TRUE(at_margin);
    EXPECT_NE((*at_margin)->attestation().hash, first.hash);
    (*at_margin)->endpoint->close(0, "done");

    // The next step overwrites now, and the renewal that succeeds must run at this earlier moment.
    const std::uint64_t keep = now;
    at(253'402'300'000);  // no certificate can be made now
    EXPECT_FALSE(renew_web_cert(**ep, server_identity()));
    // A failed renewal must leave the old attestation and record paired and in use; a half-made
    // change would publish a hash that no longer fits the certificate served.
    EXPECT_EQ((*ep)->attestation(), first);
    EXPECT_EQ((*ep)->cert_file().bytes(), file.bytes());

    at(keep);
    auto renewed = renew_web_cert(**ep, server_identity());
    CO_ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->not_after, keep + kWebValidity);
    // The attestation returned is the one the endpoint reports from now on, and its record has
    // changed with it.
    EXPECT_EQ((*ep)->attestation(), *renewed);
    EXPECT_NE((*ep)->cert_file().bytes(), file.bytes());
    (*ep)->endpoint->close(0, "done");
    (*again)->endpoint->close(0, "done");
  });
}

}  // namespace
}  // namespace korvan::http
