// StateLock: one daemon's hold on a piece of state that two daemons must never share: a
// database of the settings (through a lock file beside it, "<database>.lock") or a session's
// sync or configuration folder (the folder itself). FolderHeld and HeldWorkingFolderBelow look
// for such holds without taking them.
//
// The hold is flock(2) on an open file description, taken without waiting: the kernel drops
// it when the description is closed or its process dies, so a daemon killed by SIGKILL leaves
// no stale lock behind, and nothing is ever written into the locked file. Two descriptions of
// one file conflict inside one process too: a second session of this daemon on a folder that
// another session holds is refused like a second daemon.
//
// Not thread-safe: an object is used by one thread at a time (the entry, then the control
// thread). Move-only; the destructor releases the hold.
#pragma once

#include <sys/types.h>

#include <string>

class StateLock {
public:
    // Results of the Lock calls.
    enum Result { LOCKED = 0, HELD = 1, FAILED = -1 };

    StateLock() = default;
    ~StateLock();
    StateLock(StateLock&& other) noexcept;
    StateLock& operator=(StateLock&& other) noexcept;
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // The lock file at path, created empty with mode 0600 when absent; it must be a regular
    // file of this user reached without a link. LOCKED; HELD with holder set (the holder's pid,
    // or -1 when it cannot be told); FAILED with why set (the file could not be opened, or is
    // another user's or no regular file) and errno kept from the failing call.
    Result LockFile(const std::string& path, pid_t& holder, std::string& why);
    // The folder at path (a link to it is followed: the folder is what two daemons share).
    Result LockFolder(const std::string& path, pid_t& holder, std::string& why);

    bool Held() const { return fd >= 0; }
    // Whether both hold the same file or folder.
    bool SameAs(const StateLock& other) const;
    // Whether this holds the file or folder at path.
    bool Holds(const std::string& path) const;
    void Release();

private:
    Result Take(int opened, pid_t& holder, std::string& why);

    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The pid that holds a flock on the file dev:ino, read from /proc/locks; -1 when none is
// listed or the table cannot be read.
pid_t FlockHolder(dev_t dev, ino_t ino);

// Whether some process (this one included) holds the folder at path as a StateLock does: true
// with holder set (-1 when it cannot be told). Nothing is held afterwards: the look is a shared
// try-lock, let go at once, so a StateLock of the folder taken at that very instant can fail.
bool FolderHeld(const std::string& path, pid_t& holder);

// The first working folder (".VellamorWorkingDirectory") found below the folder `root`, other
// than root's own, whose synchronised folder is held (a session of a running daemon): its path
// with holder set, or "" when there is none. The whole tree is listed once; links are not
// followed, a working folder is not entered, a folder that cannot be listed is passed over.
std::string HeldWorkingFolderBelow(const std::string& root, pid_t& holder);
