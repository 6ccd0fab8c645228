// Fixtures of the relay-tunnel and proxy channel tests: the log captured to a file with
// "channel_debug" at DEBUG, split into messages with source positions and socket numbers
// blanked out; the trust store pointed at a throw-away CA; a view of a channel's socket.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "lib/channel.h"
#include "lib/log.h"
#include "protocol/proto-common.h"
#include "tests/platform/peer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_ca.h"

namespace tunnelfix {

// The file logger for the time of a test, every "channel_debug" line admitted (DEBUG
// included, so that a secret written at any level shows).
class LogCapture {
public:
    LogCapture() {
        testsupport::WriteFile(m_dir / "levels", "channel_debug = 7\n");
        if (Logger::Initialize(Logger::FILE_LOGGER, (m_dir / "log").c_str(),
                               (m_dir / "levels").c_str(), 2) != 0)
            ADD_FAILURE() << "logger";
    }
    ~LogCapture() { Logger::Destroy(); }
    std::string Text() const { return testsupport::ReadFile(m_dir / "log"); }

    // The messages (without time stamp, each up to the next one, its line feed kept) of the
    // three channels' own sources, with "(line)", "[line]" and "socket <fd>" as "(N)", "[N]"
    // and "socket S": what the log says, whatever the source lines and descriptors are.
    std::vector<std::string> Messages() const {
        std::string text = Text();
        std::vector<size_t> starts;
        for (size_t i = 0; i + 16 <= text.size(); ++i)
            if (IsStamp(text, i)) starts.push_back(i);
        std::vector<std::string> out;
        for (size_t k = 0; k < starts.size(); ++k) {
            size_t from = starts[k] + 16;
            size_t to = k + 1 < starts.size() ? starts[k + 1] : text.size();
            std::string m = text.substr(from, to - from);
            size_t tag = m.find("] ");
            if (m.empty() || m[0] != '[' || tag == std::string::npos) continue;
            std::string source = m.substr(tag + 2, m.find('(') - tag - 2);
            if (source != "tunnel_channel" && source != "proxy_channel" &&
                source != "proxy_tunnel_channel")
                continue;
            m = BlankNumber(m, "_channel(", ")", "N");
            m = BlankNumber(m, "ProxyTunnelChannel[", "]", "N");
            m = BlankNumber(m, "socket ", " has", "S");
            out.push_back(m);
        }
        return out;
    }

    // The digits between the first `before` and a following `after`, "" when absent.
    static std::string NumberAfter(const std::string& s, const std::string& before,
                                   const std::string& after) {
        size_t p = s.find(before);
        if (p == std::string::npos) return "";
        p += before.size();
        size_t e = p;
        while (e < s.size() && isdigit(static_cast<unsigned char>(s[e]))) ++e;
        if (e == p || s.compare(e, after.size(), after) != 0) return "";
        return s.substr(p, e - p);
    }

private:
    // "Mmm dd hh:mm:ss " at i.
    static bool IsStamp(const std::string& t, size_t i) {
        static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
        bool month = false;
        for (size_t m = 0; m < 36 && !month; m += 3) month = t.compare(i, 3, kMonths + m, 3) == 0;
        if (!month) return false;
        const char* shape = "    ## ##:##:## ";
        for (size_t k = 3; k < 16; ++k) {
            char c = t[i + k];
            if (shape[k] == '#' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[k])
                return false;
        }
        return true;
    }
    // Every run of digits between `before` and `after` replaced by `blank`.
    static std::string BlankNumber(std::string s, const std::string& before,
                                   const std::string& after, const std::string& blank) {
        size_t p = 0;
        while ((p = s.find(before, p)) != std::string::npos) {
            p += before.size();
            size_t e = p;
            while (e < s.size() && isdigit(static_cast<unsigned char>(s[e]))) ++e;
            if (e > p && s.compare(e, after.size(), after) == 0) s.replace(p, e - p, blank);
        }
        return s;
    }

    testsupport::TempDir m_dir;
};

// A throw-away CA with a certificate for the relay service's name, and the channel's trust
// store pointed at that CA for the time of the test.
class TrustedRelay {
public:
    explicit TrustedRelay(const std::string& relay_name) : m_ca(m_dir.path(), "relay") {
        testsupport::TlsCertOptions o;
        o.ip = "";
        o.dns = relay_name;
        m_cert = m_ca.Issue("relay", o);
        Channel::SetCAFile(m_ca.ca_cert());
    }
    ~TrustedRelay() { Channel::SetCAFile(""); }
    const testsupport::TlsCa& ca() const { return m_ca; }
    const std::string& dir() const { return m_dir.path(); }
    // The relay peer's arguments for a mode, serving `cert` (the trusted one by default).
    std::vector<std::string> PeerArgs(const std::string& mode,
                                      const testsupport::TlsCert* cert = nullptr) const {
        const testsupport::TlsCert& c = cert ? *cert : m_cert;
        return {"--cert", c.cert, "--key", c.key, "--mode", mode};
    }

private:
    testsupport::TempDir m_dir;
    testsupport::TlsCa m_ca;
    testsupport::TlsCert m_cert;
};

// A channel class with its socket and mode in reach of the test.
template <class C>
class Exposed : public C {
public:
    using C::C;
    int fd() const { return this->GetFd(); }
    bool ssl() const { return this->m_isSSL; }
};

// One plain request header (command "connect") out, the relay peer's 8-byte answer back.
inline std::string PlainExchange(Channel& ch) {
    if (ProtoWriteHeader(ch, 0, SCMD_REQUEST_CONNECT) != 0 || ch.FlushWrite(0) != 0) return "";
    char buf[8];
    if (ch.Read(buf, 8) != 0) return "";
    return std::string(buf, 8);
}

}  // namespace tunnelfix
