/*
 * Gives tests a scratch folder, whole-file reads and writes, build paths, and probes of the file
 * system, open descriptors and shell commands. Failures to create the folder or open a file throw,
 * while the probes and the command runner report through return values. Cleanup ignores errors,
 * since it runs in a destructor.
 */
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmtest.XXXXXX";
    // mkdtemp replaces the X's in place, so the path is copied only afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder on the next increment, so permissions added now take effect
        // in time. Links are skipped because permissions() would follow them and change the
        // target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(m_path, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    // An empty file inserts nothing and sets failbit on ss, but str() still returns "".
    ss << f.rdbuf();
    return ss.str();
}

std::string SourceDir() {
    const char* dir = getenv("VELM_SOURCE_DIR");
    return dir && *dir ? dir : VELM_TEST_SOURCE_DIR;
}

std::string Python() {
    const char* py = getenv("VELM_PYTHON");
    return py && *py ? py : VELM_TEST_PYTHON;
}

std::string BuildDir() { return VELM_TEST_BUILD_DIR; }

bool HasTempNameShape(const std::string& name, const std::string& prefix) {
    static const std::string alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
    // The size test comes first, keeping the index in range: prefix "ab" needs 11 characters, with
    // the slash at 2 and the alphabet from 3.
    if (name.size() != prefix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0 ||
        name[prefix.size()] != '/')
        return false;
    return name.find_first_not_of(alphabet, prefix.size() + 1) == std::string::npos;
}

bool PathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int OpenFdCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

int RunCommand(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf;
    size_t n;
    // Reads to the end even without out, so a talkative command cannot block on a full pipe.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        if (out) out->append(buf.data(), n);
    }
    int status = pclose(p);
    // A command ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
