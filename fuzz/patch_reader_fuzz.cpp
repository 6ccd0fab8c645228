// The patch reader on arbitrary patch bytes against a small fixed basis, with every output and
// the reverse delta asked for: no crash, no unbounded allocation, and the reader agrees with a
// plain reference apply (fuzz/delta_reference.h). It accepts exactly the patches the reference
// accepts (an empty copy past the basis's end may go either way), rebuilds the same bytes with
// their hash and signature, and its reverse delta turns the rebuilt file back into the basis.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/delta_reference.h"
#include "rsapi-cpp/api.h"

namespace {

const std::string& Basis() {
    static const std::string basis = [] {
        std::string b;
        for (int i = 0; i < 9000; ++i) b.push_back(char((i * 131) ^ (i >> 3)));
        return b;
    }();
    return basis;
}

std::string Dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/patch_reader_fuzz.XXXXXX";
        std::string d = mkdtemp(tmpl);
        FILE* f = std::fopen((d + "/basis").c_str(), "wb");
        std::fwrite(Basis().data(), 1, Basis().size(), f);
        std::fclose(f);
        return d;
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string d = Dir();
    std::string patch;
    // An odd first byte stands for the right magic, so that most inputs reach the body.
    if (size != 0 && (data[0] & 1) != 0) {
        patch = "\x72\x73\x02\x36";
        ++data;
        --size;
    }
    patch.append(reinterpret_cast<const char*>(data), size);
    std::string want;
    bool empty_copy_past_end = false;
    const bool valid = deltaref::Apply(patch, Basis(), &want, &empty_copy_past_end);
    // Copies may repeat the basis many times over; the reference holds the result in memory.
    if (valid && want.size() > (64u << 20)) return 0;
    {
        std::ofstream(d + "/patch", std::ios::binary | std::ios::trunc) << patch;
    }
    DeltaFileReader r;
    r.setFile(ustring((d + "/patch").c_str()), ustring((d + "/basis").c_str()));
    r.setNewFile(ustring((d + "/new").c_str()));
    ustring hash;
    r.setHashString(hash);
    r.setSignature(ustring((d + "/new.sig").c_str()), 2048, 8);
    r.setReverseDeltaFile(ustring((d + "/reverse").c_str()));
    int rc = r.readFile();
    deltaref::Check(rc <= 0 && rc >= -5, "result code out of range");
    // A seek the file system refuses fails an empty copy; either outcome is right.
    if (valid && empty_copy_past_end && rc == FileReader::ERROR_SYSTEM_CALL) return 0;
    deltaref::Check((rc == 0) == valid, valid ? "a valid patch refused" : "an invalid patch accepted");
    if (rc != 0) return 0;
    deltaref::Check(deltaref::ReadWhole(d + "/new") == want, "rebuilt file differs from the reference");
    uint8_t digest[16];
    md4_digest(want.data(), want.size(), digest);
    deltaref::Check(std::string(hash.c_str_utf8()) == md4_hex(digest), "content hash differs");
    deltaref::Check(deltaref::ReadWhole(d + "/new.sig") == deltaref::Signature(want, 2048, 8), "signature differs");
    std::string back;
    deltaref::Check(deltaref::Apply(deltaref::ReadWhole(d + "/reverse"), want, &back) && back == Basis(),
          "reverse delta does not rebuild the basis");
    return 0;
}
