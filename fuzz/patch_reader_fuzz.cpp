// The patch reader on arbitrary patch bytes against a small fixed basis, with every output and
// the reverse delta asked for: no crash, no unbounded allocation, every file closed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rsapi-cpp/api.h"


namespace {

std::string Dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/patch_reader_fuzz.XXXXXX";
        std::string d = mkdtemp(tmpl);
        std::string basis;
        for (int i = 0; i < 9000; ++i) basis.push_back(char((i * 131) ^ (i >> 3)));
        FILE* f = std::fopen((d + "/basis").c_str(), "wb");
        std::fwrite(basis.data(), 1, basis.size(), f);
        std::fclose(f);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string d = Dir();
    FILE* f = std::fopen((d + "/patch").c_str(), "wb");
    if (f == nullptr) return 0;
    // An odd first byte stands for the right magic, so that most inputs reach the body.
    if (size != 0 && (data[0] & 1) != 0) {
        std::fwrite("\x72\x73\x02\x36", 1, 4, f);
        ++data;
        --size;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    DeltaFileReader r;
    r.setFile(ustring((d + "/patch").c_str()), ustring((d + "/basis").c_str()));
    r.setNewFile(ustring((d + "/new").c_str()));
    ustring hash;
    r.setHashString(hash);
    r.setSignature(ustring((d + "/new.sig").c_str()), 2048, 8);
    r.setReverseDeltaFile(ustring((d + "/reverse").c_str()));
    int rc = r.readFile();
    if (rc > 0 || rc < -5) std::abort();
    return 0;
}
