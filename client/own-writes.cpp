/*
 * Keeps a stamp of each item the daemon puts into a session folder and later compares the item on
 * disk with it. Note, NoteFile and NoteFolder build the stamp, and Keep stores it in m_notes and
 * queues its time and key in m_order. IsOwn looks the stamp up and checks it against a fresh
 * lstat. m_order may hold entries whose note was replaced or forgotten; Expire drops them later.
 */
#include "client/own-writes.h"

#include <cstring>

#include "lib/safe-path.h"

OwnWrites& OwnWrites::getInstance() {
    static OwnWrites* instance = new OwnWrites;  // used by tasks until the process ends
    return *instance;
}

// The id's eight raw bytes have a fixed width, so two different pairs of session and path cannot
// give the same key.
std::string OwnWrites::Key(uint64_t sess_id, const ustring& rel) {
    std::string key(reinterpret_cast<const char*>(&sess_id), sizeof sess_id);
    key += rel.c_str_utf8();
    return key;
}

void OwnWrites::Expire(Clock::time_point now) {
    const auto life = std::chrono::milliseconds(kLifeMs);
    // The limit counts queue entries, not paths: one path noted 16385 times already pushes out its
    // first entry.
    while (!m_order.empty() && (m_order.size() > kMaxNotes || now - m_order.front().first > life)) {
        auto it = m_notes.find(m_order.front().second);
        // A path noted again keeps its newer note.
        if (it != m_notes.end() && it->second.noted == m_order.front().first) m_notes.erase(it);
        m_order.pop_front();
    }
}

void OwnWrites::Note(uint64_t sess_id, const ustring& rel, const ustring& full) {
    struct stat st;
    const HeldPath held(full);  // through the held session folder, never a link in its place
    if (!held.ok() || lstat(held.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        NoteFile(sess_id, rel, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    Stamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.dir = true;
    Keep(Key(sess_id, rel), s);
}

void OwnWrites::NoteFile(uint64_t sess_id, const ustring& rel, uint64_t dev, uint64_t ino,
                         uint64_t size, int64_t mtime_sec, int64_t mtime_nsec) {
    Stamp s;
    s.dev = dev;
    s.ino = ino;
    s.size = size;
    s.mtime_sec = mtime_sec;
    s.mtime_nsec = mtime_nsec;
    Keep(Key(sess_id, rel), s);
}

void OwnWrites::NoteFolder(uint64_t sess_id, const ustring& rel) {
    Stamp s;
    s.dir = true;
    Keep(Key(sess_id, rel), s);
}

void OwnWrites::Keep(std::string key, Stamp s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken under the mutex, so m_order stays sorted by time and Expire need only look at its
    // front.
    s.noted = Clock::now();
    m_notes[key] = s;
    m_order.emplace_back(s.noted, std::move(key));
    Expire(s.noted);
}

void OwnWrites::Forget(uint64_t sess_id, const ustring& rel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notes.erase(Key(sess_id, rel));
}

bool OwnWrites::IsOwn(uint64_t sess_id, const ustring& rel, const ustring& full, bool* is_dir) {
    Stamp s;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_notes.empty()) return false;
        Expire(Clock::now());
        auto it = m_notes.find(Key(sess_id, rel));
        if (it == m_notes.end()) return false;
        // Copied so that the lstat below runs without the mutex.
        s = it->second;
    }
    struct stat st;
    const HeldPath held(full);
    if (!held.ok() || lstat(held.c_str(), &st) != 0) return false;
    if (is_dir) *is_dir = S_ISDIR(st.st_mode);
    // Only NoteFolder leaves the inode at 0, so there is no identity to compare yet.
    if (s.dir && s.ino == 0) return S_ISDIR(st.st_mode);
    if (static_cast<uint64_t>(st.st_dev) != s.dev || static_cast<uint64_t>(st.st_ino) != s.ino)
        return false;
    if (s.dir) return S_ISDIR(st.st_mode);
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == s.size &&
           st.st_mtim.tv_sec == s.mtime_sec && st.st_mtim.tv_nsec == s.mtime_nsec;
}

void OwnWrites::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notes.clear();
    m_order.clear();
}
