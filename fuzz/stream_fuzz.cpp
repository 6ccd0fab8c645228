// Feeds arbitrary bytes to PStream::Recv over a socket pair, with a receive folder, and
// checks that decoding ends (success or a stream code) and leaves no file the result does
// not name.
#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "lib/channel.h"
#include "lib/log.h"
#include "protocol/object.h"
#include "protocol/stream.h"

namespace {

// A receive folder for the run; the channel's and the stream's lines are silenced, since
// every malformed input logs some.
const std::string& RecvFolder() {
    static const std::string* folder = [] {
        char pattern[] = "/tmp/velm-stream-fuzz.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) abort();
        std::string levels = std::string(made) + ".levels";
        if (FILE* f = fopen(levels.c_str(), "w")) {
            fputs("channel_debug = 0\nstream = 0\n", f);
            fclose(f);
        }
        Logger::Initialize(Logger::STDERR_LOGGER, "", levels.c_str(), 0);
        unlink(levels.c_str());
        return new std::string(made);
    }();
    return *folder;
}

void Named(const PObject& v, std::set<std::string>& out) {
    if (v.isBinary() && !v.asBinary().empty()) out.insert(v.asBinary().path.c_str_utf8());
    for (const auto& [k, m] : v.asMap()) Named(m, out);
    for (const PObject& e : v.asArray()) Named(e, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    Channel ch(0x14000);
    if (ch.Open(sv[0], true) != 0) abort();
    ch.SetTimeout(5);
    std::thread writer([&] {
        size_t done = 0;
        while (done < size) {
            ssize_t n = send(sv[1], data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        shutdown(sv[1], SHUT_WR);
    });
    PStream stream;
    stream.SetDefaultRecvLocation(RecvFolder().c_str());
    PObject v;
    int rc = stream.Recv(ch, v);
    ch.Close();
    writer.join();
    close(sv[1]);
    if (rc > 0 || rc < static_cast<int>(PStream::StreamError::ERR_INPUT)) abort();

    std::set<std::string> named;
    Named(v, named);
    if (DIR* d = opendir(RecvFolder().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string path = RecvFolder() + "/" + n;
            if (!named.count(path)) abort();  // a file nobody can find
            unlink(path.c_str());
        }
        closedir(d);
    }
    return 0;
}
