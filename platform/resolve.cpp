/*
 * Turns a host name into an address list without letting a slow look-up hold the caller past its
 * deadline or abort flag. The caller and a detached thread share one Lookup through a shared_ptr,
 * and its mutex settles who owns the address list: the thread either publishes it with done or,
 * finding abandoned set, frees it. A published list passes to the caller, which frees it itself if
 * it reports failure.
 */
#include "platform/resolve.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmresolve {
namespace {

std::atomic<Resolver> g_resolver{nullptr};

// What the waiting caller and the look-up thread share; whoever finishes last frees it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;  // the caller stopped waiting: the thread frees the result
    int rc = 0;
    addrinfo* result = nullptr;
    std::string host;
    std::string service;
    bool has_service = false;
    addrinfo hints{};
};

}  // namespace

void SetResolverForTest(Resolver resolver) { g_resolver.store(resolver); }

int ResolveBounded(const char* host, const char* service, const addrinfo& hints,
                   Clock::time_point deadline, const std::atomic<int>* abort_flag,
                   unsigned wait_step_ms, addrinfo** result) {
    *result = nullptr;
    if (host == nullptr || host[0] == '\0') return RESOLVE_FAILED;
    // A numeric address needs no name service: answered here, at once.
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    if (getaddrinfo(host, service, &numeric, result) == 0 && *result != nullptr) return RESOLVE_OK;
    *result = nullptr;

    auto lookup = std::make_shared<Lookup>();
    // Copies, because the look-up may still be reading them after the caller has returned and
    // released its own strings.
    lookup->host = host;
    lookup->has_service = service != nullptr;
    if (service != nullptr) lookup->service = service;
    lookup->hints = hints;
    lookup->hints.ai_addr = nullptr;
    lookup->hints.ai_canonname = nullptr;
    lookup->hints.ai_next = nullptr;
    Resolver resolve = g_resolver.load();
    if (resolve == nullptr) resolve = getaddrinfo;
    try {
        std::thread([lookup, resolve] {
            addrinfo* res = nullptr;
            int rc = resolve(lookup->host.c_str(),
                             lookup->has_service ? lookup->service.c_str() : nullptr,
                             &lookup->hints, &res);
            // Locked only after the look-up returns; held during it, the mutex would keep the
            // caller from noticing its deadline.
            std::lock_guard<std::mutex> lock(lookup->mutex);
            if (lookup->abandoned) {
                if (res != nullptr) freeaddrinfo(res);
                return;
            }
            lookup->rc = rc;
            lookup->result = res;
            lookup->done = true;
            lookup->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return RESOLVE_FAILED;  // no thread to be had: no look-up either
    }

    // A step of 0 would make each wait return at once and the loop spin.
    const auto step = std::chrono::milliseconds(std::max(1u, wait_step_ms));
    std::unique_lock<std::mutex> lock(lookup->mutex);
    for (;;) {
        // Tested before the flag and the deadline, so a result already published wins even when
        // time has just run out.
        if (lookup->done) {
            if (lookup->rc != 0 || lookup->result == nullptr) {
                if (lookup->result != nullptr) freeaddrinfo(lookup->result);
                return RESOLVE_FAILED;
            }
            *result = lookup->result;
            return RESOLVE_OK;
        }
        int gave_up = 0;
        if (abort_flag != nullptr && abort_flag->load(std::memory_order_relaxed) != 0)
            gave_up = RESOLVE_ABORTED;
        else if (Clock::now() >= deadline)
            gave_up = RESOLVE_TIMEOUT;
        if (gave_up != 0) {
            lookup->abandoned = true;
            return gave_up;
        }
        Clock::time_point wake = Clock::now() + step;
        // Setting the abort flag does not signal done_cv, hence the short waits. With a step of
        // 100 ms and 30 ms left, this sleeps 30 ms.
        lookup->done_cv.wait_until(lock, std::min(wake, deadline));
    }
}

}  // namespace velmresolve
