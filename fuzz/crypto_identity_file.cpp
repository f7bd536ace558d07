// Reading identity files. Derivations are costly by design, so only files that
// ask for cheap Argon2 costs go past the header checks.
#include <cstddef>
#include <cstdint>

#include "korvan/crypto/identity_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvan::ByteSpan file(data, size);
  auto header = korvan::crypto::IdentityFile::read_header(file);
  if (!header || header->memory_kib > 64 || header->passes > 2) return 0;
  auto id = korvan::crypto::IdentityFile::read(file, "password");
  if (id) (void)id->public_key();
  return 0;
}
