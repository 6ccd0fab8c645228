// Which folders may be synchronised: real folders here, volume types through the table.
#include "lib/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

TEST(PolicySyncFolder, RealPaths) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "folder").c_str(), 0755), 0);
    WriteFile(t / "file", "x");
    ASSERT_EQ(symlink((t / "folder").c_str(), (t / "link").c_str()), 0);
    struct Case {
        std::string path;
        bool valid;
    } cases[] = {
        {t / "folder", true},
        {t / "folder/", true},
        {"/", true},
        {"/dev/shm", true},  // tmpfs
        {t / "file", false},
        {t / "link", false},
        {t / "link/", false},  // the trailing separator must not resolve the link
        {t / "missing", false},
        {"/dev/null", false},
        {"relative", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsValidSyncFolder(c.path), c.valid);
    }
}
