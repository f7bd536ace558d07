#pragma once
// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
