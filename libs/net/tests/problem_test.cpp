/*
 * Checks problem reports from their text to their upload: secrets are masked, the entries are
 * packed into a ZIP, and the signed envelope is posted to an endpoint. The expected results come
 * from tables, and unzip, Python and openssl confirm the formats independently, so these tools
 * must be installed. Times are passed in as fixed Unix seconds, which makes texts and archives
 * repeatable. The upload tests steer the code through environment variables of the whole process
 * and restore them at the end of each scope, so they must not run in parallel threads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "korvan/base/encoding.hpp"
#include "korvan/base/zip.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/net/problem.hpp"
#include "korvan/testing/loopback_http.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::problem {
namespace {

using namespace std::chrono_literals;

// --- redaction ---

TEST(Redact, TextTable) {
  // The key nearest to the value decides: "a=password=x" is masked, "a=b=c" is not. An empty value
  // is masked after "=" but left alone after ":". An IP address keeps its port, while a host name
  // is replaced together with its port. Separators, quotes and Unicode spaces around a masked
  // value survive unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"password=hunter", "password=***"},
      {"Password=x", "Password=***"},
      {"volume=80", "volume=80"},
      {"user=a.b@example.org", "user=[email]"},
      {"token=", "token=***"},
      // A yes or no under a secret's key is no secret, as in JSON.
      {"logged in session=3 invite=false", "logged in session=3 invite=false"},
      {"invite=true password=true", "invite=true password=true"},
      {"invite=falsehood", "invite=***"},
      {"password: false", "password: false"},
      {"https://bob:pw@example.org", "https://[host]/[...]"},
      {"https://example.org", "https://example.org"},
      {"https://example.org/a/b?c=d", "https://example.org/[...]"},
      {"https://example.org?q", "https://example.org/[...]"},
      {"http://10.0.0.1", "http://[host]/[...]"},
      {"connect to 192.168.1.20:33700 failed", "connect to [ip]:33700 failed"},
      {"(192.168.1.20)", "([ip])"},
      {"at 192.168.1.20.", "at [ip]."},
      {"[fe80::1]:8080", "[ip]:8080"},
      {"fe80::1", "[ip]"},
      {"files.example.org:443", "[host]"},
      {"app.log settings.json", "app.log settings.json"},
      {"localhost:8080", "localhost:8080"},
      {"=secret", "=secret"},
      {"a=b=c", "a=b=c"},
      {"a=password=x", "a=password=***"},
      {"mail me: bob@example.org", "mail me: [email]"},
      {"a,,b", "a,,b"},
      {"", ""},
      {"\u00a0password=x\u2003", "\u00a0password=***\u2003"},
      {"1.2.3.4:x", "1.2.3.4:x"},
      // A sensitive key before a colon masks what follows.
      {"password: hunter2", "password: ***"},
      {"\"token\":\"abc\"", "\"token\":\"***\""},
      {"api_key:  \"s3cret\" rest", "api_key:  \"***\" rest"},
      {"Token : abc", "Token : ***"},
      {"name: bob", "name: bob"},
      {"password:", "password:"},
      {"user: password: x", "user: password: ***"},
  };
  for (auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Redact, SecretKeys) {
  // The match is wider than whole words: "monkey" counts because it ends in "key", while
  // "keyboard" does not. Case matters too, as "Password" is secret and "SECRET" is not.
  for (auto* k : {"apiKey", "api_key", "Password", "relay_address", "invite_code", "myToken", "pw", "host-name", "monkey", "passwordHash", "public_host", "url"})
    EXPECT_TRUE(is_secret_key(k)) << k;
  for (auto* k : {"name", "port", "username", "volume", "ke", "hosting", "keyboard", "", "iPad", "IP", "SECRET"})
    EXPECT_FALSE(is_secret_key(k)) << k;
}

TEST(Redact, IpLiterals) {
  struct Case {
    const char* text;
    bool ip;
  } cases[] = {
      {"192.168.1.20", true},   {"192.168.1.20:33700", true}, {"[fe80::1]:8080", true}, {"[::1]", true},
      {"::1", true},            {"2001:db8::1", true},        {"1.2.3", false},         {"256.1.1.1", false},
      {"1.2.3.4:", false},      {"example.org", false},       {"1.2.3.4.5", false},     {"fe80::1%eth0", false},
      {"0001.2.3.4", false},    {"", false},                  {"a:b", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_ip_literal(c.text), c.ip) << c.text;
}

TEST(Redact, JsonValues) {
  auto v = *json::parse(R"({"address":"a","name":"n http://1.2.3.4/x","port":33700,"key":5,)"
                        R"("keys":[1,"t",{"token":"x","v":"1.2.3.4"},true],"password":"","list":["me@x.org"],)"
                        R"("secret":{"url":"u","n":1},"flag":true,"token":null})");
  // Works in place. A secret key masks strings and numbers, also those inside an array, but leaves
  // booleans, null and the empty string. Objects below it are judged by their own keys: under
  // "secret" the "url" is masked and "n" stays 1.
  redact_json(v);
  EXPECT_EQ(json::compact(v),
            R"({"address":"***","name":"n http://[host]/[...]","port":33700,"key":"***",)"
            R"("keys":["***","***",{"token":"***","v":"[ip]"},true],"password":"","list":["[email]"],)"
            R"("secret":{"url":"***","n":1},"flag":true,"token":null})");
  // An insight's or a failure's code names a case and stays; an invite code
  // (lower-case Base32) and any other code are masked.
  auto codes = *json::parse(R"({"insights":[{"code":"link_changes","hour":0},{"code":"cpu_high"}],)"
                            R"("sent":{"code":"rate_limited"},"invite":{"code":"mfrggzdfmztwq2lknnwg23tpoa"},)"
                            R"("code":"abcdefghijklmnopqrstuvwxyz","other":{"code":"Link_Changes"},"n":{"code":7}})");
  // Both the place and the form of a code count: "Link_Changes" under another key, a bare code at
  // the top and the number 7 are all masked.
  redact_json(codes);
  EXPECT_EQ(json::compact(codes),
            R"({"insights":[{"code":"link_changes","hour":0},{"code":"cpu_high"}],)"
            R"("sent":{"code":"rate_limited"},"invite":{"code":"***"},)"
            R"("code":"***","other":{"code":"***"},"n":{"code":"***"}})");
}

// --- the report ---

Moment at(std::uint64_t unix_s) { return {std::chrono::steady_clock::time_point(100s), unix_s}; }

TEST(Report, SummaryNoteAndPreview) {
  auto r = ProblemReport::create("app", "  it broke: password=abc, mail bob@example.org  ", "host 10.1.2.3 up",
                                 at(1'767'225'600));  // 2026-01-01 00:00:00
  // A new report already holds its summary as entry 0; entries added later start at 1.
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.note, "it broke: password=***, mail [email]");
  EXPECT_EQ(r.entries[0].name, "overzicht.txt");
  // The note is trimmed and redacted before it goes into the summary, and the extra text at the
  // end is redacted too.
  EXPECT_EQ(r.entries[0].text, "Korvan 1.6.0 (app)\nLinux: " + os_description() +
                                   "\nMade: 2026-01-01 00:00:00 UTC\n\nWhat went wrong:\n"
                                   "it broke: password=***, mail [email]\n\nhost [ip] up");
  auto p = r.preview(1'767'225'600);
  EXPECT_EQ(p.find("note")->as_string(), r.note);
  EXPECT_FALSE(p.find("feedback")->as_bool());
  EXPECT_EQ(p.find("files")->as_array().at(0).find("size")->as_u64(), r.entries[0].text.size());
  // The preview has to announce the size that packing with the same time really gives.
  EXPECT_EQ(p.find("zip_size")->as_u64(), zip_pack(r, 1'767'225'600).size());
  EXPECT_FALSE(p.find("too_large")->as_bool());

  // A note of white space alone counts as empty, and the summary then shows a placeholder.
  auto empty = ProblemReport::create("app", " \t\n ", "", at(0));
  EXPECT_EQ(empty.note, "");
  EXPECT_NE(empty.entries[0].text.find("What went wrong:\n(no description)\n\n"), std::string::npos);
  EXPECT_EQ(empty.preview(0).find("note")->as_string(), "");

  std::string long_note(2500, 'x');
  long_note.replace(1999, 2, "\u00e9");  // a two-byte character at the cut
  // The limit counts characters, not bytes: 1999 times "x" and one two-byte character make 2000
  // characters in 2001 bytes. A cut at 2000 bytes would split the last one.
  EXPECT_EQ(ProblemReport::create("app", long_note, "", at(0)).note.size(), 2001u);
}

TEST(Report, FeedbackAndFreshness) {
  auto f = ProblemReport::feedback("server", " thanks ", at(5));
  EXPECT_TRUE(f.is_feedback);
  EXPECT_EQ(f.note, "thanks");
  // Feedback has no entries, so there is nothing to pack and the size in the preview is 0.
  EXPECT_TRUE(zip_pack(f, 5).empty());
  EXPECT_EQ(json::compact(f.preview(5)),
            R"({"feedback":true,"files":[],"kind":"server","note":"thanks","too_large":false,"zip_size":0})");
  auto created = f.created;
  EXPECT_TRUE(f.is_fresh(created + 899s));
  // The limit of 900 seconds is exclusive. A time before the creation still counts as fresh.
  EXPECT_FALSE(f.is_fresh(created + 900s));
  EXPECT_TRUE(f.is_fresh(created - 1s));
}

TEST(Report, EntriesAreRedacted) {
  auto r = ProblemReport::create("server", "", "", at(0));
  r.add_entry("server.json", *json::parse(R"({"password_hash":"h","public_host":"x.org","name":"n","max":null})"));
  r.add_text("log.txt", "login from 1.2.3.4:5 ok\n");
  // JSON entries are masked by key, then written indented with their keys in the given order;
  // plain text goes through the text rules instead.
  EXPECT_EQ(r.entries[1].text, "{\n  \"password_hash\": \"***\",\n  \"public_host\": \"***\",\n  \"name\": \"n\",\n"
                               "  \"max\": null\n}");
  EXPECT_EQ(r.entries[2].text, "login from [ip]:5 ok\n");
}

TEST(Report, FormatUtcAndDosTimes) {
  EXPECT_EQ(format_utc(0), "1970-01-01 00:00:00");
  EXPECT_EQ(format_utc(1'767'225'600), "2026-01-01 00:00:00");
  // A leap day in a century year that is a leap year, where simple calendar arithmetic goes wrong
  // first.
  EXPECT_EQ(format_utc(951'827'696), "2000-02-29 12:34:56");
  EXPECT_EQ(format_utc(253'402'300'800), "10000-01-01 00:00:00");
  auto [t, d] = dos_time_date(951'827'697);  // 12:34:57, odd seconds halve down
  // Hours start at bit 11, minutes at bit 5, and seconds are stored in steps of two: 57 / 2 gives
  // 28.
  EXPECT_EQ(t, 12 * 2048 + 34 * 32 + 28);
  // Years count from 1980, so 2000 is 20, followed by month 2 and day 29.
  EXPECT_EQ(d, 20 * 512 + 2 * 32 + 29);
  EXPECT_EQ(dos_time_date(0).second, 0 * 512 + 1 * 32 + 1);                   // before 1980: year 0
  // The year has seven bits, so 127 (2107) is the largest; later dates are held there instead of
  // wrapping round.
  EXPECT_EQ(dos_time_date(4'354'819'200).second, 127 * 512 + 1 * 32 + 1);     // 2108: year 127
}

// --- the ZIP read back by other tools ---

std::string run(const std::string& cmd) {
  std::string out;
  // The pipe carries standard output alone, so callers that need error messages add "2>&1". If the
  // command cannot be started, the result is empty and has no "exit" line.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // This is the wait status, not the plain exit code: on Linux a command that exits with 1 gives
    // "exit 256". Only "exit 0" should be compared.
    out += "\nexit " + std::to_string(::pclose(p));
  }
  return out;
}

void write_file(const std::filesystem::path& p, std::string_view data) {
  // The temporary stream closes at the end of this statement, so the data is on disk before
  // another program reads it.
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(Report, ZipReadsBackInUnzipAndPython) {
  test::TempDir dir;
  auto r = ProblemReport::create("server", "note", "", at(951'827'696));
  r.add_text("empty.txt", "");
  // A long run that shrinks greatly, followed by a character outside ASCII.
  r.add_text("log.txt", std::string(100'000, 'a') + "\u00e9 end\n");
  r.add_entry("status.json", *json::parse(R"({"a":[1,2]})"));
  auto bytes = zip_pack(r, 951'827'696);
  write_file(dir.path() / "r.zip", as_chars(bytes));
  EXPECT_NE(run("unzip -t " + (dir.path() / "r.zip").string() + " 2>&1").find("No errors detected"), std::string::npos);

  // Contents are printed as hex, so the comparison does not depend on text encoding or JSON
  // escapes.
  std::string script = "import zipfile,sys,json\nz=zipfile.ZipFile(sys.argv[1])\nout=[]\n"
                       "for i in z.infolist():\n"
                       "  out.append([i.filename,z.read(i).hex(),i.CRC,i.date_time[:3],i.compress_type])\n"
                       "print(json.dumps(out))\n";
  write_file(dir.path() / "read.py", script);
  auto text = run("python3 " + (dir.path() / "read.py").string() + " " + (dir.path() / "r.zip").string());
  // The script prints one line; what follows it is the exit line added by run().
  auto got = json::parse(text.substr(0, text.find('\n')));
  ASSERT_TRUE(got) << text;
  ASSERT_EQ(got->as_array().size(), r.entries.size());
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    auto& e = got->as_array()[i].as_array();
    EXPECT_EQ(e[0].as_string(), r.entries[i].name);
    EXPECT_EQ(e[1].as_string(), to_hex(as_bytes(r.entries[i].text)));
    EXPECT_EQ(e[3].as_array()[0].as_u64(), 2000u);
    // Method 8 is DEFLATE, expected for the empty entry as well.
    EXPECT_EQ(e[4].as_u64(), 8u);
    if (r.entries[i].text.empty()) {
      // The CRC-32 of no bytes is 0. For the other entries Python checks the CRC itself while
      // reading.
      EXPECT_EQ(e[2].as_u64(), 0u);
    }
  }
}

// A report whose ZIP is exactly `target` bytes: one entry of random bytes,
// which DEFLATE cannot shrink, grown until it fits.
ProblemReport sized(std::size_t target) {
  ProblemReport r;
  r.kind = "app";
  // A fixed seed gives the same bytes, and so the same search, on each run.
  std::mt19937 rng(7);
  std::string data(target, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  r.entries.push_back({"blob.bin", data});
  // Random bytes pack to their length and a near-constant overhead, so the
  // whole difference is the step (each pack of 5 MB is slow under the
  // sanitizers); half of it once a step has overshot.
  std::size_t len = target;
  // With an overhead of k bytes the first pack gives target + k, and the next length, target - k,
  // normally fits. If the size then lands on the other side of the target, the halved steps stop
  // it from jumping back and forth.
  bool was_over = false, overshot = false;
  for (int step = 0; step < 40; ++step) {
    r.entries[0].text = data.substr(0, len);
    auto size = zip_pack(r, 0).size();
    if (size == target) return r;
    bool over = size > target;
    // The first step has no earlier result to compare with. Once set, the flag stays set.
    overshot = overshot || (step > 0 && over != was_over);
    was_over = over;
    auto diff = over ? size - target : target - size;
    // At least 1, because half of a difference of 1 rounds to 0 and the length would stop moving.
    auto by = overshot ? std::max<std::size_t>(1, diff / 2) : diff;
    len = over ? len - by : len + by;
  }
  ADD_FAILURE() << "no length gives " << target;
  return r;
}

// --- envelope and upload ---

identity::Identity make_id() {
  // A constant secret gives the same identity on each call.
  std::array<std::uint8_t, 32> s{};
  s.fill(9);
  return identity::Identity::from_secret(s);
}

// Sets an environment variable, or removes it for nullopt, and puts the earlier state back on
// destruction. The name is kept as a pointer, so it must outlive the object; string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, since the pointer from getenv may become invalid with the next setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // A variable that did not exist before is removed again, not left behind as an empty one.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Upload, EnvelopeVerifiesWithOpenssl) {
  auto id = make_id();
  auto r = ProblemReport::create("app", "n", "", at(100));
  // The payload is JSON inside a JSON string. The signature covers exactly these characters, so
  // they are verified as received and parsed separately.
  auto body = *json::parse(problem_envelope(id, r, "  C1 ", 1234));
  auto payload_text = body.find("payload")->as_string();
  auto payload = *json::parse(payload_text);
  EXPECT_EQ(payload.find("code")->as_string(), "C1");
  EXPECT_EQ(payload.find("time")->as_u64(), 1234u);
  EXPECT_EQ(payload.find("type")->as_string(), "problem");
  EXPECT_EQ(payload.find("version")->as_string(), "1.6.0");
  auto zip = *from_base64(body.find("zip")->as_string());
  // Size and hash in the signed payload tie the ZIP, which travels beside it, to the signature.
  EXPECT_EQ(payload.find("size")->as_u64(), zip.size());
  EXPECT_EQ(payload.find("sha256")->as_string(), to_hex(crypto::sha256(zip)));
  EXPECT_EQ(*from_base64(payload.find("key")->as_string()),
            Bytes(id.public_key().begin(), id.public_key().end()));
  EXPECT_EQ(payload_text.substr(0, 20), R"({"action":"problem",)");

  test::TempDir dir;
  // The SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix and the key.
  Bytes der = *from_hex("302a300506032b6570032100");
  der.insert(der.end(), id.public_key().begin(), id.public_key().end());
  write_file(dir.path() / "pub.pem", "-----BEGIN PUBLIC KEY-----\n" + to_base64(der) + "\n-----END PUBLIC KEY-----\n");
  write_file(dir.path() / "sig.bin", as_chars(*from_base64(body.find("sig")->as_string())));
  auto verify = [&](const std::string& text) {
    // The signed message is the label, one zero byte and the payload. The zero is added as a char;
    // as a string literal it would end at once and add nothing.
    write_file(dir.path() / "msg.bin", std::string(kLabel) + '\0' + text);
    return run("openssl pkeyutl -verify -pubin -inkey " + (dir.path() / "pub.pem").string() + " -rawin -in " +
               (dir.path() / "msg.bin").string() + " -sigfile " + (dir.path() / "sig.bin").string() + " 2>&1");
  };
  EXPECT_TRUE(verify(payload_text).ends_with("exit 0")) << verify(payload_text);
  auto changed = payload_text;
  // Swaps one letter inside quotes: the text keeps its length and remains valid JSON, so only the
  // signature can reveal the change.
  changed[changed.find("\"n\"") + 1] = 'm';
  EXPECT_FALSE(verify(changed).ends_with("exit 0"));

  // Feedback uses the same envelope with an empty ZIP; size and hash are still filled in, here for
  // zero bytes.
  auto f = *json::parse(problem_envelope(id, ProblemReport::feedback("app", "x", at(0)), "", 1));
  EXPECT_EQ(f.find("zip")->as_string(), "");
  auto fp = *json::parse(f.find("payload")->as_string());
  EXPECT_EQ(fp.find("size")->as_u64(), 0u);
  EXPECT_EQ(fp.find("type")->as_string(), "feedback");
  EXPECT_EQ(fp.find("sha256")->as_string(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Upload, Url) {
  struct Case {
    std::optional<std::string> problem, list;
    std::string url;
  } cases[] = {
      {" https://p.example/in// ", std::nullopt, "https://p.example/in"},
      {std::nullopt, "https://l.example/api/servers", "https://l.example/api/problems"},
      {std::nullopt, "https://l.example/api/", "https://l.example/api/problems"},
      {"  /// ", "https://l.example/servers", "https://l.example/problems"},
  };
  // The problem address wins once spaces and trailing slashes are removed; if nothing is left, as
  // with "  /// ", the list address is used. There a last part "servers" is replaced by
  // "problems", while "/api/" just gets it appended.
  for (auto& c : cases) {
    // Both variables are set or removed for each row, so values from the surrounding environment
    // cannot leak in.
    ScopedEnv p("KORVAN_PROBLEM_URL", c.problem);
    ScopedEnv l("KORVAN_LIST_URL", c.list);
    EXPECT_EQ(problem_url(), c.url);
  }
  ScopedEnv p("KORVAN_PROBLEM_URL", std::nullopt);
  ScopedEnv l("KORVAN_LIST_URL", std::nullopt);
  EXPECT_TRUE(problem_url().ends_with("/problems"));
}

TEST(Upload, AnswersOfTheEndpoint) {
  auto id = make_id();
  auto r = ProblemReport::create("app", "n", "", at(0));
  // Status 200 alone is no success: without a reference the outcome is a failure with code "http".
  // An error code from the body is kept even when empty, and a missing message becomes the HTTP
  // status.
  struct Case {
    int status;
    const char* body;
    const char* outcome;
  } cases[] = {
      {200, R"({"reference":"R-17"})", R"({"reference":"R-17","sent":true})"},
      {200, R"({"ok":true})", R"({"code":"http","message":"HTTP 200","sent":false})"},
      {429, R"({"error":"rate","message":"slow down"})", R"({"code":"rate","message":"slow down","sent":false})"},
      {400, R"({"error":"","reference":"R"})", R"({"code":"","message":"HTTP 400","sent":false})"},
      {500, "<html>oops</html>", R"({"code":"http","message":"HTTP 500","sent":false})"},
  };
  for (auto& c : cases) {
    // A new endpoint for each row, so the count of one body below belongs to this upload.
    test::LoopbackHttp endpoint(c.status, c.body);
    ScopedEnv env("KORVAN_PROBLEM_URL", endpoint.url());
    EXPECT_EQ(json::compact(outcome_json(problem_upload(id, r, "c"))), c.outcome) << c.body;
    ASSERT_EQ(endpoint.bodies().size(), 1u);
    auto sent = json::parse(endpoint.bodies()[0]);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->find("payload") && sent->find("sig") && sent->find("zip"));
  }
}

TEST(Upload, NoEndpointIsANetworkFailure) {
  std::string url;
  {
    // Opened just to obtain a real loopback address; at the end of the block it is gone and the
    // upload finds no server there.
    test::LoopbackHttp gone(200, "{}");
    url = gone.url();
  }
  ScopedEnv env("KORVAN_PROBLEM_URL", url);
  auto sent = problem_upload(make_id(), ProblemReport::create("app", "", "", at(0)), "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code_text(), "network");
  EXPECT_FALSE(sent.error().detail.empty());
}

TEST(Upload, SizeLimit) {
  // The limit is inclusive: exactly kMaxZip bytes pass, one more is too large.
  auto exact = sized(kMaxZip);
  EXPECT_EQ(zip_pack(exact, 0).size(), kMaxZip);
  EXPECT_FALSE(exact.preview(0).find("too_large")->as_bool());
  auto over = sized(kMaxZip + 1);
  EXPECT_TRUE(over.preview(0).find("too_large")->as_bool());

  test::LoopbackHttp endpoint(200, R"({"reference":"big"})");
  ScopedEnv env("KORVAN_PROBLEM_URL", endpoint.url());
  auto refused = problem_upload(make_id(), over, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ProblemError{ProblemError::Kind::too_large, {}, "the report is larger than 5 MB"}));
  // The size is checked before anything is sent, so the endpoint has seen no request.
  EXPECT_TRUE(endpoint.bodies().empty());
  // A failed upload turns into an empty string here and shows up as a mismatch.
  EXPECT_EQ(problem_upload(make_id(), exact, "").value_or(""), "big");
  EXPECT_EQ(endpoint.bodies().size(), 1u);
}

}  // namespace
}  // namespace korvan::problem
