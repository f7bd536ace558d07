// ngtcp2 keeps pools per connection (streams, frames, sent packets, the
// blocks of its sorted lists) and takes each pool's block whole, several
// KiB, on first use, while an idle connection touches only the first entries
// of each. From the general heap those blocks come back as memory already
// touched by earlier handshakes, so every byte of them is resident. Blocks of
// a page and more are mapped on their own instead: the untouched rest of
// a block then costs nothing. A block asked for zeroed is a structure used
// whole (the connection itself), which the heap holds without rounding it up
// to pages.
#include "quic_mem.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korvan::quic::detail {
namespace {

// Each allocation carries its size in front; a mapped one is marked.
struct alignas(16) Header {
  std::size_t size;    // what the caller asked for
  std::size_t mapped;  // the mapping's length, 0 for the heap
};

constexpr std::size_t kMapFrom = 4096;

std::size_t page() {
  static const std::size_t p = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return p;
}

Header* header_of(void* p) { return static_cast<Header*>(p) - 1; }

void* allocate(std::size_t size, bool zero) {
  if (size + sizeof(Header) < size) return nullptr;
  Header* h = nullptr;
  if (size >= kMapFrom && !zero) {
    const std::size_t len = (size + sizeof(Header) + page() - 1) / page() * page();
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      h = static_cast<Header*>(m);
      h->mapped = len;  // mapped pages are zero already
    }
  }
  // Small blocks, and any block once the process has no mappings left.
  if (!h) {
    h = static_cast<Header*>(zero ? std::calloc(1, size + sizeof(Header)) : std::malloc(size + sizeof(Header)));
    if (!h) return nullptr;
    h->mapped = 0;
  }
  h->size = size;
  return h + 1;
}

void release(void* p) {
  if (!p) return;
  Header* h = header_of(p);
  if (h->mapped) ::munmap(h, h->mapped);
  else std::free(h);
}

void* mem_malloc(std::size_t size, void*) { return allocate(size, false); }
void mem_free(void* p, void*) { release(p); }
void* mem_calloc(std::size_t n, std::size_t size, void*) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  return allocate(n * size, true);
}
void* mem_realloc(void* p, std::size_t size, void*) {
  if (!p) return allocate(size, false);
  Header* h = header_of(p);
  if (!h->mapped && size < kMapFrom) {
    auto* n = static_cast<Header*>(std::realloc(h, size + sizeof(Header)));
    if (!n) return nullptr;
    n->size = size;
    return n + 1;
  }
  void* n = allocate(size, false);
  if (!n) return nullptr;
  std::memcpy(n, p, h->size < size ? h->size : size);
  release(p);
  return n;
}

const ngtcp2_mem kMem{nullptr, mem_malloc, mem_free, mem_calloc, mem_realloc};

}  // namespace

const ngtcp2_mem* connection_mem() { return &kMem; }

}  // namespace korvan::quic::detail
