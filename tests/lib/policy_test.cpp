// Which folders may be synchronised: real folders here, volume types through the table, and
// the nesting of folders the session set-up compares.
#include "lib/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

using testsupport::TempDir;
using testsupport::WriteFile;

TEST(PolicyVolumeType, NetworkAndOpticalAreRefused) {
    struct Case {
        long type;
        bool accepted;
    } cases[] = {
        {0xEF53, true},         // ext4
        {0x58465342, true},     // xfs
        {0x9123683E, true},     // btrfs
        {0x01021994, true},     // tmpfs
        {0x4d44, true},         // vfat: local, only limited
        {0x6969, false},        // NFS
        {0x517B, false},        // SMB
        {static_cast<long>(0xFE534D42UL), false},  // SMB2
        {static_cast<long>(0xFF534D42UL), false},  // CIFS
        {0x9660, false},        // ISO 9660
        {0x15013346, false},    // UDF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(policy_detail::IsAcceptedVolumeType(c.type), c.accepted);
    }
}

// The type of the mount /dev is, as the mount table names it ("" when not found).
std::string MountTypeOfDev() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (point != "/dev") continue;
        const size_t sep = line.find(" - ");
        if (sep == std::string::npos) continue;
        std::istringstream rest(line.substr(sep + 3));
        std::string type;
        rest >> type;
        return type;
    }
    return "";
}

TEST(PolicySyncFolder, RealPaths) {
    using C = SyncFolderCheck;
    TempDir t;
    ASSERT_EQ(mkdir((t / "folder").c_str(), 0755), 0);
    WriteFile(t / "file", "x");
    ASSERT_EQ(symlink((t / "folder").c_str(), (t / "link").c_str()), 0);
    struct Case {
        std::string path;
        SyncFolderCheck check;
    };
    std::vector<Case> cases = {
        {t / "folder", C::kOk},
        {t / "folder/", C::kOk},
        {"/dev/shm", C::kOk},  // tmpfs holds real files
        {"/", C::kRootFolder},
        {"/proc/sys", C::kPseudoFileSystem},
        {"/sys/kernel", C::kPseudoFileSystem},
        {t / "file", C::kNotAFolder},
        {t / "link", C::kNotAFolder},
        {t / "link/", C::kNotAFolder},  // the trailing separator must not resolve the link
        {t / "missing", C::kNotAFolder},
        {"/dev/null", C::kNotAFolder},
        {"relative", C::kNotAFolder},
        {"", C::kNotAFolder},
    };
    // devtmpfs gives the statfs type of tmpfs: only the mount table tells it.
    if (MountTypeOfDev() == "devtmpfs") cases.push_back({"/dev", C::kPseudoFileSystem});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CheckSyncFolder(c.path), c.check);
        EXPECT_EQ(IsValidSyncFolder(c.path), c.check == C::kOk);
    }
}

TEST(PolicyVolumeType, PseudoFileSystemsByTypeAndName) {
    struct Case {
        long type;
        bool pseudo;
    } types[] = {
        {0x9FA0, true},                           // proc
        {0x62656572, true},                       // sysfs
        {0x63677270, true},                       // cgroup2
        {0x27E0EB, true},                         // cgroup
        {0xEF53, false},                          // ext4
        {0x01021994, false},                      // tmpfs (devtmpfs too)
        {static_cast<long>(0xFF534D42UL), false},  // CIFS: refused, but as remote
    };
    for (const Case& c : types) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(policy_detail::IsPseudoVolumeType(c.type), c.pseudo);
    }
    for (const char* name : {"proc", "sysfs", "devtmpfs", "cgroup", "cgroup2", "devpts"})
        EXPECT_TRUE(policy_detail::IsPseudoFileSystemName(name)) << name;
    for (const char* name : {"tmpfs", "ext4", "xfs", "btrfs", "vfat", ""})
        EXPECT_FALSE(policy_detail::IsPseudoFileSystemName(name)) << name;
}

TEST(PolicyPaths, NestingAndResolving) {
    struct Case {
        const char* a;
        const char* b;
        bool a_in_b;
        bool nest;
    } cases[] = {
        {"/a", "/a", true, true},
        {"/a/b", "/a", true, true},
        {"/a", "/a/b", false, true},
        {"/ab", "/a", false, false},  // a longer name is no child
        {"/a", "/ab", false, false},
        {"/x/y", "/", true, true},
        {"/a/b", "/a/c", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(PathLiesIn(c.a, c.b), c.a_in_b);
        EXPECT_EQ(PathsNest(c.a, c.b), c.nest);
    }

    TempDir t;
    const std::string real = ResolvedPath(t.path());  // the temporary folder itself may be linked
    ASSERT_EQ(mkdir((t / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((t / "real").c_str(), (t / "alias").c_str()), 0);
    EXPECT_EQ(ResolvedPath(t / "alias"), real + "/real");
    EXPECT_EQ(ResolvedPath(t / "alias/not-yet"), real + "/real/not-yet");
    EXPECT_EQ(ResolvedPath("/no/such/folder/x"), "/no/such/folder/x");
}

// A working folder is a whole component, wherever it lies: the session's own at the root,
// another session's further down, and everything inside either.
TEST(PolicyPaths, WorkingFolderComponents) {
    struct Case {
        const char* rel;
        bool in;
    } cases[] = {
        {"/.VellamorWorkingDirectory", true},
        {"/.VellamorWorkingDirectory/#VelmRecycle/abc", true},
        {"/a/b/.VellamorWorkingDirectory", true},
        {"/a/.VellamorWorkingDirectory/x/y", true},
        {"/", false},
        {"/a/.VellamorWorkingDirectory2", false},
        {"/a/x.VellamorWorkingDirectory/y", false},
        {"/a/.VellamorWorkingDirector", false},
        {"/a/.vellamorworkingdirectory/y", false},  // the daemon makes it in this case only
        {"/.VellamorWorkingDirectoryX/.VellamorWorkingDirectoryY", false},
    };
    for (const Case& c : cases) EXPECT_EQ(InAnyWorkingFolder(c.rel), c.in) << c.rel;
}
