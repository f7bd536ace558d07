#pragma once
// The one small HTTP/1.1 client of the system: one request per connection,
// TLS for https, the answer read to the end of the connection under a size
// limit, or streamed to a receiver piece by piece. libcurl only connects and secures the socket; the request bytes and
// the reading of the answer are ours. Every call blocks its thread.
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/version.hpp"

namespace korvan::http {

inline constexpr std::string_view kUserAgent = "Korvan/" KORVAN_VERSION_TEXT;
inline constexpr std::size_t kAnswerLimit = 4194304;
inline constexpr std::size_t kPictureLimit = 8388608;
inline constexpr std::size_t kReadStep = 16384;

struct Error {
  enum class Kind {
    address,    // the address or a header cannot be used
    resolve,    // no address for the host
    connect,    // TCP or TLS set-up failed (libcurl's text)
    tls,        // the TLS configuration cannot be built
    timeout,    // reading or writing took too long
    io,         // a read or write failed
    too_large,  // the answer exceeded its limit
    answer,     // the answer is not HTTP as we read it
    redirect,   // a picture redirect cannot be followed
    status,     // a picture answer with another status
    stopped,    // the receiver of a streamed body ended the transfer
  };
  Kind kind = Kind::io;
  std::string detail;

  const std::string& text() const { return detail; }
  bool operator==(const Error&) const = default;
};

struct HttpTarget {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string path;  // from the first "/" on, query included
  bool https = false;
  bool operator==(const HttpTarget&) const = default;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  Bytes body;
};

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// What the tests replace: the name lookup, the trust anchors and the judge of
// public addresses. Empty members mean the system's own.
struct Seams {
  std::function<expected<std::vector<asio::ip::address>, Error>(const std::string& host, std::uint16_t port)> resolve;
  // A PEM file read in place of the system bundle (for this call only).
  std::optional<std::string> trust_bundle;
  std::function<bool(const asio::ip::address&)> is_public;
};

expected<HttpTarget, Error> parse_url(std::string_view url);
expected<HttpAnswer, Error> read_response(ByteSpan answer);

// An answer's head as read_response reads it.
struct AnswerHead {
  std::uint16_t status = 0;
  bool chunked = false;
  bool bodiless = false;  // 1xx, 204 and 304 carry no body whatever they say
  std::optional<std::uint64_t> content_length;
};
// The head's lines, without the blank line that ends them.
expected<AnswerHead, Error> read_head(std::string_view head);

// An answer read as it arrives, for bodies too large to hold: the head, then
// each piece of the body handed on as soon as it is known to be body
// (counted, chunked, or up to the end of the connection).
class AnswerStream {
 public:
  using Piece = std::function<expected<void, Error>(ByteSpan)>;
  static constexpr std::size_t kHeadLimit = 65536;
  static constexpr std::size_t kChunkLineLimit = 1024;

  // Takes the next bytes; a failure of `piece` ends the reading with it.
  // Bytes after the end of the body are not read.
  expected<void, Error> feed(ByteSpan data, const Piece& piece);
  // The connection ended here: fails when the answer was cut short.
  expected<void, Error> finish() const;
  bool done() const { return state_ == State::done; }
  // Once the head is read.
  std::uint16_t status() const { return head_.status; }

 private:
  enum class State : std::uint8_t { head, counted, to_end, chunk_size, chunk_data, chunk_end, done };
  State state_ = State::head;
  std::string pending_;  // the head, or a chunk's size line, so far
  std::uint64_t left_ = 0;
  AnswerHead head_;
};
bool is_public(const asio::ip::address& address);

// The request text for a target (exposed for the tests of its lines).
expected<std::string, Error> request_head(std::string_view method, const HttpTarget& target, const Headers& headers,
                                          const std::optional<Bytes>& body, std::string_view accept,
                                          std::string_view user_agent = kUserAgent);

// How long one request may take: each wait for the peer to send, and the
// whole of it from the call on (connect, send and every read), so that a
// peer dripping its answer cannot hold the thread for longer.
struct Timing {
  std::chrono::milliseconds read;
  std::chrono::milliseconds total;
  // When given and set (from any thread), every wait ends at once with
  // "request cancelled"; the caller keeps it alive for the call.
  const std::atomic<bool>* stop = nullptr;
  // What a bare read time-out gives: the whole within four of them.
  static constexpr Timing per_read(std::chrono::milliseconds read) { return {read, 4 * read}; }
};

// Sends one request and gives the raw answer bytes.
expected<Bytes, Error> send_request(std::string_view method, std::string_view url, const Headers& headers,
                                    const std::optional<Bytes>& body, const Timing& timing, std::size_t limit,
                                    const Seams& seams = {});
expected<Bytes, Error> send_request(std::string_view method, std::string_view url, const Headers& headers,
                                    const std::optional<Bytes>& body, std::chrono::milliseconds read_timeout,
                                    std::size_t limit, const Seams& seams = {});
expected<HttpAnswer, Error> get(std::string_view url, std::chrono::milliseconds read_timeout, const Seams& seams = {});
expected<HttpAnswer, Error> post(std::string_view url, const Headers& headers, const Bytes& body,
                                 const Timing& timing, const Seams& seams = {});
expected<HttpAnswer, Error> post(std::string_view url, const Headers& headers, const Bytes& body,
                                 std::chrono::milliseconds read_timeout, const Seams& seams = {});
// One GET whose body goes to `piece` as it arrives and is never held whole:
// at most `limit` bytes of it ("answer too large" comes before the piece that
// would pass the limit). `timeout` bounds the connect and each wait to send
// or receive, `total` the whole transfer ("read timed out" when it runs
// out). Gives the status once the body is complete.
expected<std::uint16_t, Error> get_streamed(std::string_view url, std::string_view user_agent, std::size_t limit,
                                            std::chrono::milliseconds timeout, std::chrono::milliseconds total,
                                            const AnswerStream::Piece& piece, const Seams& seams = {});
// A picture: https only, public addresses only, at most three redirects.
expected<Bytes, Error> fetch(std::string_view url, const Seams& seams = {});

// The PEM trust anchors handed to libcurl: every readable certificate of the
// system bundle, read once per process.
expected<std::string, Error> tls_roots();
// The same from another file, read now.
expected<std::string, Error> tls_roots_from(const std::string& pem_path);

}  // namespace korvan::http
