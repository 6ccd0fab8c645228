// Which folders may become synchronised folders.
// IsValidSyncFolder: an absolute path naming an existing folder itself (not a link, not a
// device), on a local volume: network file systems (NFS, SMB/CIFS) and optical media are
// refused, memory file systems (tmpfs) are accepted. Links above the folder are fine.
// Thread-safe; logs nothing (the caller reports a refused folder to the user).
#pragma once

#include "ustring/ustring.h"

bool IsValidSyncFolder(const ustring& path);

namespace policy_detail {
// Whether a volume of this statfs type may hold a synchronised folder.
bool IsAcceptedVolumeType(long f_type);
}  // namespace policy_detail
