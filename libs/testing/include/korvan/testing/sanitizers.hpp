#pragma once
// KORVAN_TESTING_ASAN is 1 where AddressSanitizer instruments the build: GCC
// says so with a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KORVAN_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVAN_TESTING_ASAN 1
#endif
#endif
#ifndef KORVAN_TESTING_ASAN
#define KORVAN_TESTING_ASAN 0
#endif
