#pragma once

namespace velquon::testing {

// Built with ASan or TSan. Their runtime opens descriptors of its own; their allocator holds freed
// blocks back (ASan's quarantine alone takes up to 256 MiB) and their shadow memory is resident
// too, so a process's resident size says nothing about what the program holds there: bounds on it
// are checked in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
// clang names them only as features.
inline constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace velquon::testing
