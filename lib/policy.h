// Which folders may become synchronised folders.
// CheckSyncFolder: an absolute path naming an existing folder itself (not a link, not a
// device), on a local volume: network file systems (NFS, SMB/CIFS) and optical media are
// refused, memory file systems (tmpfs) are accepted. Links above the folder are fine. The root
// folder (or a folder that is the root mounted again elsewhere) is refused, and so is a folder
// of a pseudo file system (proc, sysfs, devtmpfs, cgroup and the like, by the mount table's
// type name or the statfs type): a session there would watch and change the whole system.
// IsValidSyncFolder is CheckSyncFolder's answer as a bool.
//
// ResolvedPath and PathsNest serve the set-up's tests against other folders (another session's
// folder, the daemon's own files): both paths resolved, one the other or inside it.
// Thread-safe; logs nothing (the caller reports a refused folder to the user).
#pragma once

#include <string>

#include "ustring/ustring.h"

enum class SyncFolderCheck {
    kOk,
    kNotAFolder,        // missing, a file, a link, a device, a relative path
    kRemoteOrOptical,   // NFS, SMB/CIFS, ISO 9660, UDF
    kRootFolder,
    kPseudoFileSystem,
};

SyncFolderCheck CheckSyncFolder(const ustring& path);
bool IsValidSyncFolder(const ustring& path);

// The absolute path with every link resolved; for a path that does not exist (yet), its folder
// resolved and its own name; the text itself when neither resolves.
std::string ResolvedPath(const ustring& path);
// Whether the resolved absolute path `inner` is `outer` or lies inside it.
bool PathLiesIn(const std::string& inner, const std::string& outer);
// Whether of two resolved absolute paths one is the other or lies inside it.
bool PathsNest(const std::string& a, const std::string& b);

// Whether a session-relative path ("/a/b", '/'-separated) is a working folder
// (".VellamorWorkingDirectory") or lies in one:
// the session's own at its root, or another session's anywhere below it. Nothing of it is
// ever synchronised (it is that session's state).
bool InAnyWorkingFolder(const char* rel);

namespace policy_detail {
// Whether a volume of this statfs type may hold a synchronised folder.
bool IsAcceptedVolumeType(long f_type);
// Whether a statfs type, or a mount-table type name, is a pseudo file system.
bool IsPseudoVolumeType(long f_type);
bool IsPseudoFileSystemName(const std::string& name);
}  // namespace policy_detail
