/*
 * Decides by querying the file system afresh on each call, so an answer describes only that
 * moment. The folder check runs from cheap tests to dear ones and returns at the first refusal:
 * the name itself, the volume's statfs type, the root's identity, and last the mount table. The
 * path comparisons further down work on text alone, so callers pass them paths that ResolvedPath
 * has already put in one form.
 */
#include "lib/policy.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cstring>
#include <fstream>
#include <string>

namespace policy_detail {

bool IsAcceptedVolumeType(long f_type) {
    // The mask keeps the low 32 bits: a type with its top bit set, such as 0xFF534D42, can arrive
    // sign-extended in a 64-bit long and would then match no case.
    switch (static_cast<unsigned long>(f_type) & 0xFFFFFFFFUL) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFE534D42UL:  // SMB2
        case 0xFF534D42UL:  // CIFS
        case 0x9660UL:      // ISO 9660
        case 0x15013346UL:  // UDF
            return false;
        // An unlisted type is accepted, so a further remote file system has to be added above to
        // be refused.
        default:
            return true;
    }
}

bool IsPseudoVolumeType(long f_type) {
    switch (static_cast<unsigned long>(f_type) & 0xFFFFFFFFUL) {
        case 0x9FA0UL:      // proc
        case 0x62656572UL:  // sysfs
        case 0x27E0EBUL:    // cgroup
        case 0x63677270UL:  // cgroup2
        case 0x1CD1UL:      // devpts
        case 0x73636673UL:  // securityfs
        case 0x64626720UL:  // debugfs
        case 0x74726163UL:  // tracefs
        case 0x6165676CUL:  // pstore
        case 0xCAFE4A11UL:  // bpf
        case 0x62656570UL:  // configfs
        case 0x65735543UL:  // fusectl
        case 0x19800202UL:  // mqueue
        case 0x42494E4DUL:  // binfmt_misc
        case 0xDE5E81E4UL:  // efivarfs
        case 0xF97CFF8CUL:  // selinuxfs
        case 0x6E736673UL:  // nsfs
            return true;
        default:
            return false;
    }
}

bool IsPseudoFileSystemName(const std::string& name) {
    // devtmpfs reports the statfs type of tmpfs: only the mount table tells it apart.
    static const char* const kNames[] = {
        "proc",     "sysfs",      "devtmpfs", "devpts",  "cgroup",  "cgroup2",
        "securityfs", "debugfs",  "tracefs",  "pstore",  "bpf",     "configfs",
        "fusectl",  "mqueue",     "binfmt_misc", "efivarfs", "selinuxfs", "nsfs",
        "autofs",   "rpc_pipefs", "hugetlbfs",
    };
    for (const char* n : kNames) {
        if (name == n) return true;
    }
    return false;
}

}  // namespace policy_detail

namespace {

using namespace policy_detail;

// The file-system type name of the mount whose device is `dev`, from the mount table ("" when
// it cannot be told). A line reads "id parent major:minor root mount-point options
// [optional fields] - type source super-options".
std::string MountTypeOf(dev_t dev) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::string line;
    while (std::getline(in, line)) {
        size_t a = line.find(' ');
        if (a == std::string::npos) continue;
        size_t b = line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        size_t c = line.find(' ', b + 1);
        // In "36 25 0:32 / /mnt rw - tmpfs tmpfs rw" the spaces a, b and c are at 2, 5 and 10, so
        // the four characters from 6, "0:32", are compared whole.
        if (c == std::string::npos || line.compare(b + 1, c - b - 1, wanted) != 0) continue;
        // The number of optional fields varies, so the type is found by the " - " separator and
        // not by counting.
        size_t sep = line.find(" - ", c);
        if (sep == std::string::npos) continue;
        size_t start = sep + 3;
        size_t end = line.find(' ', start);
        return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return "";
}

}  // namespace

SyncFolderCheck CheckSyncFolder(const ustring& path) {
    if (path.empty() || path[0] != '/') return SyncFolderCheck::kNotAFolder;
    // "dir/" would resolve a link named dir: test the name itself.
    std::string p = path.c_str_utf8();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    struct stat st;
    // A folder that exists but cannot be examined, for lack of permission say, gets this answer
    // too.
    if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return SyncFolderCheck::kNotAFolder;
    struct statfs sfs;
    if (statfs(p.c_str(), &sfs) != 0) return SyncFolderCheck::kNotAFolder;
    if (!IsAcceptedVolumeType(sfs.f_type)) return SyncFolderCheck::kRemoteOrOptical;
    struct stat root;
    if (stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino)
        return SyncFolderCheck::kRootFolder;
    // The mount table is read only when the statfs type has not decided; an empty name from it
    // matches nothing, and the folder passes.
    if (IsPseudoVolumeType(sfs.f_type) || IsPseudoFileSystemName(MountTypeOf(st.st_dev)))
        return SyncFolderCheck::kPseudoFileSystem;
    return SyncFolderCheck::kOk;
}

bool IsValidSyncFolder(const ustring& path) { return CheckSyncFolder(path) == SyncFolderCheck::kOk; }

std::string ResolvedPath(const ustring& path) {
    const std::string p = path.c_str_utf8();
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    const size_t slash = p.find_last_of('/');
    // With /data a link to /mnt/d, a missing "/data/new" becomes "/mnt/d/new". A missing path that
    // ends in '/' has no last name and is returned unchanged.
    if (slash != std::string::npos && slash + 1 < p.size()) {
        const std::string folder = slash == 0 ? "/" : p.substr(0, slash);
        if (realpath(folder.c_str(), buf)) {
            std::string r = buf;
            if (r != "/") r += "/";
            return r + p.substr(slash + 1);
        }
    }
    return p;
}

bool PathLiesIn(const std::string& inner, const std::string& outer) {
    // The root already ends in '/', so the boundary test below would look at the 'a' of "/a" and
    // refuse it.
    if (outer == "/") return !inner.empty() && inner[0] == '/';
    // The character after the prefix must be '/': "/a/bc" is not in "/a/b", as its fifth character
    // is 'c'.
    return !outer.empty() && inner.compare(0, outer.size(), outer) == 0 &&
           (inner.size() == outer.size() || inner[outer.size()] == '/');
}

bool PathsNest(const std::string& a, const std::string& b) {
    return PathLiesIn(a, b) || PathLiesIn(b, a);
}

bool InAnyWorkingFolder(const char* rel) {
    static const char kName[] = ".VellamorWorkingDirectory";
    const size_t n = sizeof kName - 1;
    for (const char* at = rel; (at = std::strstr(at, kName)) != nullptr; at += n) {
        // Only a whole path component counts, so a longer name containing this one is passed over
        // and the search resumes behind it. Testing at == rel first keeps at[-1] from reading
        // before the text.
        if ((at == rel || at[-1] == '/') && (at[n] == '\0' || at[n] == '/')) return true;
    }
    return false;
}
