// Helpers for the stream tests: a channel on one end of a socket pair with the raw descriptor
// of the other end, hex conversion, folder listings, and the golden vectors of the encoding.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/channel.h"
#include "protocol/object.h"
#include "protocol/stream.h"
#include "tests/support/hex.h"

namespace streamfix {

using testsupport::Hex;
using testsupport::Unhex;

// "10 LLLL <bytes>" of a text.
inline std::string StrHex(const std::string& s) {
    char len[5];
    snprintf(len, sizeof len, "%04zx", s.size());
    return "10" + std::string(len) + Hex(s);
}

inline int Code(PStream::StreamError e) { return static_cast<int>(e); }

// A Channel on one end of a socket pair; `raw` is the other end's descriptor.
struct Pipe {
    Channel ch{0x14000};
    int raw = -1;

    Pipe() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        if (ch.Open(sv[0], true) != 0) throw std::runtime_error("Channel::Open");
        raw = sv[1];
        ch.SetTimeout(5);
    }
    ~Pipe() {
        ch.Close();
        if (raw >= 0) close(raw);
    }

    // Everything the raw end can read within a short quiet spell.
    std::string Drain(int quiet_ms = 50) {
        std::string out;
        for (;;) {
            pollfd p{raw, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0) return out;
            char buf[65536];
            ssize_t n = read(raw, buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // Everything the raw end reads until the channel end closes (at most 30 s).
    std::string ReadToEnd() {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{raw, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            ssize_t n = read(raw, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // Writes bytes to the raw end (stopping quietly when the channel end has gone); with
    // end set, then closes its sending side, so a reader that wants more sees the end.
    void Feed(const std::string& bytes, bool end = true) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(raw, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (end) shutdown(raw, SHUT_WR);
    }
};

inline std::set<std::string> ListFolder(const std::string& path) {
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(path + "/" + n);
        }
        closedir(d);
    }
    return names;
}

inline void CollectBinaryPaths(const PObject& v, std::set<std::string>& out) {
    if (v.isBinary() && !v.asBinary().empty()) out.insert(v.asBinary().path.c_str_utf8());
    for (const auto& [k, m] : v.asMap()) CollectBinaryPaths(m, out);
    for (const PObject& e : v.asArray()) CollectBinaryPaths(e, out);
}

// ---- golden vectors ----

inline PObject U(uint64_t n) { return PObject(n); }
inline PObject S(const char* s) { return PObject(s); }

struct Golden {
    const char* name;
    PObject value;         // what is sent
    std::string hex;       // its encoding
    const char* received;  // toString() of what a receiver decodes
    const char* json;      // how the Python peer reads it (json.dumps), null: not compared
};

inline std::vector<Golden> GoldenCases() {
    PObject empty_array, empty_map, pair, pull, greeting, dup, nested;
    empty_array.asArray();
    empty_map.asMap();
    pair.asArray().push_back(U(1));
    pair.asArray().push_back(S("file"));
    pull["_action"] = "pull_event";
    pull["session"] = "s";
    greeting["daemon_port"] = U(1025);
    dup["_action"] = "x";
    dup["action"] = "y";
    nested["file"]["size"] = U(3);
    nested["file"]["list"].asArray().push_back(PObject());
    return {
        {"null", PObject(), "0000", "null", "null"},
        {"int 0", U(0), "010100", "0", "0"},
        {"int 255", U(255), "0101ff", "255", "255"},
        {"int 256", U(256), "01020100", "256", "256"},
        {"int 65535", U(65535), "0102ffff", "65535", "65535"},
        {"int 65536", U(65536), "010400010000", "65536", "65536"},
        {"int 2^32-1", U(4294967295u), "0104ffffffff", "4294967295", "4294967295"},
        {"int 2^32", U(4294967296u), "01080000000100000000", "4294967296", "4294967296"},
        {"int 2^64-1", U(UINT64_MAX), "0108ffffffffffffffff", "18446744073709551615",
         "18446744073709551615"},
        {"empty string", S(""), "100000", "\"\"", "\"\""},
        {"string", S("s"), "10000173", "\"s\"", "\"s\""},
        {"utf-8 string", S("\xC3\xA9"), "10 0002 c3a9", "\"\xC3\xA9\"", "\"\\u00e9\""},
        {"empty array", empty_array, "4140", "[]", "[]"},
        {"empty map", empty_map, "4240", "{}", "{}"},
        {"array", pair, "41 010101" + StrHex("file") + "40", "[1, \"file\"]", "[1, \"file\"]"},
        {"pull_event", pull,
         "42" + StrHex("action") + StrHex("pull_event") + StrHex("session") + StrHex("s") + "40",
         "{\"action\": \"pull_event\", \"session\": \"s\"}",
         "{\"action\": \"pull_event\", \"session\": \"s\"}"},
        {"greeting", greeting, "42 10000b 6461656d6f6e5f706f7274 01020401 40",
         "{\"daemon_port\": 1025}", "{\"daemon_port\": 1025}"},
        {"_action and action", dup,
         "42" + StrHex("action") + StrHex("x") + StrHex("action") + StrHex("y") + "40",
         "{\"action\": \"y\"}", "{\"action\": \"y\"}"},
        {"nested", nested,
         "42" + StrHex("file") + "42" + StrHex("list") + "41000040" + StrHex("size") + "010103" +
             "4040",
         "{\"file\": {\"list\": [null], \"size\": 3}}",
         "{\"file\": {\"list\": [null], \"size\": 3}}"},
    };
}

}  // namespace streamfix
