// Checks and operations for paths that come from outside the process (server change lists and
// replies, control orders, rule files, selective-sync prefixes).
//
// 1. IsValidSessionPath: call it on every such path before any use. A session-relative path
//    begins with '/', has no empty, "." or ".." component, no NUL byte, and is shorter than
//    PATH_MAX; "/" alone is the session root. The check logs nothing: the caller logs the
//    rejected path as a WARNING and drops its event for good (retrying cannot make it valid).
//
// 2. The *Beneath operations work on such a path inside `base`, the session's synchronised
//    folder. They never leave `base` and never follow a symbolic link in any component of
//    `rel`, the last one included (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or an
//    equivalent walk with O_NOFOLLOW where openat2 is missing). Links above and at `base`
//    itself are resolved normally (a synchronised folder under a linked /home is fine), unless
//    `base` lies in a held folder (3.).
//    `rel` is a session-relative path; its leading '/' is optional, and "/" (or "") is `base`.
//    A link or a ".." on the way fails with -1 and errno ELOOP or EXDEV, after a WARNING line.
//
// 3. HeldFolder: a session's synchronised folder held open from the session's set-up, with the
//    device and inode it had then. While it is held, a path that names the folder or lies in
//    it starts from the held descriptor, never from the path: the *Beneath calls whose `base`
//    is such a path (the rest of `base` below the folder is resolved without links too), the
//    path functions of lib/file-op.h, and OpenHeld (the stream's and the delta engine's file
//    opens). A link put in the folder's place, or another folder put at its path, is never
//    entered. Paths inside the session's working folder resolve beneath the held descriptor
//    without following any link, so a link in place of the working folder leads nowhere.
//    Check() looks whether the folder at the path is still the held one and the working folder
//    in it a folder (or absent). The first time it is not, one ERROR names the path; from then
//    on the folder is marked, and every call for a path in it fails with errno ESTALE, until a
//    new set-up holds the folder again. The *Beneath calls run CheckRecent() before they start,
//    which takes a look of the last kLookMs as its answer: a burst of calls costs one look, and
//    a replaced folder is noticed at most kLookMs late (meanwhile calls still land in the held
//    folder, never in what took its place). The path functions only look at the mark (the
//    session's tasks check before each operation).
//
// Results: 0 (or a descriptor) on success, -1 on failure with errno kept for the caller;
// RenameBeneath gives -100 like FSRename for a name the system refuses as too long.
// Failures are logged under "file_op_debug". Thread-safe as the rest of the file-system layer:
// RenameBeneath takes the process-wide rename mutex; the look-ups of held folders take their
// table's own mutex, a leaf (nothing is called under it); nothing else is locked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/file-op.h"
#include "ustring/ustring.h"

bool IsValidSessionPath(std::string_view path);
bool IsValidSessionPath(const ustring& path);

// Opens `rel` beneath `base` with `flags` (O_CLOEXEC is added, a link is refused; O_CREAT
// with `mode` works, O_CREAT | O_EXCL for a file that must be new). A descriptor or -1.
int OpenBeneath(const ustring& base, const ustring& rel, int flags, mode_t mode);

// FSStat of `rel` beneath `base` without following links: a link as the last component is
// reported as FT_SLINK; info.path is base + rel. 0 (info.isExist false when absent), or -1.
// When `st` is given it receives the stat the answer rests on (while info.isExist).
int StatBeneath(const ustring& base, const ustring& rel, FILE_INFO& info,
                struct stat* st = nullptr);

// StatBeneath of the entry `name` of the open folder `dirfd` (a folder opened beneath the
// session folder): a link is reported as FT_SLINK, info.path is `shown`. 0 (info.isExist false
// when absent), or -1. `st`, when given, receives the stat itself (while info.isExist).
int StatAt(int dirfd, const ustring& name, const ustring& shown, FILE_INFO& info,
           struct stat* st = nullptr);

// Creates the folder `rel` beneath `base`, with parents every missing folder on the way.
// An existing folder counts as success; a file in the way gives -1 (errno ENOTDIR, or EEXIST
// for the last component), a link -1 with ELOOP; nothing below either is created.
int MkdirBeneath(const ustring& base, const ustring& rel, bool parents, mode_t mode = 0777);

// FSRemove of `rel` beneath `base`: a file is deleted, a folder removed with its whole tree
// (links inside removed as links, mounts inside left alone), an absent path is 0; a link,
// FIFO, socket or device at `rel` stays and gives -1. `base` itself is never removed (-1).
int RemoveBeneath(const ustring& base, const ustring& rel);

// Renames `from` to `to`, both beneath `base`. With replace false an existing target is never
// replaced: -1 with errno EEXIST (logged at DEBUG only; callers use it to pick another name).
// The target's folder is flushed after the rename, unless flush_folder is false (the caller
// makes the rename durable itself, with others). 0, -100 (name too long or refused), or -1.
// With a check, a last look at the target: once both folders are open, check(dirfd, name) is
// given the target's folder and name, and the rename goes on only when it returns 0 (else its
// result is returned, errno as it left it). The look and the rename reach the target through
// the same folder descriptor, so both name one place, and the target's path is resolved once.
int RenameBeneath(const ustring& base, const ustring& from, const ustring& to, bool replace,
                  bool flush_folder = true,
                  const std::function<int(int dirfd, const char* name)>& check = {});

// A held session folder (see 3. above). Owned by shared pointers (the session's registry entry
// and its copies): the look-ups find it as long as one of them lives, and a second Hold of the
// same path takes its place in them. Not copyable: the descriptor is its own.
class HeldFolder {
public:
    // Opens the folder at `path`, which must itself be a folder and no link (links above it are
    // followed), and registers it for the look-ups. `working` is the session's working folder,
    // a name at the folder's top ("/.VellamorWorkingDirectory"). null with errno on failure.
    static std::shared_ptr<HeldFolder> Hold(const ustring& path, const char* working);
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // How long a look that found the folder intact answers for CheckRecent.
    static constexpr unsigned kLookMs = 50;

    // 0 while the folder at the path is the held one and its working folder no link; -1 once it
    // is not (marked for good, one ERROR the first time).
    int Check();
    // Check(), unless one found the folder intact less than kLookMs ago: then 0 at once.
    int CheckRecent();
    // The folder can no longer be followed (its watch ended: deleted, moved, unmounted): it is
    // marked for good, with Check()'s ERROR when another folder or none is at the path, else
    // one ERROR of its own.
    void MarkLost();
    bool IsMarked() const { return m_marked.load(); }
    // True for the first caller after the folder was marked, the one that stops its session.
    bool TakeStop() { return !m_stopped.exchange(true); }

    const std::string& path() const { return m_path; }
    // The longest name the held folder's file system takes (NAME_MAX when it does not say).
    long name_max() const { return m_name_max; }
    const std::string& working() const { return m_working; }
    int fd() const { return m_fd; }

private:
    HeldFolder() = default;

    std::string m_path;     // as given, without trailing separators
    std::string m_working;  // "/" + the working folder's name
    int m_fd = -1;          // O_PATH descriptor of the folder
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    long m_name_max = 0;
    std::atomic<int64_t> m_looked{0};  // steady-clock ns of the last look that found it intact
    std::atomic<bool> m_marked{false};
    std::atomic<bool> m_stopped{false};
};

// A path as the system should see it: unchanged outside every held folder; inside one,
// re-rooted at the held descriptor ("/proc/self/fd/<n>/..."), and inside its working folder at
// the item's own folder opened beneath it without following links. What it opened stays open
// while it lives: use c_str() only then. When !ok(), error() is the errno to fail with (ESTALE
// for a marked folder, ELOOP for a link on the way).
class HeldPath {
public:
    explicit HeldPath(const char* path);
    explicit HeldPath(const ustring& path) : HeldPath(path.c_str_utf8()) {}
    ~HeldPath();
    HeldPath(const HeldPath&) = delete;
    HeldPath& operator=(const HeldPath&) = delete;

    bool ok() const { return m_err == 0; }
    int error() const { return m_err; }
    const char* c_str() const { return m_text.c_str(); }

private:
    std::shared_ptr<HeldFolder> m_folder;
    std::string m_text;
    int m_fd = -1;
    int m_err = 0;
};

// open(2) of `path` through HeldPath; a descriptor, or -1 with errno.
int OpenHeld(const char* path, int flags, mode_t mode);

namespace safepath_detail {
// Tests set this to run the O_NOFOLLOW walk that stands in for openat2 on older kernels.
void ForceWalk(bool on);
// Tests set how long a look answers for CheckRecent (HeldFolder::kLookMs when not set; 0: every
// call looks).
void SetLookMs(unsigned ms);
}  // namespace safepath_detail
