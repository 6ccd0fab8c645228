// The delta handler's signature loader on arbitrary signature bytes, then a delta of a small
// fixed stream against it: no crash, and a loaded signature never breaks the delta.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rsapi-cpp/api.h"


namespace {

std::string Dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/signature_loader_fuzz.XXXXXX";
        std::string d = mkdtemp(tmpl);
        // Repeating content, so that small blocks of a fuzzed signature can match.
        std::string input;
        for (int i = 0; i < 6000; ++i) input.push_back(char("abcdefgh"[i % 8] + (i / 2048)));
        FILE* f = std::fopen((d + "/input").c_str(), "wb");
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string d = Dir();
    FILE* f = std::fopen((d + "/sig").c_str(), "wb");
    if (f == nullptr) return 0;
    // An odd first byte stands for the right magic, so that most inputs reach the body.
    if (size != 0 && (data[0] & 1) != 0) {
        std::fwrite("\x72\x73\x01\x36", 1, 4, f);
        ++data;
        --size;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    SimpleFileReader r;
    r.setFile(ustring((d + "/input").c_str()));
    r.setDelta(ustring((d + "/delta").c_str()), ustring((d + "/sig").c_str()));
    int rc = r.readFile();
    if (rc != 0 && rc != FileReader::ERROR_HANDLER_CALL) std::abort();
    return 0;
}
