#pragma once
// Blob streams: one unidirectional stream per blob, a framed BlobHeader within
// the first 1032 bytes, then exactly the stated number of sealed bytes.
#include <asio/awaitable.hpp>
#include <utility>

#include "korvan/net/link.hpp"
#include "korvan/proto/messages.hpp"

namespace korvan::blob {

inline constexpr std::size_t kHeaderWindow = 1032;
// What every receiver passes: 10 MiB plus 1024.
inline constexpr std::size_t kMaxBlob = 10486784;

// Succeeds only once the peer has taken the whole stream; a stream the peer
// stopped, or a connection that ended first, is a failure.
asio::awaitable<link::Result<void>> send(const Link& link, const proto::BlobHeader& header, ByteSpan blob);

struct Received {
  proto::BlobHeader header;
  Bytes blob;
};
asio::awaitable<link::Result<Received>> recv(const link::RecvStream& stream, std::size_t max_blob = kMaxBlob);

}  // namespace korvan::blob
