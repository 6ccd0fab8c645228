// Fixtures of the relay-tunnel and proxy channel tests: the log captured to a file with
// "channel_debug" at DEBUG, split into messages with source positions and socket numbers
// blanked out; the trust store pointed at a throw-away CA; a view of a channel's socket.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lib/channel.h"
#include "lib/log.h"
#include "lib/proto-common.h"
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
        static const std::regex stamp("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d\\d "
                                      "\\d\\d:\\d\\d:\\d\\d ");
        static const std::regex ours("^\\[[A-Z]+\\] (tunnel_channel|proxy_channel|"
                                     "proxy_tunnel_channel)\\(");
        std::string text = Text();
        std::vector<std::string> out;
        std::sregex_token_iterator it(text.begin(), text.end(), stamp, -1), end;
        for (; it != end; ++it) {
            std::string m = *it;
            if (!std::regex_search(m, ours)) continue;
            m = std::regex_replace(m, std::regex("_channel\\(\\d+\\)"), "_channel(N)");
            m = std::regex_replace(m, std::regex("ProxyTunnelChannel\\[\\d+\\]"),
                                   "ProxyTunnelChannel[N]");
            m = std::regex_replace(m, std::regex("socket \\d+ has"), "socket S has");
            out.push_back(m);
        }
        return out;
    }

private:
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
