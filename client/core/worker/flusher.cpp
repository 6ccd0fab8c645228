#include "client/core/worker/flusher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "client/event-manager.h"
#include "lib/log.h"
#include "lib/safe-path.h"

namespace {

constexpr const char* kComp = "worker_debug";
// The failed rounds remembered; a ticket is looked at long before this many rounds pass.
constexpr size_t kFailedKept = 1024;

// Flushes one file or folder, through `handed` when it is a descriptor of it (closed then): true
// when it is on disk, or is no longer there to flush.
bool FlushPath(const std::string& path, int handed) {
    // Through the held session folder: a link put in its place is never entered.
    const int fd = handed >= 0
                       ? handed
                       : OpenHeld(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return true;
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] flusher(%d): cannot open '%s' to flush it: error code %d\n", path.c_str(),
             errno);
        return false;
    }
    const bool ok = fsync(fd) == 0;
    if (!ok) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] flusher(%d): fsync of '%s': error code %d\n",
             path.c_str(), errno);
    }
    close(fd);
    return ok;
}

}  // namespace

Flusher& Flusher::getInstance() {
    static Flusher* instance = new Flusher;  // its threads run until the process ends
    return *instance;
}

uint64_t Flusher::Request(const std::vector<ustring>& paths, const std::vector<Handed>& handed) {
    uint64_t ticket;
    bool wake;
    std::vector<int> spare;  // descriptors not kept, closed once the lock is free
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started) {
            m_started = true;
            for (int i = 0; i < kThreads; ++i) m_threads.emplace_back([this] { Run(); });
        }
        auto ask = [&](const ustring& p, int fd) {
            if (p.empty()) {
                if (fd >= 0) spare.push_back(fd);
                return;
            }
            const auto [it, fresh] = m_asked_paths.emplace(p.c_str_utf8(), -1);
            if (fresh && fd >= 0 && m_handed < kHandedMax) {
                it->second = fd;
                ++m_handed;
                return;
            }
            if (fd >= 0) spare.push_back(fd);
            if (!fresh && it->second >= 0) {
                spare.push_back(it->second);
                it->second = -1;
                --m_handed;
            }
        };
        for (const ustring& p : paths) ask(p, -1);
        for (const Handed& h : handed) ask(h.path, h.fd);
        ticket = ++m_asked;
        // The thread that ends the round in progress begins the next one with this ticket
        // (Run): only an idle flusher needs waking, and it is woken once the lock is free.
        wake = !m_in_round;
    }
    for (int fd : spare) close(fd);
    if (wake) m_work.notify_one();
    return ticket;
}

Flusher::Result Flusher::State(uint64_t ticket) {
    if (ticket == 0) return kFailed;
    // The workers ask after every parked item between events: the answers that need no list
    // are read without the lock the flusher's threads take after each flush.
    if (ticket > m_flushed.load(std::memory_order_acquire)) return kPending;
    if (ticket > m_last_failed.load(std::memory_order_acquire)) return kDone;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [first, last] : m_failed) {
        if (ticket >= first && ticket <= last) return kFailed;
    }
    return kDone;
}

Flusher::Result Flusher::Wait(uint64_t ticket, unsigned ms) {
    if (ticket == 0) return kFailed;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_flushed >= ticket; });
    }
    return State(ticket);
}

void Flusher::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started) return;
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_work.notify_all();
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
    m_started = false;
}

void Flusher::EndRound(std::unique_lock<std::mutex>& lock) {
    if (!m_round_ok) {
        if (m_failed.size() >= kFailedKept) m_failed.erase(m_failed.begin());
        m_failed.emplace_back(m_flushed.load(std::memory_order_relaxed) + 1, m_through);
        m_last_failed.store(m_through, std::memory_order_release);
    }
    // Sequentially consistent with the count below and the IdleWaiter's two steps.
    m_flushed.store(m_through, std::memory_order_seq_cst);
    m_in_round = false;
    m_round.clear();
    m_done.notify_all();
    // Workers waiting for work also wait for their tickets. A worker raises the count and then
    // reads the mark (IdleWaiter), the round moved the mark and then reads the count, all four
    // in one order: either the count read here holds the worker, or its read of the mark, and
    // so every later look at its tickets, sees this round's end.
    if (m_idle_waiters.load(std::memory_order_seq_cst) == 0) return;
    lock.unlock();
    EventManager::getInstance().WakeWorkers();
    lock.lock();
}

Flusher::IdleWaiter::IdleWaiter(bool on) : m_on(on) {
    if (!m_on) return;
    // Before any look at the tickets (see EndRound). The workers count themselves before
    // every look for work: the flusher's threads take m_mutex after each flush, and a lock
    // here would queue the workers behind them.
    Flusher& flusher = getInstance();
    flusher.m_idle_waiters.fetch_add(1, std::memory_order_seq_cst);
    (void)flusher.m_flushed.load(std::memory_order_seq_cst);
}

void Flusher::IdleWaiter::Release() {
    if (!m_on) return;
    m_on = false;
    getInstance().m_idle_waiters.fetch_sub(1, std::memory_order_relaxed);
}

// Every thread takes the next path of the round in progress; the one that flushes its last
// path ends the round and begins the next when tickets wait (a request made meanwhile wakes
// nobody). A round begins when none is in progress and tickets are waiting: it
// takes every path asked for up to then, so what was written before a ticket was asked for is
// on disk once the round ends.
void Flusher::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t helpers = 0;  // threads to wake for the round this one began, once the lock is free
    for (;;) {
        if (m_in_round && m_next < m_round.size()) {
            const auto [path, handed] = m_round[m_next++];
            lock.unlock();
            // Woken under the lock, each would wait for it first thing.
            for (; helpers > 0; --helpers) m_work.notify_one();
            const bool ok = FlushPath(path, handed);
            lock.lock();
            if (handed >= 0) --m_handed;
            if (!ok) m_round_ok = false;
            if (--m_left == 0) EndRound(lock);
            continue;
        }
        if (!m_in_round && m_asked > m_flushed) {
            m_in_round = true;
            m_round.assign(m_asked_paths.begin(), m_asked_paths.end());
            m_asked_paths.clear();
            m_next = 0;
            m_left = m_round.size();
            m_through = m_asked;
            m_round_ok = true;
            if (m_left == 0) {
                EndRound(lock);
            } else {
                // As many helpers as there are paths to share.
                helpers = std::min(m_left, static_cast<size_t>(kThreads)) - 1;
            }
            continue;
        }
        if (m_stopping) return;  // nothing asked for is left
        m_work.wait(lock);
    }
}
