// Whether this test program is built with AddressSanitizer or ThreadSanitizer.
//
// Sanitized code computes several times slower than the product. Tests that
// repeat one code path over many rounds (to meet a race at more places, or for
// figures over rounds) run fewer of them there: every distinct case of a round
// still runs under the sanitizer, and the Release run keeps all rounds.
#pragma once

namespace tervik::test
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `full` rounds in the Release run, `sanitized` under a sanitizer.
constexpr int roundsOf(int full, int sanitized)
{
    return kSanitized ? sanitized : full;
}
} // namespace tervik::test
