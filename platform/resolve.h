// Name look-ups under a deadline and an abort flag. getaddrinfo cannot be interrupted, so a
// name that is not a numeric address is looked up on a helper thread that the caller stops
// waiting for once the deadline passes or the flag is set; such a look-up finishes on its
// own thread and frees its result there. Numeric addresses are answered at once, without a
// thread.
//
// Thread-safe: any thread may call ResolveBounded; the test hook is one atomic pointer.
#pragma once

#include <netdb.h>

#include <atomic>
#include <chrono>

namespace velmresolve {

using Clock = std::chrono::steady_clock;

enum Result {
    RESOLVE_OK = 0,
    RESOLVE_FAILED = -1,   // the name does not resolve
    RESOLVE_TIMEOUT = -2,  // the deadline passed first
    RESOLVE_ABORTED = -3,  // the abort flag was set first
};

// Resolves host (and service, may be null) with the hints. RESOLVE_OK with *result to be
// released with freeaddrinfo, or a failure with *result null. The flag is looked at every
// wait_step_ms (at least 1); a deadline of Clock::time_point::max() never passes.
int ResolveBounded(const char* host, const char* service, const addrinfo& hints,
                   Clock::time_point deadline, const std::atomic<int>* abort_flag,
                   unsigned wait_step_ms, addrinfo** result);

// The look-up function for names (getaddrinfo's shape); tests put a slow one in its place.
// Null restores getaddrinfo.
using Resolver = int (*)(const char* host, const char* service, const addrinfo* hints,
                         addrinfo** result);
void SetResolverForTest(Resolver resolver);

}  // namespace velmresolve
