#include "client/core/worker/flusher.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "client/event-manager.h"
#include "lib/log.h"
#include "lib/safe-path.h"

namespace {

constexpr const char* kComp = "worker_debug";
// The failed rounds remembered; a ticket is looked at long before this many rounds pass.
constexpr size_t kFailedKept = 1024;

// The descriptor to flush a path through: `handed` when it is one of it, else the path opened
// through the held session folder (a link put in its place is never entered). -1 with errno
// ENOENT or ELOOP when there is nothing to flush, -1 after an ERROR line when it cannot be
// opened.
int OpenToFlush(const std::string& path, int handed) {
    if (handed >= 0) return handed;
    const int fd = OpenHeld(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0 && errno != ENOENT && errno != ELOOP) {
        const int err = errno;
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] flusher(%d): cannot open '%s' to flush it: error code %d\n", path.c_str(),
             err);
        errno = err;
    }
    return fd;
}

bool Gone() { return errno == ENOENT || errno == ELOOP; }

// fsync of one open file or folder, closed after it: true when it is on disk.
bool FlushFd(const std::string& path, int fd) {
    const bool ok = fsync(fd) == 0;
    if (!ok) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] flusher(%d): fsync of '%s': error code %d\n",
             path.c_str(), errno);
    }
    close(fd);
    return ok;
}

// Flushes one file or folder, through `handed` when it is a descriptor of it (closed then): true
// when it is on disk, or is no longer there to flush.
bool FlushPath(const std::string& path, int handed) {
    const int fd = OpenToFlush(path, handed);
    if (fd < 0) return Gone();
    return FlushFd(path, fd);
}

// Whether one syncfs of the file system makes all that was written to it durable, as an fsync
// of each file and folder would: the local journalling file systems, whose syncfs writes every
// dirty file back, commits the journal and flushes the device. (A FUSE or network file system
// may answer a syncfs without asking its server to flush anything.)
bool SyncfsFlushesAll(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// Makes a round durable with one syncfs of each file system that holds its paths, where that
// file system's syncfs flushes all (SyncfsFlushesAll). What it does not cover is left in
// `round`, to be flushed path by path: the paths on other file systems, and what is neither a
// file nor a folder. The handed descriptors of the paths taken out are closed. False when a
// path taken out could not be flushed (a path that is gone has nothing to flush).
//
// syncfs reports a write-back error of the file system that happened since the descriptor it
// is given was opened and that nobody has seen yet, as an fsync does for the file's own
// errors; a handed descriptor, opened before its file was written, is preferred, since its
// syncfs reports every such error since the write, seen elsewhere or not. An error fails the
// whole round: its tickets fail, and the workers take their items again.
bool FlushFileSystems(std::vector<std::pair<std::string, int>>& round) {
    struct System {
        int fd = -1;
        bool handed = false;
        bool whole = false;  // syncfs flushes all of it
    };
    std::map<dev_t, System> systems;
    std::vector<std::pair<std::string, int>> rest;
    bool ok = true;
    for (auto& [path, handed] : round) {
        const int fd = OpenToFlush(path, handed);
        if (fd < 0) {
            if (!Gone()) ok = false;
            continue;
        }
        struct stat st;
        System* sys = nullptr;
        if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            auto [it, fresh] = systems.try_emplace(st.st_dev);
            if (fresh) it->second.whole = SyncfsFlushesAll(fd);
            if (it->second.whole) sys = &it->second;
        }
        if (sys == nullptr) {
            // Opened here, it is opened again by its path: only a handed one is kept.
            if (handed < 0) close(fd);
            rest.emplace_back(std::move(path), handed);
        } else if (sys->fd < 0) {
            sys->fd = fd;
            sys->handed = handed >= 0;
        } else if (handed >= 0 && !sys->handed) {
            close(sys->fd);
            sys->fd = fd;
            sys->handed = true;
        } else {
            close(fd);
        }
    }
    round.swap(rest);
    for (auto& [dev, sys] : systems) {
        if (sys.fd < 0) continue;
        if (syncfs(sys.fd) != 0) {
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] flusher(%d): syncfs of device %llu: error code %d\n",
                 static_cast<unsigned long long>(dev), errno);
            ok = false;
        }
        close(sys.fd);
    }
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
            } else if (m_left >= kWholeFileSystem) {
                // This thread alone flushes what a syncfs covers; the threads share what is
                // left, path by path. Meanwhile the round has no path to take.
                auto handed_in = [](const std::vector<std::pair<std::string, int>>& paths) {
                    return static_cast<size_t>(std::count_if(
                        paths.begin(), paths.end(), [](const auto& p) { return p.second >= 0; }));
                };
                std::vector<std::pair<std::string, int>> round;
                round.swap(m_round);
                const size_t handed = handed_in(round);
                lock.unlock();
                const bool ok = FlushFileSystems(round);
                lock.lock();
                m_handed -= handed - handed_in(round);
                if (!ok) m_round_ok = false;
                m_round = std::move(round);
                m_left = m_round.size();
                if (m_left == 0) {
                    EndRound(lock);
                } else {
                    helpers = std::min(m_left, static_cast<size_t>(kThreads)) - 1;
                }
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
