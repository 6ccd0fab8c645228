// The proxy-tunnel library against tinyproxy (the real thing) and against a scripted proxy
// that shows what exactly is sent and when.
#include "platform/velmproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/peer_fixtures.h"

namespace {

// Reads from a socket until n bytes or the deadline.
std::string RecvSome(int fd, size_t n, int timeout_ms = 5000) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts afresh with each poll, so it limits the wait for the next piece and
        // not the whole read.
        if (poll(&p, 1, timeout_ms) <= 0) break;
        char buf[256];
        // Never asks for more than is still missing, so bytes behind the first n stay in the
        // socket for a later reader.
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        // An orderly close (0) and an error (-1) end the read alike. The caller tells by a result
        // shorter than n that something is missing.
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// Repeats send because one call may take only part of the text. MSG_NOSIGNAL makes a connection
// closed by the other side an error return instead of a SIGPIPE that would end the test program.
// On an error the rest is dropped without a report, so a test notices it only by what the other
// side then does.
void SendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// A proxy that answers each accepted connection with the next scripted reply (sent in one
// piece, so that tunnel bytes can ride with it) and records each request header.
class ScriptedProxy {
public:
    // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket listens
    // before the thread starts, so a client may connect as soon as the constructor returns: the
    // kernel queues the connection until Serve accepts it.
    explicit ScriptedProxy(std::vector<std::string> replies) : m_replies(std::move(replies)) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_listener, 8);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The shutdown wakes a Serve that still waits for a connection, so a test that used fewer
    // connections than replies need not sit out the 10 seconds. The listener is closed only after
    // the join, because the thread uses the descriptor until it ends.
    ~ScriptedProxy() {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    uint16_t port() const { return m_port; }
    // The request headers taken so far. The serving thread records each before it replies,
    // so after the call under test they are all there; the lock is for the thread sanitizer,
    // which does not see that order through the socket.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_requests;
    }

private:
    void Serve() {
        // One connection per reply, in order. After the last reply the thread ends, and a further
        // connection would get no answer.
        for (const std::string& reply : m_replies) {
            pollfd p{m_listener, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            int c = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            // Reads byte by byte, so the request ends exactly at its blank line. If the client
            // closes or stays silent for 5 seconds, what came so far is still recorded and
            // answered.
            while (req.find("\r\n\r\n") == std::string::npos) {
                std::string part = RecvSome(c, 1, 5000);
                if (part.empty()) break;
                req += part;
            }
            {
                std::lock_guard<std::mutex> hold(m_mutex);
                m_requests.push_back(req);
            }
            if (reply == "<silent>") {
                RecvSome(c, 1, 10000);  // until the client gives up and closes
            } else {
                SendAll(c, reply);
            }
            // Closing after each reply means a client that wants to try again has to connect anew,
            // which takes the next scripted reply.
            close(c);
        }
    }

    int m_listener = -1;
    uint16_t m_port = 0;
    std::vector<std::string> m_replies;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;  // under m_mutex
    std::thread m_thread;
};

// An empty {} in a call means no user, no password and PROXY_AUTO_AUTH; {"bob", "pw"} keeps the
// automatic type too.
struct Credentials {
    std::string user, password;
    PROXY_AUTH_TYPE type = PROXY_AUTO_AUTH;
};

// Gives the library's result unchanged: a descriptor the caller must close, or an error code. The
// structs only borrow the strings of c, which outlive the call.
int Open(const char* proxy, uint16_t proxy_port, const char* target, uint16_t target_port,
         const Credentials& c) {
    PROXY_SERVER_INFO s{proxy, proxy_port};
    PROXY_TARGET_INFO t{target, target_port};
    PROXY_AUTH_INFO a{c.user.c_str(), c.password.c_str(), "", "", c.type};
    return VELMProxyTunnelOpen(&s, &t, &a);
}

const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// The first request must carry no credentials although they were given. The 407 uses up the first
// connection, so the answer to the challenge arrives on a second one, hence two requests.
TEST(VelmProxyScripted, BasicIsSentOnlyInAnswerToABasicChallenge) {
    ScriptedProxy proxy({"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n",
                         kOk});
    int fd = Open("127.0.0.1", proxy.port(), "10.1.2.3", 4433, {"alice", "s3cret"});
    ASSERT_GE(fd, 0) << VELMProxyStrError(fd);
    VELMProxyTunnelClose(fd);
    ASSERT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(proxy.requests()[0], "CONNECT 10.1.2.3:4433 HTTP/1.1\r\nHost: 10.1.2.3:4433\r\n\r\n");
    // base64("alice:s3cret")
    EXPECT_EQ(proxy.requests()[1],
              "CONNECT 10.1.2.3:4433 HTTP/1.1\r\nHost: 10.1.2.3:4433\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
}

TEST(VelmProxyScripted, TunnelBytesBehindTheReplyStayInTheSocket) {
    // Header and HELLO go out in one piece, so a client that read past the blank line would
    // swallow tunnel bytes and the RecvSome below would come up short.
    ScriptedProxy proxy({std::string(kOk) + "HELLO"});
    int fd = Open("127.0.0.1", proxy.port(), "example.test", 80, {});
    ASSERT_GE(fd, 0) << VELMProxyStrError(fd);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(RecvSome(fd, 5), "HELLO");
    VELMProxyTunnelClose(fd);
}

TEST(VelmProxyScripted, FailingRepliesGiveTheirErrorAndLeakNoDescriptor) {
    // The limit is kept short for the silent row: the client has to give up before the scripted
    // proxy's own 10-second wait ends and closes the connection. The setting outlasts this test,
    // so it is put back at the end.
    VELMProxySetTimeout(1);
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        Credentials credentials;
        int expected;
        // Shows whether a second attempt was made: 1 means the first reply settled it, 2 that the
        // credentials were sent and refused as well.
        size_t requests;
    } cases[] = {
        {"NTLM only", {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n"
                       "Proxy-Authenticate: Negotiate\r\n\r\n"},
         {"bob", "pw"}, VELMPROXY_ERR_AUTH_UNSUPPORTED, 1},
        {"NTLM asked, Basic offered", {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n"},
         {"bob", "pw", PROXY_NTLM_AUTH}, VELMPROXY_ERR_AUTH_UNSUPPORTED, 1},
        {"no user name", {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n"},
         {}, VELMPROXY_ERR_AUTH_REQUIRED, 1},
        {"credentials refused", {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n",
                                 "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n"},
         {"bob", "wrong"}, VELMPROXY_ERR_AUTH_REQUIRED, 2},
        {"forbidden", {"HTTP/1.1 403 Forbidden\r\n\r\n"}, {}, VELMPROXY_ERR_REFUSED, 1},
        {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n"}, {}, VELMPROXY_ERR_PROTOCOL, 1},
        {"closed early", {"HTTP/1.1 200 Conn"}, {}, VELMPROXY_ERR_IO, 1},
        {"silent", {"<silent>"}, {}, VELMPROXY_ERR_TIMEOUT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the proxy exists and again after its scope has ended, so the proxy's own
        // descriptors cancel out and a difference points to the call under test.
        int before = peerfix::OpenFdCount();
        {
            ScriptedProxy proxy(c.replies);
            EXPECT_EQ(Open("127.0.0.1", proxy.port(), "10.0.0.1", 9000, c.credentials), c.expected);
            EXPECT_EQ(proxy.requests().size(), c.requests);
        }
        EXPECT_EQ(peerfix::OpenFdCount(), before);
    }
    VELMProxySetTimeout(kVelmProxyDefaultTimeout);
}

// Only an exact "HTTP/1.x NNN" status line opens the tunnel: a fourth digit, a short code,
// a letter after the code or another protocol version is no 200.
TEST(VelmProxyScripted, StatusLineMustBeExact) {
    struct Case {
        const char* line;
        bool opens;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", true},       {"HTTP/1.0 200\r\n", true},
        {"HTTP/1.1 200\n\n", true},           {"HTTP/1.1 2000\r\n", false},
        {"HTTP/1.1 20\r\n", false},          {"HTTP/1.1 200x\r\n", false},
        {"HTTP/2 200\r\n", false},           {"HTTP/1.1  200 OK\r\n", false},
        {"HTTP/1.x 200 OK\r\n", false},      {"http/1.1 200 OK\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int before = peerfix::OpenFdCount();
        {
            std::string reply = c.line;
            // Adds the blank line that ends the header: "HTTP/1.0 200\r\n" becomes "HTTP/1.0
            // 200\r\n\r\n". The row ending in "\n\n" already has one and goes out as it is, to
            // test bare line feeds.
            if (reply.compare(reply.size() - 2, 2, "\n\n") != 0) reply += "\r\n";
            ScriptedProxy proxy({reply});
            int fd = Open("127.0.0.1", proxy.port(), "10.0.0.1", 9000, {});
            if (c.opens) {
                EXPECT_GE(fd, 0) << VELMProxyStrError(fd);
                VELMProxyTunnelClose(fd);
            } else {
                // A malformed status line is a protocol error, unlike the well-formed 403 above,
                // which is VELMPROXY_ERR_REFUSED.
                EXPECT_EQ(fd, VELMPROXY_ERR_PROTOCOL);
            }
        }
        EXPECT_EQ(peerfix::OpenFdCount(), before);
    }
}

TEST(VelmProxyArguments, UnusableTargetsAreRefusedBeforeConnecting) {
    // There is a single reply on purpose: a bad target that did connect would use it up, and the
    // longest name at the end would fail.
    ScriptedProxy proxy({kOk});
    std::string too_long(kVelmProxyMaxTargetLength + 1, 'a');
    // A line break in the name would end the request line and begin a header of its own, and a
    // space would split the request line in the wrong place.
    const char* targets[] = {"", too_long.c_str(), "host\r\nX-Injected: 1", "two words", nullptr};
    for (const char* t : targets) {
        EXPECT_EQ(Open("127.0.0.1", proxy.port(), t, 80, {}), VELMPROXY_ERR_ARGUMENT);
    }
    PROXY_TARGET_INFO target{"10.0.0.1", 80};
    EXPECT_EQ(VELMProxyTunnelOpen(nullptr, &target, nullptr), VELMPROXY_ERR_ARGUMENT);
    // The longest accepted name still goes through.
    std::string longest(kVelmProxyMaxTargetLength, 'b');
    int fd = Open("127.0.0.1", proxy.port(), longest.c_str(), 80, {});
    EXPECT_GE(fd, 0);
    VELMProxyTunnelClose(fd);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_NE(proxy.requests()[0].find("CONNECT " + longest + ":80 "), std::string::npos);
}

TEST(VelmProxyTinyproxy, ConnectsThroughTheProxyWithBasicAuthentication) {
    peerfix::Tinyproxy proxy("alice", "s3cret");
    peerfix::Peer target("relay", {"--role", "target"});
    // The proxy given by name is resolved here.
    int fd = Open("localhost", static_cast<uint16_t>(proxy.port()), "127.0.0.1",
                  static_cast<uint16_t>(target.port()), {"alice", "s3cret"});
    ASSERT_GE(fd, 0) << VELMProxyStrError(fd) << "\n" << proxy.Log();
    // The length is given because the data ends in two zero bytes; without it the string would
    // stop at the first zero and hold 6 bytes instead of 8.
    SendAll(fd, std::string("\x5e\xa1\x07\xc3\x3c\x0e\x00\x00", 8));
    EXPECT_EQ(RecvSome(fd, 8), "PLAIN-OK");
    VELMProxyTunnelClose(fd);
    std::string report = target.Report();
    // JsonRaw returns the raw text of the value, so the boolean is compared as a string.
    EXPECT_EQ(peerfix::JsonRaw(report, "header_ok"), "true") << report;
}

TEST(VelmProxyTinyproxy, WrongPasswordAndDeadProxyFail) {
    int before = peerfix::OpenFdCount();
    {
        peerfix::Tinyproxy proxy("alice", "s3cret");
        peerfix::Peer target("relay", {"--role", "target"});
        EXPECT_EQ(Open("127.0.0.1", static_cast<uint16_t>(proxy.port()), "127.0.0.1",
                       static_cast<uint16_t>(target.port()), {"alice", "wrong"}),
                  VELMPROXY_ERR_AUTH_REQUIRED);
        EXPECT_EQ(Open("127.0.0.1", static_cast<uint16_t>(proxy.port()), "127.0.0.1",
                       static_cast<uint16_t>(target.port()), {}),
                  VELMPROXY_ERR_AUTH_REQUIRED);
    }
    // The port was bound and released again, so normally nothing listens there and the connection
    // is refused at once.
    int dead = peerfix::FreeLoopbackPort();
    EXPECT_EQ(Open("127.0.0.1", static_cast<uint16_t>(dead), "127.0.0.1", 80, {"alice", "s3cret"}),
              VELMPROXY_ERR_CONNECT);
    EXPECT_EQ(peerfix::OpenFdCount(), before);
}

}  // namespace
