// Flusher: makes what the workers have written durable, many files at a time. A worker that
// has written a download's content (or is about to commit a record that claims a file's
// content) names the files and folders that must reach the disk and gets a ticket; the
// flusher's threads flush everything asked for since their last round together, each path
// once, kThreads at a time: the disk merges the flushes that are in flight at once, so a
// thousand small files cost a fraction of a thousand flushes, and a lone file waits for one
// round only. A ticket is done once a round that began after it was asked for has ended, and
// has failed when a flush of that round failed. A path that is gone by then has nothing to
// flush. (One syncfs would flush every other program's writes to the same file system too,
// and waits for them.)
//
// This is what lets a record be committed only after the content it claims is on disk, at
// the disk's throughput rather than its flush rate: the workers commit their records once
// their tickets are done, in one transaction per batch (client/core/worker/worker.h).
//
// Ownership: one process-wide object, never destroyed; its threads start with the first
// request and run until Stop (the daemon's end), which lets them finish what was asked for.
// Thread-safety: every member may be called from any thread; m_mutex guards the state (State
// reads the two ticket marks without it) and is a leaf lock. When a round ends the flusher
// wakes the workers that wait for work (EventManager::WakeWorkers), so that one whose parked
// items wait for flushes sees its tickets done; only while such a worker counts itself
// (IdleWaiter), so that a round that nobody idles for wakes no thread. The count and the
// ticket mark are sequentially consistent atomics (a worker counts itself before it reads the
// mark, a round moves the mark before it reads the count): no lock is taken for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ustring/ustring.h"

class Flusher {
public:
    enum Result { kPending = 0, kDone = 1, kFailed = -1 };
    static constexpr int kThreads = 16;

    static Flusher& getInstance();

    // A file asked for with a descriptor of it that the caller hands over: its flush goes
    // through that descriptor (closed after it) instead of opening the path again.
    struct Handed {
        ustring path;
        int fd;
    };
    // The most handed descriptors kept at once; beyond, a handed file is flushed by its path.
    static constexpr size_t kHandedMax = 128;

    // Asks for the files and folders at these paths to be flushed (a link is not followed),
    // and the handed files through their descriptors. The ticket.
    uint64_t Request(const std::vector<ustring>& paths, const std::vector<Handed>& handed = {});
    Result State(uint64_t ticket);
    // Waits until the ticket is done or has failed, at most ms milliseconds: the state then.
    Result Wait(uint64_t ticket, unsigned ms);

    // Flushes what was asked for and ends the threads (a later request starts them again).
    void Stop();

    // Counts a worker whose parked items wait for flushes as one the end of a round wakes:
    // from before it looks at their tickets until its idle wait for work is over (Release, or
    // the end of the scope). A round that ends after the look then wakes the wait.
    class IdleWaiter {
    public:
        explicit IdleWaiter(bool on);
        ~IdleWaiter() { Release(); }
        void Release();
        IdleWaiter(const IdleWaiter&) = delete;
        IdleWaiter& operator=(const IdleWaiter&) = delete;

    private:
        bool m_on;
    };

    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

private:
    Flusher() = default;
    void Run();
    void EndRound(std::unique_lock<std::mutex>& lock);  // m_mutex held

    std::mutex m_mutex;
    std::condition_variable m_work;  // a request came, or a round has paths left
    std::condition_variable m_done;  // a round ended
    bool m_started = false;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
    uint64_t m_asked = 0;                                 // the last ticket given
    // Every ticket up to here is through; written under m_mutex, read without it by State.
    std::atomic<uint64_t> m_flushed{0};
    std::vector<std::pair<uint64_t, uint64_t>> m_failed;  // ticket ranges of failed rounds
    std::atomic<uint64_t> m_last_failed{0};  // the last ticket of the last failed round, or 0
    std::atomic<int> m_idle_waiters{0};  // IdleWaiter objects that are on
    // For the next round: each path with the descriptor it was handed with, or -1 (to be
    // opened by its path). A path asked for more than once is flushed by its path: the file
    // there may no longer be the one a descriptor holds.
    std::map<std::string, int> m_asked_paths;
    size_t m_handed = 0;  // descriptors in m_asked_paths and in the round in progress
    // The round in progress.
    bool m_in_round = false;
    std::vector<std::pair<std::string, int>> m_round;
    size_t m_next = 0, m_left = 0;
    uint64_t m_through = 0;
    bool m_round_ok = true;
};
