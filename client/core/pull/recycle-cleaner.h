// RecycleCleaner: the task that empties the sessions' recycle folders of what has lain there
// for kRecycleAge seconds. Workers move removed items (and parked download content) into
// <synchronised folder>/.VellamorWorkingDirectory/#VelmRecycle under "/" + 8-character names
// and record each move with its time; the cleaner deletes the top-level items whose records
// are old enough, then those records and the records below them, and moves the session's
// recycle time on to the oldest record left (0 when none).
//
// One session per turn, in ascending session-id order, wrapping round; paused sessions are
// cleaned too. A turn that went through waits kTurnWaitSec, a failed one or one without a
// session kFailWaitSec; a paused task looks at its state again after kPausedSleepSec, or at
// once when it is resumed or stopped.
//
// Deletion goes through RemoveBeneath below the synchronised folder: no link on the way is
// followed, links inside a recycled folder are removed as links (their targets stay), no other
// file system is entered. Only items whose record names "/" and 8 characters of the temporary
// name alphabet are deleted; any other record is dropped without touching the disk. An item
// that cannot be deleted keeps its records (and so holds the recycle time back) and is tried
// again at the session's next visit, while the others are cleaned.
//
// Threads: every member runs on the task's own thread except Pause, Resume and Stop (the
// control thread). The registry is read and written only by copy (FindNext,
// UpdateRecycleTime); the event database locks itself; no lock is held across steps.
// Results: 0 or -1, as each member says.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "client/core/session/registry.h"
#include "client/task.h"
#include "ustring/ustring.h"

class RecycleCleaner : public Task {
public:
    struct Context {
        Registry::Entry entry;  // the session of the current turn (a private copy)
    };

    static constexpr uint32_t kRecycleAge = 1800;  // seconds in the recycle folder
    // The waits of the loop, in seconds; tests shorten them.
    static inline unsigned kTurnWaitSec = 1;
    static inline unsigned kFailWaitSec = 3;
    static inline unsigned kPausedSleepSec = 1;

    explicit RecycleCleaner(TaskManager* owner = nullptr);
    ~RecycleCleaner() override;

    int Pause() override;   // abort_flag 1, PAUSE; 0
    int Resume() override;  // abort_flag 0, RUN; 0
    int Stop() override;    // abort_flag 1, STOP; 0
    void DoTask() override;

    // The next registered session into context.entry: 0, or -1 (entry cleared) when none.
    int UpdateContext();
    // Cleans the current session's recycle folder: 0 (done, or nothing due), -1 when a step
    // failed or an item could not be deleted.
    int Rotate();
    // local_path + "/.VellamorWorkingDirectory/#VelmRecycle" of the current entry.
    ustring GetRecycleBinDir() const;

    // The current Unix time; tests install their own clock (null: the system's).
    void SetClock(std::function<uint32_t()> clock) { now = std::move(clock); }

protected:
    Context context;
    std::atomic<int> abort_flag{0};  // set by Pause and Stop; no step reads it
    std::function<uint32_t()> now;
};
