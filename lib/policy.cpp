#include "lib/policy.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <string>

namespace policy_detail {

bool IsAcceptedVolumeType(long f_type) {
    switch (static_cast<unsigned long>(f_type) & 0xFFFFFFFFUL) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFE534D42UL:  // SMB2
        case 0xFF534D42UL:  // CIFS
        case 0x9660UL:      // ISO 9660
        case 0x15013346UL:  // UDF
            return false;
        default:
            return true;
    }
}

}  // namespace policy_detail

bool IsValidSyncFolder(const ustring& path) {
    if (path.empty() || path[0] != '/') return false;
    struct statfs sfs;
    if (statfs(path.c_str_utf8(), &sfs) != 0 || !policy_detail::IsAcceptedVolumeType(sfs.f_type))
        return false;
    // "dir/" would resolve a link named dir: test the name itself.
    std::string p = path.c_str_utf8();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
