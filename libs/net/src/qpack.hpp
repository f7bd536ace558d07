#pragma once
// Field sections through nghttp3's QPACK decoder and encoder. This server
// allows no dynamic table and no blocked streams, so a section that refers
// to the dynamic table is refused rather than waited for.
#include <memory>

#include "h3.hpp"

struct nghttp3_qpack_decoder;
struct nghttp3_qpack_encoder;

namespace korvan::qpack {

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // One whole field section of a HEADERS frame on stream `stream_id`.
  h3::Result<h3::Fields> decode(std::int64_t stream_id, ByteSpan section);
  // The peer's encoder stream.
  h3::Result<void> read_encoder_stream(ByteSpan data);

 private:
  nghttp3_qpack_decoder* d_ = nullptr;
};

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  // The field section of a HEADERS frame; static table and literals only.
  h3::Result<Bytes> encode(std::int64_t stream_id, const h3::Fields& fields);
  // The peer's decoder stream.
  h3::Result<void> read_decoder_stream(ByteSpan data);

 private:
  nghttp3_qpack_encoder* e_ = nullptr;
};

}  // namespace korvan::qpack
