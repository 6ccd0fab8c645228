// The delta handler's signature loader on arbitrary signature bytes, then a delta of a small
// fixed stream against it: no crash, a signature is loaded exactly when its header is one
// (magic, block size 1 to 1 MiB, strong length 1 to 16), and the delta agrees with a plain
// reference reading (fuzz/delta_reference.h): its literals are the stream's own bytes and every
// block it copies has, in the fuzzed signature, the weak and strong sums of the bytes it stands
// for, so any basis with that signature rebuilds the stream.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/delta_reference.h"
#include "rsapi-cpp/api.h"

namespace {

const std::string& Input() {
    // Repeating content, so that small blocks of a fuzzed signature can match.
    static const std::string input = [] {
        std::string s;
        for (int i = 0; i < 6000; ++i) s.push_back(char("abcdefgh"[i % 8] + (i / 2048)));
        return s;
    }();
    return input;
}

std::string Dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/signature_loader_fuzz.XXXXXX";
        std::string d = mkdtemp(tmpl);
        FILE* f = std::fopen((d + "/input").c_str(), "wb");
        std::fwrite(Input().data(), 1, Input().size(), f);
        std::fclose(f);
        return d;
    }();
    return dir;
}

uint32_t Be32At(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string d = Dir();
    std::string sig;
    // An odd first byte stands for the right magic, so that most inputs reach the body.
    if (size != 0 && (data[0] & 1) != 0) {
        sig = "\x72\x73\x01\x36";
        ++data;
        --size;
    }
    sig.append(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream(d + "/sig", std::ios::binary | std::ios::trunc) << sig;
    }
    SimpleFileReader r;
    r.setFile(ustring((d + "/input").c_str()));
    r.setDelta(ustring((d + "/delta").c_str()), ustring((d + "/sig").c_str()));
    int rc = r.readFile();

    const bool header = sig.size() >= 12 && Be32At(sig, 0) == 0x72730136;
    const uint32_t block = header ? Be32At(sig, 4) : 0, strong = header ? Be32At(sig, 8) : 0;
    const bool loadable = header && block >= 1 && block <= (1u << 20) && strong >= 1 && strong <= 16;
    deltaref::Check(rc == (loadable ? 0 : FileReader::ERROR_HANDLER_CALL), "signature accepted or refused wrongly");
    if (rc != 0) return 0;

    const std::string delta = deltaref::ReadWhole(d + "/delta");
    std::vector<deltaref::Command> commands;
    deltaref::Check(deltaref::Decode(delta, &commands), "the delta is not a valid delta file");
    const std::string& in = Input();
    const size_t record = 4 + strong, records = (sig.size() - 12) / record;
    size_t pos = 0;
    for (const deltaref::Command& c : commands) {
        deltaref::Check(c.length != 0 && c.length <= in.size() - pos, "a command is empty or runs past the stream");
        if (c.literal) {
            deltaref::Check(std::memcmp(delta.data() + c.start, in.data() + pos, size_t(c.length)) == 0,
                  "a literal is not the stream's bytes");
        } else {
            deltaref::Check(c.start % block == 0 && c.length % block == 0, "a copy is not of whole blocks");
            for (uint64_t k = 0; k < c.length / block; ++k) {
                const uint64_t j = c.start / block + k;
                deltaref::Check(j < records, "a copy names a block the signature lacks");
                const auto* w = reinterpret_cast<const uint8_t*>(in.data() + pos + k * block);
                uint8_t digest[16];
                md4_digest(w, block, digest);
                const size_t at = 12 + size_t(j) * record;
                deltaref::Check(Be32At(sig, at) == deltaref::Weak(w, block) &&
                          std::memcmp(sig.data() + at + 4, digest, strong) == 0,
                      "a copied block's sums differ from the bytes it stands for");
            }
        }
        pos += size_t(c.length);
    }
    deltaref::Check(pos == in.size(), "the delta does not rebuild the whole stream");
    return 0;
}
