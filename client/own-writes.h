// OwnWrites: the items the daemon itself puts into a synchronised folder (a download moved
// into place, a local copy, a folder made for them, a time set back by a merge), noted just
// before or just after they appear, so that the folder watcher and the walks of the workers do
// not take them for changes of the user's and send them back up the upload path.
//
// A note matches only the very item the daemon made: the same device and inode, and for a file
// the same size and modification time to the nanosecond. A write of the user's afterwards
// changes the time (and mostly the size), so the item counts as the user's again; a removal
// leaves nothing to match. Notes are kept for kLifeMs, at most kMaxNotes of them (the oldest
// go first): long enough for the watcher to read the notification of the change, not so long
// that memory grows with the number of files synchronised.
//
// Thread-safety: every call takes m_mutex, a leaf lock (nothing is called under it but a
// stat). Callers may hold their own locks: the watcher asks under its session lock.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ustring/ustring.h"

class OwnWrites {
public:
    static constexpr unsigned kLifeMs = 60000;
    static constexpr size_t kMaxNotes = 16384;

    static OwnWrites& getInstance();

    // Notes the item now at `full` (the daemon's own working folder, or a path it has just
    // made; reached through the held session folder) as the one the daemon puts at session
    // path `rel` of the session. Nothing when it cannot be stat'ed.
    void Note(uint64_t sess_id, const ustring& rel, const ustring& full);
    // Notes the regular file of that stamp (a stat the caller has just made) as the one the
    // daemon puts at `rel`.
    void NoteFile(uint64_t sess_id, const ustring& rel, uint64_t dev, uint64_t ino, uint64_t size,
                  int64_t mtime_sec, int64_t mtime_nsec);
    // Notes a folder the daemon is about to make at `rel`: until Note gives its inode, any
    // folder at that path counts as the daemon's (the watcher may see it before Note runs).
    void NoteFolder(uint64_t sess_id, const ustring& rel);
    // Drops the note of the path (the daemon's own change did not happen).
    void Forget(uint64_t sess_id, const ustring& rel);
    // Whether the item at `full` (session path `rel`) is the one a note describes. Paths
    // without a note cost a look-up only; only noted ones are stat'ed (without following a
    // link at the last component). When it is, *is_dir (if given) tells whether it is a folder.
    bool IsOwn(uint64_t sess_id, const ustring& rel, const ustring& full, bool* is_dir = nullptr);
    void Clear();

    OwnWrites(const OwnWrites&) = delete;
    OwnWrites& operator=(const OwnWrites&) = delete;

private:
    using Clock = std::chrono::steady_clock;

    struct Stamp {
        uint64_t dev = 0, ino = 0, size = 0;  // a folder with ino 0: any folder
        int64_t mtime_sec = 0, mtime_nsec = 0;
        bool dir = false;
        Clock::time_point noted;
    };

    OwnWrites() = default;
    static std::string Key(uint64_t sess_id, const ustring& rel);
    void Expire(Clock::time_point now);  // m_mutex held
    void Keep(std::string key, Stamp s);  // takes m_mutex

    std::mutex m_mutex;
    std::unordered_map<std::string, Stamp> m_notes;                 // guarded by m_mutex
    std::deque<std::pair<Clock::time_point, std::string>> m_order;  // guarded by m_mutex
};
