// Test helpers: a temporary folder removed with everything in it when the object dies,
// small whole-file reads and writes, and where the source tree and the Debian python are.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    TempDir();  // a fresh folder under $TMPDIR (or /tmp), mode 0700
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);  // throws std::runtime_error when unreadable

std::string SourceDir();  // $VELM_SOURCE_DIR, else the source tree this build was made from
std::string Python();     // $VELM_PYTHON, else the python3 this build was configured with
// The build folder these tests were built in (never taken from the environment: a test runs
// the helper programs of its own build, the plain one's never stands in for a sanitizer's).
std::string BuildDir();

// Whether name is prefix + "/" + 8 characters of the temporary-name alphabet.
bool HasTempNameShape(const std::string& name, const std::string& prefix);

// Whether anything (a link included, never followed) exists at path.
bool PathExists(const std::string& path);

// The number of descriptors open in this process (the listing's own one included).
int OpenFdCount();

// Runs a shell command, returns its exit status; its standard output goes to *out when given.
int RunCommand(const std::string& command, std::string* out = nullptr);

}  // namespace testsupport
