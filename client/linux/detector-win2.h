// Detector: the folder watcher, the task that notices local changes. For every session it
// keeps a change source (platform/dir-change.h: one inotify instance, a watch per folder of
// the synchronised tree) and one thread waits on all of them at once with one poll, together
// with a wake-up descriptor that AddWatch, RemoveWatch and Stop signal. Each notice becomes a
// local Event for the EventManager: a rename a removal of the old path and a creation of the
// new one, a created folder also an expand, a lost batch one rescan of the whole folder.
// Changes inside the session's working folder ".VellamorWorkingDirectory" (any letter case)
// are ignored, and the working folder and its "#VelmRecycle" are made again when they are
// deleted or moved away. A working folder below the root is another session's: its changes
// are ignored too (never made again), and an item moved into one counts as removed. A
// synchronised folder that is itself deleted, moved or unmounted is logged as an ERROR, no
// longer watched, and its session stopped at once (Registry::FolderLost: paused for good, the
// user interface told); one found replaced (a link or another folder at its path, or a link
// for its working folder) stops its session too, and its notices are dropped.
//
// Ownership: the watcher owns every session's record and source; the owner stops and joins
// its thread before destroying it (Task).
// Thread-safety: the control thread calls AddWatch and RemoveWatch while the watcher's own
// thread runs DoTask. `lock` guards `index` and `cache`; the wait runs without it, and after
// the wait the thread reads only the records it finds under `lock`, so nothing of a session
// removed meanwhile is read or pushed.
// Lock order: `lock` first, then the event manager's lock, the session registry's mutex and
// the event database's mutex (taken under `lock` while notices are translated and pushed).
// Nothing the watcher calls calls back into it.
// Log lines go to "detector_debug".
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/event.h"
#include "client/task.h"
#include "platform/dir-change.h"
#include "ustring/ustring.h"

class TaskManager;

class Detector : public Task {
public:
    // The paths a session's notices made (created, or a rename's new name) lately: the last
    // kKept of them, none older than kKeepFor. An item gone without a row that one of them
    // (or a folder above it) names came and went before it was synchronised.
    struct RecentlyMade {
        static constexpr size_t kKept = 4096;
        static constexpr std::chrono::seconds kKeepFor{30};
        void Add(const std::string& path);
        bool Holds(const std::string& path);  // the path or a folder above it

        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order;
        std::unordered_map<std::string, int> count;  // path: its entries in order
    };

    // One watched session.
    struct session_info {
        std::unique_ptr<DirChangeSource> handle;  // the folder's change source
        ustring path;                             // the synchronised folder as given to AddWatch
        std::vector<DirChangeNotice> read_buffer;  // notices collected, waiting for Translate
        bool lost = false;  // the folder went away: released once its last notices are pushed
        RecentlyMade made;
    };

    // The working folder at the root of every synchronised folder, and its recycle folder.
    static constexpr const char* kWorkingDirectory = ".VellamorWorkingDirectory";
    static constexpr const char* kRecycleBin = "/.VellamorWorkingDirectory/#VelmRecycle";
    // The longest wait for notifications, and a paused watcher's sleep per turn.
    static constexpr int kWaitMs = 1000;

    explicit Detector(TaskManager* owner);
    ~Detector() override;

    // Starts watching the folder for the session: 0, or -1 after an ERROR line (the folder is
    // missing or no folder, or the user's inotify instance or watch limit is reached), with
    // nothing kept. A session already watched gets the new watch; its old one is released.
    int AddWatch(const ustring& path, uint64_t sess_id);
    // Stops the session's watch and releases its record; nothing when it is not watched.
    void RemoveWatch(uint64_t sess_id);
    // Stop, Pause and Resume also wake the wait, so that the loop ends, stops or goes on
    // reading at once; a paused watcher leaves the notifications queued in the kernel.
    int Stop() override;
    int Pause() override;
    int Resume() override;

protected:
    void DoTask() override;

private:
    // Copies, under `lock`, the wake-up descriptor and every session's descriptor, and the
    // wait's time-out (shorter when a source holds a half rename that is due sooner). 0.
    int CreatePendingList(std::vector<pollfd>& fds, std::vector<uint64_t>& ids, int& timeout_ms);
    // 1 when sessions have notices to read (their ids in m_ready), 0 nothing, -1 failure.
    int WaitPendingList(std::vector<pollfd>& fds, const std::vector<uint64_t>& ids, int timeout_ms);
    int WaitHandle();
    void ReadFromHandle();  // under `lock`: drains the sources
    void ReadFromBuffer();  // under `lock`: translates and pushes the collected notices
    void Clear();
    // One session's batch of notices, and where in it each path is taken away (its last
    // REMOVED or old name): built at the first item found gone without a row, which these and
    // the session's recent creations tell apart from one that came and went before it was
    // synchronised (an editor's probe or temporary file, a download's part file).
    struct Batch {
        Batch(const std::vector<DirChangeNotice>& n, RecentlyMade& m) : notices(n), made(m) {}
        // Whether the item of notices[at], or a folder above it, was made lately (this batch
        // included) or is taken away later in the batch.
        bool CameAndWent(size_t at);

        const std::vector<DirChangeNotice>& notices;
        RecentlyMade& made;
        std::unordered_map<std::string, size_t> gone;  // path: index of its last removal
        bool marked = false;
    };
    // 0 with the event filled, -1 when the notice batch.notices[at] (or `as`, read in its
    // place) yields no event. Caller holds `lock`.
    int Translate(Event& e, uint64_t sess_id, const ustring& watch, Batch& batch, size_t at,
                  const DirChangeNotice* as = nullptr);
    void PrintFileNotifyInformation(const DirChangeNotice& notify, size_t next);
    static void CreateWorkingDirectory(const ustring& path);
    // Whether a session-relative name (without the leading '/') lies in the working folder.
    static bool IsFromWorkingDirectory(const ustring& name);
    static bool IsRecycleBin(const ustring& path);
    // Whether the session's folder is still the one set up (Registry::FolderIntact); true for a
    // session the registry does not hold (yet).
    static bool FolderIntact(uint64_t sess_id);
    // The session's folder is gone from its watch: the session is stopped (Registry::FolderLost).
    // Under `lock`, so that the session cannot be removed and added again meanwhile.
    static void StopLostSession(uint64_t sess_id);
    void PushEvent(Event& e);

    // Sleeps up to ms on the wake-up descriptor (AddWatch, RemoveWatch and Stop end it early).
    void SleepOnWake(int ms);
    void Wake();
    static void Release(session_info& info);

    std::mutex lock;
    std::map<uint64_t, session_info> index;  // guarded by lock
    std::map<uint64_t, ustring> cache;       // guarded by lock: a pending old name per session
    std::set<uint64_t> m_ready;              // the watcher thread's own: sessions to read
    int m_wake_fd = -1;                      // eventfd
};
