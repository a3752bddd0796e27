// Whether this build runs under AddressSanitizer: GCC and clang say so in
// different ways.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define BOARDSIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOARDSIM_ASAN 1
#endif
#endif
#ifndef BOARDSIM_ASAN
#define BOARDSIM_ASAN 0
#endif
