// Fixtures of the section protocol tests: a channel on one end of a loopback TCP connection
// with the raw socket of the other end, and the scripted Python section peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "lib/channel.h"
#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"

namespace sectiontest {

using testsupport::Hex;
// Hex digits to bytes; blanks are ignored.
inline std::string Bytes(const std::string& hex) { return testsupport::Unhex(hex); }

// A Channel that owns one end of a loopback connection; raw is the other end.
class ChannelPair {
public:
    ChannelPair() : ch(0x14000) {
        int lst = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (lst < 0 || bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(lst, 1) != 0 || getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback listen failed");
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            throw std::runtime_error("loopback connect failed");
        raw = accept(lst, nullptr, nullptr);
        close(lst);
        if (raw < 0 || ch.Open(c, true) != 0)
            throw std::runtime_error("channel adoption failed");
        ch.SetTimeout(5);
    }
    ~ChannelPair() {
        ch.Close();
        if (raw >= 0) close(raw);
    }

    // Bytes for the channel to read; end() closes the raw side's sending direction.
    void feed(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = send(raw, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("raw send failed");
            off += static_cast<size_t>(n);
        }
    }
    void end() { shutdown(raw, SHUT_WR); }

    // Flushes the channel and takes everything it sent, up to a marker written last, so that
    // "nothing written" needs no waiting.
    std::string sent() {
        static const std::string marker("\xEE\xC0\xFF\xEE\x5A\xA5\x00\x99", 8);
        EXPECT_EQ(ch.Write(marker.data(), static_cast<unsigned>(marker.size())), 0);
        EXPECT_EQ(ch.FlushWrite(0), 0);
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < marker.size() ||
               got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
            pollfd p{raw, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 5000) <= 0)
                throw std::runtime_error("no marker from the channel");
            char buf[65536];
            ssize_t n = recv(raw, buf, sizeof(buf), 0);
            if (n <= 0) throw std::runtime_error("channel side closed");
            got.append(buf, static_cast<size_t>(n));
        }
        got.resize(got.size() - marker.size());
        return got;
    }

    Channel ch;
    int raw = -1;
};

// The scripted peer (tests/peers/section.py): started with a JSON list of steps, it listens
// on a port of 127.0.0.1, serves one connection and reports one result per reading step.
// File names in the script are relative to dir.
class SectionPeer {
public:
    explicit SectionPeer(const std::string& script) {
        std::string path = dir / "script.json";
        testsupport::WriteFile(path, script);
        // The peer runs in its own folder, so that the script names files relative to it.
        std::string cmd = "cd '" + dir.path() + "' && PYTHONPATH='" + testsupport::SourceDir() + "/tests' '" +
                          testsupport::Python() + "' -m peers.section '" + path + "'";
        pipe = popen(cmd.c_str(), "r");
        if (pipe == nullptr) throw std::runtime_error("cannot start the section peer");
        std::string line = next_line();
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("peer said: " + line);
        port = std::stoi(line.substr(5));
    }
    ~SectionPeer() {
        if (pipe != nullptr) pclose(pipe);
    }

    // The JSON list of results, or the peer's "ERROR ..." line.
    std::string result() {
        std::string line = next_line();
        if (line.rfind("RESULT ", 0) == 0) return line.substr(7);
        return line;
    }

    testsupport::TempDir dir;
    int port = -1;

private:
    std::string next_line() {
        std::string line;
        int c;
        while ((c = fgetc(pipe)) != EOF && c != '\n') line += static_cast<char>(c);
        return line;
    }
    FILE* pipe = nullptr;
};

}  // namespace sectiontest
