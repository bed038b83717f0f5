// Whether this program was built under a sanitizer, however the sanitizer was
// asked for: the project's options, flags given to the compiler by hand, or
// the compiler's own defaults. The command leaves its system-call filter out
// of such builds (internal/sftphelper/system_call_filter.h), the tests
// expect what the command does from the same answer, and the checkers that
// a sanitizer slows explore less there.
#pragma once

// The compiler says so for the address and thread sanitizers (GCC through
// __SANITIZE_*__, clang and GCC 14 through __has_feature), and clang for
// the memory and undefined-behaviour sanitizers too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MARN_COMPILER_SANITIZES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define MARN_COMPILER_SANITIZES 1
#endif
#endif
#ifndef MARN_COMPILER_SANITIZES
#define MARN_COMPILER_SANITIZES 0
#endif

// No compiler says so for the leak sanitizer alone, nor GCC for the
// undefined-behaviour sanitizer: MARN_SANITIZER_FLAGS is 1 when the build's
// options or its compiler and linker flags ask for any sanitizer
// (CMakeLists.txt defines it for every target).
#ifndef MARN_SANITIZER_FLAGS
#define MARN_SANITIZER_FLAGS 0
#endif

#define MARN_SANITIZED_BUILD (MARN_COMPILER_SANITIZES || MARN_SANITIZER_FLAGS)

namespace sftpserver {

inline constexpr bool kSanitizedBuild = MARN_SANITIZED_BUILD;

}  // namespace sftpserver
