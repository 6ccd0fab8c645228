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
//    itself are resolved normally: a synchronised folder under a linked /home is fine.
//    `rel` is a session-relative path; its leading '/' is optional, and "/" (or "") is `base`.
//    A link or a ".." on the way fails with -1 and errno ELOOP or EXDEV, after a WARNING line.
//
// Results: 0 (or a descriptor) on success, -1 on failure with errno kept for the caller;
// RenameBeneath gives -100 like FSRename for a name the system refuses as too long.
// Failures are logged under "file_op_debug". Thread-safe as the rest of the file-system layer:
// RenameBeneath takes the process-wide rename mutex, nothing else is locked.
#pragma once

#include <sys/types.h>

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
int StatBeneath(const ustring& base, const ustring& rel, FILE_INFO& info);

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
int RenameBeneath(const ustring& base, const ustring& from, const ustring& to, bool replace,
                  bool flush_folder = true);

namespace safepath_detail {
// Tests set this to run the O_NOFOLLOW walk that stands in for openat2 on older kernels.
void ForceWalk(bool on);
}  // namespace safepath_detail
