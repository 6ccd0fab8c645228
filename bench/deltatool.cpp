// A small command-line program over the delta engine, for the whole-process rows of
// delta_bench: each command is one pass of a reader, the way rdiff runs one command per process.
//   deltatool signature BASIS SIG
//   deltatool delta SIG NEW DELTA
//   deltatool patch BASIS DELTA NEW
//   deltatool hash FILE
//   deltatool upload SIG NEW DELTA NEW_SIG       (hash, new signature and delta in one pass)
//   deltatool download BASIS DELTA NEW NEW_SIG   (patch, hash and signature in one pass)
// Signatures use blocks of 2048 bytes and strong sums of 8 bytes. Commands that hash print the
// content hash. The exit status is 0, or 1 with the reader's result on standard error.
#include <cstdio>
#include <cstring>
#include <string>

#include "rsapi-cpp/api.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: deltatool signature BASIS SIG | delta SIG NEW DELTA | patch BASIS DELTA NEW |\n"
                 "       hash FILE | upload SIG NEW DELTA NEW_SIG | download BASIS DELTA NEW NEW_SIG\n");
    return 2;
}

int Finish(int rc, const ustring* hash) {
    if (rc != 0) {
        std::fprintf(stderr, "deltatool: the pass failed (%d)\n", rc);
        return 1;
    }
    if (hash != nullptr) std::printf("%s\n", hash->c_str_utf8());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string cmd = argv[1];
    auto arg = [&](int i) { return ustring(argv[i]); };
    ustring hash;
    if (cmd == "signature" && argc == 4) {
        SimpleFileReader r;
        r.setFile(arg(2));
        r.setSignature(arg(3), 2048, 8);
        return Finish(r.readFile(), nullptr);
    }
    if (cmd == "delta" && argc == 5) {
        SimpleFileReader r;
        r.setFile(arg(3));
        r.setDelta(arg(4), arg(2));
        return Finish(r.readFile(), nullptr);
    }
    if (cmd == "patch" && argc == 5) {
        DeltaFileReader r;
        r.setFile(arg(3), arg(2));
        r.setNewFile(arg(4));
        return Finish(r.readFile(), nullptr);
    }
    if (cmd == "hash" && argc == 3) {
        SimpleFileReader r;
        r.setFile(arg(2));
        r.setHashString(hash);
        return Finish(r.readFile(), &hash);
    }
    if (cmd == "upload" && argc == 6) {
        SimpleFileReader r;
        r.setFile(arg(3));
        r.setHashString(hash);
        r.setSignature(arg(5), 2048, 8);
        r.setDelta(arg(4), arg(2));
        return Finish(r.readFile(), &hash);
    }
    if (cmd == "download" && argc == 6) {
        DeltaFileReader r;
        r.setFile(arg(3), arg(2));
        r.setNewFile(arg(4));
        r.setHashString(hash);
        r.setSignature(arg(5), 2048, 8);
        return Finish(r.readFile(), &hash);
    }
    return Usage();
}
