/*
 * Carries a byte stream over a TCP socket, plain or TLS, through two ring buffers of equal
 * capacity. The m_ops table holds the transport's functions and a context they cast: a heap int
 * for plain, an SSL session for TLS. Open installs the socket, ConvertToSSLChannel may then swap
 * table and context, and Close flushes, frees and returns to plain. Write gathers bytes until room
 * runs out or FlushWrite is called; Read drains its ring before receiving. Transfers wait in
 * rounds of m_timeout, test for an abort between rounds, and give up after channel_timeout seconds
 * without progress.
 */
#include "lib/channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "include/error-code.h"
#include "lib/log.h"

namespace {

// The log component, built once: every transfer round logs, and a round must not allocate nor
// look its threshold up.
const LogComponent& Comp() {
    static const LogComponent comp("channel_debug");
    return comp;
}

using Clock = std::chrono::steady_clock;

// The most a plain read beyond the ring's size receives in one call.
constexpr size_t kDirectStep = 262144;

// True when at least `seconds` passed since `since`; a give-up of 0 never expires.
bool GaveUp(Clock::time_point since, unsigned seconds) {
    return seconds != 0 && Clock::now() - since >= std::chrono::seconds(seconds);
}

// The runtime library's text for an errno value.
const char* ErrText(int err, char* buf, size_t size) { return strerror_r(err, buf, size); }

int TimeoutMs(const timeval& t) {
    // Fractions of a millisecond are cut off, so 1 s and 500 us give 1000, and 500 us alone gives
    // 0, a poll that returns at once. The clamp keeps a negative time from becoming poll's endless
    // wait, and its upper end of one day, 86400000, fits an int.
    long long ms = static_cast<long long>(t.tv_sec) * 1000 + t.tv_usec / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 3600 * 1000));
}

// kNotReady means that poll reported something on the descriptor, but neither the awaited
// direction nor an error or hang-up, as with a descriptor that is not open.
enum class Wait { kReady, kTimeout, kFailed, kNotReady };

// One readiness wait. An error or hang-up counts as ready, so that the transfer that
// follows reports it; EINTR counts as an empty wait, so the caller's loop retries.
Wait WaitFd(int fd, short events, const timeval& timeout, int* poll_ret) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, TimeoutMs(timeout));
    *poll_ret = r;
    if (r < 0) return errno == EINTR ? Wait::kTimeout : Wait::kFailed;
    if (r == 0) return Wait::kTimeout;
    if (p.revents & (events | POLLERR | POLLHUP)) return Wait::kReady;
    return Wait::kNotReady;
}

// EINTR belongs here because an interrupted call moved nothing and can simply be repeated.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// SIGPIPE would kill the process on a write to a closed peer; OpenSSL's socket writes
// cannot ask send() to suppress it, so the signal is ignored once for the whole process.
void IgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPIPE, &sa, nullptr);
    });
}

// Closes a socket the way every transport ends: both directions shut down, then closed.
void CloseSocket(int fd) {
    if (fd < 0) return;
    // A failed shutdown, for instance on a socket that is no longer connected, is only logged; the
    // descriptor still has to be closed.
    if (shutdown(fd, SHUT_RDWR) != 0) {
        char eb[128];
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): Channel: shutdown: %s\n",
             ErrText(errno, eb, sizeof eb));
    }
    close(fd);
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): Channel: socket %d closed\n", fd);
}

// The plain I/O table: the context is a heap int holding the socket.
int plain_read(void* ctx, void* buf, unsigned len, const timeval& t) {
    return Channel::ReadFd(static_cast<int*>(ctx), buf, len, t);
}
int plain_write(void* ctx, const void* buf, unsigned len, const timeval& t) {
    return Channel::WriteFd(static_cast<int*>(ctx), buf, len, t);
}
// Without a context there is no socket, and -1 is the value that EndedByPeer and CloseSocket treat
// as none.
int plain_get_fd(void* ctx) { return ctx ? *static_cast<int*>(ctx) : -1; }
void plain_close(void* ctx) {
    int* holder = static_cast<int*>(ctx);
    if (!holder) return;
    // The holder owns the descriptor as well as its own memory, so both end here and the caller
    // must drop its pointer, as Close does.
    CloseSocket(*holder);
    delete holder;
}
bool plain_is_invalid(void* ctx) { return !ctx || *static_cast<int*>(ctx) < 0; }

// The TLS I/O table: the context is the SSL session, which holds the socket and its
// context.
int ssl_read(void* ctx, void* buf, unsigned len, const timeval& t) {
    return Channel::SSLReadFd(static_cast<SSL*>(ctx), buf, len, t);
}
int ssl_write(void* ctx, const void* buf, unsigned len, const timeval& t) {
    return Channel::SSLWriteFd(static_cast<SSL*>(ctx), buf, len, t);
}
int ssl_get_fd(void* ctx) { return ctx ? SSL_get_fd(static_cast<SSL*>(ctx)) : -1; }
void ssl_channel_close(void* ctx) {
    SSL* ssl = static_cast<SSL*>(ctx);
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): destroy ssl obj %p\n", ctx);
    if (!ssl) return;
    // The descriptor and the context are fetched before SSL_free, after which the session can no
    // longer be asked. SSL_set_fd does not hand the socket over to OpenSSL, so it is closed
    // separately at the end.
    int fd = SSL_get_fd(ssl);
    SSL_CTX* ssl_ctx = SSL_get_SSL_CTX(ssl);
    // One close notification; the peer's is not waited for.
    ERR_clear_error();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    // SSL_new took its own reference to the context, which SSL_free gave back. This call drops the
    // one left from SSL_CTX_new in InitSSL.
    SSL_CTX_free(ssl_ctx);
    // OpenSSL's error queue belongs to the thread, so entries left by this session could be
    // mistaken for those of the next one used on it.
    ERR_clear_error();
    CloseSocket(fd);
}
bool ssl_channel_is_invalid(void* ctx) { return ctx == nullptr; }

// Guards the four static path strings, which the setters and getters share between all channels.
std::mutex& SettingsMutex() {
    static std::mutex m;
    return m;
}

// The largest count one receive or send may report, so that it fits the int result.
size_t Capped(const iovec* v, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += v[i].iov_len;
    return total;
}

// The readiness wait before one transfer, logged as the transfer functions log it: 0 when
// the socket is ready, else ERR_IO (the wait failed), ERR_TIMEOUT (nothing came; logged only
// with log_timeout) or ERR_SYS (ready, but not for this direction).
int WaitBeforeTransfer(int fd, bool reading, const timeval& m_timeout, bool log_timeout) {
    char eb[128];
    int pr;
    switch (WaitFd(fd, reading ? POLLIN : POLLOUT, m_timeout, &pr)) {
    case Wait::kFailed:
        if (reading) {
            VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): select: [%d] %s\n", pr,
                 ErrText(errno, eb, sizeof eb));
        } else {
            VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): select: %s\n",
                 ErrText(errno, eb, sizeof eb));
        }
        return ERR_IO;
    case Wait::kTimeout:
        if (log_timeout) VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): select: timeout\n");
        return ERR_TIMEOUT;
    case Wait::kNotReady:
        if (reading) {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] channel(%d): ReadFd: select but fd [%d] not ready\n", fd);
        } else {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] channel(%d): WriteFd: select but fd [%d] not ready\n", fd);
        }
        return ERR_SYS;
    case Wait::kReady:
        break;
    }
    return 0;
}

// One transfer on a plain socket that never blocks (op: the receive or send): tried at once,
// since most find bytes already queued (the rest of a reply, the next message) or room to send,
// and tried once more after a readiness wait only when the socket had nothing for it yet (a
// transfer too large for the result, or no descriptor, waits first and then fails). The
// transfer's result, or -1 with *waited the wait's failure.
template <class Op>
ssize_t TransferSoon(int fd, bool reading, bool fits, const timeval& timeout, int* waited, Op op) {
    // Cleared so that a -1 without a system call behind it can be told from a real failure: the
    // callers turn errno 0 into EINVAL.
    errno = 0;
    const bool tried = fits && fd >= 0;
    const ssize_t n = tried ? op() : -1;
    // Success, end of stream and real errors return at once. Only a socket that had nothing to
    // give or no room goes on to the wait.
    if (tried && (n >= 0 || !WouldBlock(errno))) return n;
    if ((*waited = WaitBeforeTransfer(fd, reading, timeout, true)) != 0) return -1;
    errno = 0;
    return fits ? op() : -1;
}

// One receive on a plain socket into up to two buffers, filled in order: a positive byte
// count, ERR_TIMEOUT for an empty wait, or another negative code.
int ReadFdV(int fd, iovec* v, int count, const timeval& m_timeout) {
    char eb[128];
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(count);
    int waited = 0;
    ssize_t n = TransferSoon(fd, true, Capped(v, count) <= 0x7fffffff, m_timeout, &waited,
                             [&] { return recvmsg(fd, &m, MSG_DONTWAIT); });
    if (waited) return waited;
    if (n < 0 && errno == 0) errno = EINVAL;
    // The wait can be satisfied and the data still be missing, so this is reported like an empty
    // wait and the caller's loop decides whether to go on.
    if (n < 0 && WouldBlock(errno)) return ERR_TIMEOUT;  // readiness without data: wait again
    // A receive of 0 bytes is the peer's end of stream. It becomes ERR_IO, so a caller never sees
    // 0 and cannot loop on it.
    if (n <= 0) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): read: %s\n",
             ErrText(errno, eb, sizeof eb));
        if (n == 0) {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] channel(%d): Diagnose: select says the socket is readable but actually "
                 "we can't read ... connection closed?\n");
        }
        return ERR_IO;
    }
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): ReadFd: read %d bytes\n", static_cast<int>(n));
    return static_cast<int>(n);
}

// One send on a plain socket from up to three buffers, taken in order.
int WriteFdV(int fd, iovec* v, int count, const timeval& m_timeout) {
    char eb[128];
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(count);
    int waited = 0;
    ssize_t n = TransferSoon(fd, false, Capped(v, count) <= 0x7fffffff, m_timeout, &waited,
                             [&] { return sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (waited) return waited;
    if (n < 0 && errno == 0) errno = EINVAL;
    if (n < 0 && WouldBlock(errno)) return ERR_TIMEOUT;
    if (n <= 0) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): write: %s\n",
             ErrText(errno, eb, sizeof eb));
        if (n == 0) {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] channel(%d): Diagnose: select says the socket is writeable but "
                 "actually we can't write ... connection closed?\n");
        }
        return ERR_IO;
    }
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): WriteFd: write %d bytes\n",
         static_cast<int>(n));
    return static_cast<int>(n);
}

}  // namespace

std::string Channel::m_cert_path = "/usr/velm/etc/ssl/ssl.crt/server.crt";
std::string Channel::m_key_path = "/usr/velm/etc/ssl/ssl.key/server.key";
// While both this and the folder below are empty, InitSSL uses OpenSSL's default trust store; one
// of them set replaces that default.
std::string Channel::m_ca_file;
std::string Channel::m_ca_path;

// Takes the errors off the thread's queue oldest first, so besides logging them it leaves the
// queue empty for the next OpenSSL call.
void log_ssl() {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): ssl-errors: %s\n", text);
    }
}

// Both rings get the same size. A size of 0 still allocates one byte but keeps capacity 0, so
// Write refuses any non-empty block. The default times are one second for a single wait and 60
// seconds without progress before giving up.
Channel::Channel(unsigned buf_size)
    : m_ops{},
      w_buf(new char[buf_size ? buf_size : 1]),
      w_head(0),
      w_size(0),
      r_buf(new char[buf_size ? buf_size : 1]),
      r_head(0),
      r_size(0),
      capacity(buf_size),
      m_timeout{1, 0},
      channel_timeout(60),
      flag(nullptr),
      m_isSSL(false) {
    IgnoreSigpipe();
    // The context must be null before the table is first used, since IsClosed judges by it.
    m_ops.context = nullptr;
    SwitchChannelOp(CHANNEL_PLAIN_MODE);
}

Channel::~Channel() {
    // Runs before the rings are freed because closing may still send from w_buf, which can take
    // until channel_timeout runs out on a stalled peer.
    Channel::Close();
    delete[] w_buf;
    delete[] r_buf;
}

int Channel::Open(const char* /*domain_sock*/) { return 0; }

// Takes over a connected socket. Ownership passes only on success: after any error the caller
// still has to close fd. With nonblock false the socket's options stay as they are.
int Channel::Open(int fd, bool nonblock) {
    if (!IsClosed()) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): Open: Channel already opened [%d]\n",
             GetFd());
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): Open: %s\n", "Invalid argument");
        return ERR_INVAL;
    }
    // An invalid socket is refused before any option is tried on it.
    if (fd < 0) return ERR_INVAL;
    if (nonblock) {
        char eb[128];
        if (SetLinger(fd, 1) != 0) {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] channel(%d): Open: SetLinger to socket [%d] failed, %s\n", fd,
                 ErrText(errno, eb, sizeof eb));
            return ERR_SYS;
        }
        if (SetNonBlock(fd) != 0) {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] channel(%d): Open: SetNonBlock to socket [%d] failed, %s\n", fd,
                 ErrText(errno, eb, sizeof eb));
            return ERR_SYS;
        }
    }
    m_ops.context = new int(fd);
    // A socket handed in has no known name, so ConvertToSSLChannel refuses to act as a client on
    // it unless a name is set afterwards.
    m_peer_name.clear();
    m_send_refused = false;
    ClearRead();
    ClearWrite();
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): Channel: opening socket %d\n", fd);
    return 0;
}

// Connects to an IPv4 address in numeric form; ConnectWithTimeout does not resolve names. The
// channel's own state changes only after the connection stands, and until then the local socket is
// closed on each failure.
int Channel::Open(const char* ip, int port) {
    if (!ip || port < 0 || port > 65535) return ERR_INVAL;
    // Connecting over an open channel would lose its socket; every caller closes first.
    if (!IsClosed()) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): Open: Channel already opened [%d]\n",
             GetFd());
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): Open: %s\n", "Invalid argument");
        return ERR_INVAL;
    }
    int sock = CreateSock();
    if (sock < 0) return ERR_IO;
    if (SetLinger(sock, 1) != 0) {
        close(sock);
        return ERR_SYS;
    }
    int r = ConnectWithTimeout(sock, ip, port);
    if (r != 0) {
        close(sock);
        // An abort keeps its own code, while a bad address, a time-out and a refused connection
        // all reach the caller as ERR_IO.
        return r == ERR_INT ? ERR_INT : ERR_IO;
    }
    ClearRead();
    ClearWrite();
    m_ops.context = new int(sock);
    // The text used for connecting becomes the name that a later TLS handshake checks the
    // certificate against.
    m_peer_name = ip;
    m_send_refused = false;
    return 0;
}

// Sends what is still pending, then releases the transport. Calling it on a closed channel only
// resets the mode, so it may be called repeatedly, and the destructor relies on that.
void Channel::Close() {
    if (!IsClosed()) {
        // After a refused send nothing more of the failed message goes out.
        int r = m_send_refused ? 0 : FlushWrite(0);
        if (m_send_refused) {
            ClearRead();
            ClearWrite();
        }
        if (r < 0) {
            VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): FlushWrite: %s\n",
                 GetErrorString(r));
            // The connection is given up at this point, so bytes it could not deliver are dropped
            // instead of staying in the ring.
            ClearRead();
            ClearWrite();
        }
        m_ops.close(m_ops.context);
        // The close function has freed the context, and a null pointer is what marks the channel
        // as closed in both modes.
        m_ops.context = nullptr;
    }
    m_isSSL = false;
    // The table goes back to plain because Open stores a heap int, which the TLS functions would
    // take for a session.
    SwitchChannelOp(CHANNEL_PLAIN_MODE);
}

void Channel::SetTimeout(unsigned timeout) { channel_timeout = timeout; }

// Only the pointer is kept, so the flag must outlive its use by this channel. Another thread can
// set it to a non-zero value to end a running handshake with ERR_INT.
void Channel::SetFlag(std::atomic<int>* f) { flag = f; }

// Runs a client handshake on the open socket and then exchanges context and table. Up to that
// exchange the channel keeps its plain context, so a failure frees the session but leaves the
// socket open, and the caller still has to call Close.
int Channel::ConvertToSSLChannel(bool isServer) {
    if (m_isSSL) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] channel(%d): ConvertToSSLChannel: Channel is SSL channel, no need to be "
             "converted\n");
        return 0;
    }
    if (IsClosed()) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] channel(%d): ConvertToSSLChannel: Channel is closed\n");
        return ERR_IO;
    }
    // Plain bytes already received would otherwise be taken for decrypted data.
    if (r_size > 0) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] channel(%d): ConvertToSSLChannel: %d plain bytes wait unread, refused\n",
             static_cast<int>(r_size));
        return ERR_IO;
    }
    // Without the name the connection was opened to, the server's certificate could only
    // be checked for its chain, which any certificate of the trust store passes.
    if (!isServer && m_peer_name.empty()) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] channel(%d): ConvertToSSLChannel: no peer name to verify the server "
             "certificate against\n");
        return ERR_IO;
    }
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;
    // InitSSL frees what it made when it fails, so there is nothing to release on this path. It
    // also refuses server mode.
    if (InitSSL(ssl, ctx, isServer) != 0) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): Open: init ssl failed\n");
        return ERR_IO;
    }
    // The name has to be in place before the handshake, because the certificate is checked during
    // it.
    if (SetSSLPeerName(ssl, m_peer_name) != 0) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): set peer name %s failed\n",
             m_peer_name.c_str());
        log_ssl();
        DeinitSSL(ssl, ctx, true);
        return ERR_IO;
    }
    if (SSL_set_fd(ssl, GetFd()) != 1) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): set fd failed\n");
        log_ssl();
        // The quiet form sends no close notification, as no TLS session was established, and the
        // socket stays with the plain context.
        DeinitSSL(ssl, ctx, true);
        return ERR_IO;
    }
    int r = SSLHandshake(ssl, m_timeout, channel_timeout, flag);
    if (r != 0) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] channel(%d): Open to SSL connect to server failed\n");
        DeinitSSL(ssl, ctx, true);
        return r == ERR_INT ? ERR_INT : ERR_IO;
    }
    // The session now holds the socket and, through itself, the context: Close frees all.
    delete static_cast<int*>(m_ops.context);
    // Only the small holder was deleted above, not the socket. Context and table must change
    // together, since the functions cast the context without checking its kind.
    m_ops.context = ssl;
    SwitchChannelOp(CHANNEL_SSL_MODE);
    m_isSSL = true;
    return 0;
}

// On failure *v keeps its old value; this holds for the wider readers below too. The bytes that
// did arrive are consumed, so the stream is then no longer at the start of a value.
int Channel::ReadByte(unsigned char* v) {
    unsigned char b;
    int r = Read(reinterpret_cast<char*>(&b), 1);
    if (r == 0) *v = b;
    return r;
}

// Numbers travel with the highest byte first, whatever the host's order: the bytes 1 and 2 give 1
// * 256 + 2 = 258.
int Channel::ReadInt16(unsigned short* v) {
    unsigned char b[2];
    int r = Read(reinterpret_cast<char*>(b), 2);
    if (r == 0) *v = static_cast<unsigned short>((b[0] << 8) | b[1]);
    return r;
}

int Channel::ReadInt32(unsigned int* v) {
    unsigned char b[4];
    int r = Read(reinterpret_cast<char*>(b), 4);
    if (r == 0) {
        *v = (static_cast<unsigned>(b[0]) << 24) | (static_cast<unsigned>(b[1]) << 16) |
             (static_cast<unsigned>(b[2]) << 8) | b[3];
    }
    return r;
}

int Channel::ReadInt64(unsigned long long* v) {
    unsigned char b[8];
    int r = Read(reinterpret_cast<char*>(b), 8);
    if (r == 0) {
        unsigned long long x = 0;
        // Each byte pushes the earlier ones up by eight bits, so the first byte received ends as
        // the highest.
        for (unsigned char c : b) x = (x << 8) | c;
        *v = x;
    }
    return r;
}

int Channel::WriteByte(unsigned char v) { return Write(reinterpret_cast<const char*>(&v), 1); }

int Channel::WriteInt16(unsigned short v) {
    unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return Write(reinterpret_cast<const char*>(b), 2);
}

int Channel::WriteInt32(unsigned int v) {
    unsigned char b[4];
    // Filled from the back: 0x01020304 puts 4 in b[3], then 3 in b[2], and ends with 1 in b[0],
    // the first byte sent.
    for (int i = 3; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v);
    return Write(reinterpret_cast<const char*>(b), 4);
}

int Channel::WriteInt64(unsigned long long v) {
    unsigned char b[8];
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v);
    return Write(reinterpret_cast<const char*>(b), 8);
}

int Channel::Read(char* buf, unsigned len) {
    unsigned total = 0;
    return Read(buf, len, total);
}

// Returns 0 only when all len bytes are in buf. After a failed transfer, total tells how many
// bytes at the start of buf are good, and those are gone from the ring; on a closed channel total
// is not touched.
int Channel::Read(char* buf, unsigned len, unsigned& total) {
    if (IsClosed()) return ERR_IO;
    if (len == 0) {
        total = 0;
        return 0;
    }
    // Buffered bytes first, in two pieces when they wrap.
    size_t n = std::min<size_t>(len, r_size);
    // With capacity 8, r_head 6 and r_size 5, a request for 4 copies two bytes from places 6 and 7
    // and two from 0 and 1. The head moves to 10, wraps to 2, and one byte stays there.
    size_t first = std::min(n, capacity - r_head);
    memcpy(buf, r_buf + r_head, first);
    memcpy(buf + first, r_buf, n - first);
    r_size -= n;
    r_head += n;
    if (r_head >= capacity) r_head -= capacity;
    if (r_size == 0) r_head = 0;
    total = static_cast<unsigned>(n);

    // The ring is empty from here on, with its head at 0: each round fills it from 0.
    if (total < len && DirectTransport()) return ReadDirect(buf, len, total);
    while (total < len) {
        // A request larger than the ring is served in ring-sized rounds: 20 bytes with capacity 8
        // take rounds of 8, 8 and 4.
        unsigned want = static_cast<unsigned>(std::min<size_t>(len - total, capacity));
        VLOG(Logger::L_DEBUG, Comp(),
             "[DEBUG] channel(%d): want = %d, len = %d, total = %d, capacity = %d\n",
             static_cast<int>(want), static_cast<int>(len), static_cast<int>(total),
             static_cast<int>(capacity));
        int r = ReadMore(static_cast<int>(want));
        if (r != 0) {
            // ReadMore fails only before it has want bytes, so what the ring holds is less than
            // want and fits into the rest of buf.
            memcpy(buf + total, r_buf, r_size);
            total += static_cast<unsigned>(r_size);
            r_size = 0;
            r_head = 0;
            VLOG(Logger::L_DEBUG, Comp(),
                 "[DEBUG] channel(%d): Read: read %d bytes, head = %d, size = %d\n",
                 static_cast<int>(total), static_cast<int>(r_head), static_cast<int>(r_size));
            return r;
        }
        memcpy(buf + total, r_buf, want);
        total += want;
        r_size -= want;
        // ReadMore may have received more than asked; the surplus starts at place want. Another
        // round follows only when want was the whole capacity, and then nothing is left over, so
        // the ring is empty again as that round needs.
        r_head = r_size == 0 ? 0 : want;
    }
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): Read: read %d bytes, head = %d, size = %d\n",
         static_cast<int>(total), static_cast<int>(r_head), static_cast<int>(r_size));
    return 0;
}

// Queues a block of at most capacity bytes; 0 means that it is accepted, not that it was sent.
// Callers use FlushWrite to push out the last bytes, and larger data has to be split before it
// comes here.
int Channel::Write(const char* buf, unsigned len) {
    if (IsClosed() || m_send_refused) return ERR_IO;
    if (len > capacity) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] channel(%d): Write: Exceed maximum data block size\n");
        return ERR_INVAL;
    }
    if (w_size + len > capacity && DirectTransport()) {
        int r = WriteDirect(buf, len);
        if (r != 0) {
            VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): Write: FlushWrite failed\n");
            return r;
        }
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): Write: write %d bytes\n",
             static_cast<int>(len));
        return 0;
    }
    if (w_size + len > capacity) {
        // Frees just the missing room: with capacity 8, 6 bytes pending and a block of 5, at least
        // 3 bytes must go. On failure nothing of the new block has been queued.
        int r = FlushWrite(static_cast<int>(w_size + len - capacity));
        if (r != 0) {
            VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): Write: FlushWrite failed\n");
            return r;
        }
    }
    // The free space starts behind the last pending byte and may itself wrap, hence the two
    // copies.
    size_t pos = w_head + w_size;
    if (pos >= capacity) pos -= capacity;
    size_t first = std::min<size_t>(len, capacity - pos);
    memcpy(w_buf + pos, buf, first);
    memcpy(w_buf, buf + first, len - first);
    w_size += len;
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): Write: write %d bytes\n",
         static_cast<int>(len));
    return 0;
}

// Sends file bytes from the kernel without copying them through the rings. It returns 0 also when
// the file ends before len bytes, so the caller must compare sent with len. On an error sent still
// counts what the socket accepted.
int Channel::SendFile(int fd, uint64_t offset, size_t len, size_t& sent) {
    sent = 0;
    // off_t is signed, so an offset beyond INT64_MAX would turn negative in the conversion below.
    if (!CanSendFile() || offset > static_cast<uint64_t>(INT64_MAX)) return ERR_IO;
    // Bytes queued earlier, such as a header written before the file, must reach the peer ahead of
    // the file's content.
    if (w_size > 0) {
        const int r = FlushWrite(0);
        if (r != 0) return r;
    }
    char eb[128];
    const int sock = GetFd();
    off_t pos = static_cast<off_t>(offset);
    Clock::time_point last = Clock::now();
    while (sent < len) {
        if (Aborted()) return ERR_INT;
        // sendfile advances pos itself and leaves the descriptor's own file position alone.
        const ssize_t n = sendfile(sock, fd, &pos, len - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            last = Clock::now();
            continue;
        }
        if (n == 0) break;  // the file ends here
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) {
            const int w = WaitBeforeTransfer(sock, false, m_timeout, true);
            // The give-up time counts from the last bytes accepted, so a slow but moving transfer
            // goes on. An empty wait before that only leads to another round, which tests the
            // abort flag again.
            if (w == ERR_TIMEOUT && GaveUp(last, channel_timeout)) {
                VLOG(Logger::L_WARNING, Comp(),
                     "[WARNING] channel(%d): FlushWrite: Channel timeout for %u seconds\n",
                     channel_timeout);
                return ERR_TIMEOUT;
            }
            if (w != 0 && w != ERR_TIMEOUT) return w;
            continue;
        }
        // The connection's failures; anything else is the file's.
        const int err = errno;
        // err was copied first because logging may change errno before the decision below.
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): sendfile: %s\n", ErrText(err, eb, sizeof eb));
        const bool connection = err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT ||
                                err == ENETDOWN || err == ENETUNREACH || err == EHOSTUNREACH;
        // The two codes let the caller tell a lost connection from a file that could not be read
        // while the connection may still be usable.
        return connection ? ERR_IO : ERR_SYS;
    }
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): SendFile: sent %zu bytes\n", sent);
    return 0;
}

// Forgets received but unread bytes; the memory itself is not wiped.
void Channel::ClearRead() {
    r_head = 0;
    r_size = 0;
}

void Channel::ClearWrite() {
    w_head = 0;
    w_size = 0;
}

// Drops the pending bytes and makes Write and FlushWrite on the open channel fail with ERR_IO, so
// a message that cannot be completed does not go out in part from the ring. Close then skips its
// flush, and the state lasts until the next successful Open.
void Channel::RefuseSends() {
    ClearWrite();
    m_send_refused = true;
}

bool Channel::DirectTransport() const {
    // Compares the functions themselves instead of asking m_isSSL, so a table with any other read
    // or write function keeps to the ring path.
    return m_ops.read == plain_read && m_ops.write == plain_write && !IsClosed();
}

// The block does not fit beside the pending bytes: both go out in one send per round, the
// pending bytes first, until enough has gone for the rest of the block to fit the ring; only
// that rest is copied. Waits, time-outs and the abort flag as in FlushWrite.
int Channel::WriteDirect(const char* buf, unsigned len) {
    // The block is at most capacity long, so need never exceeds the bytes pending at the start.
    // While the loop runs the ring therefore still holds bytes and none of the block has gone, so
    // after an error the new block has not been begun.
    const size_t need = w_size + len - capacity;
    Clock::time_point last = Clock::now();
    size_t sent = 0;
    size_t block_sent = 0;
    const int fd = GetFd();
    while (sent < need) {
        if (Aborted()) return ERR_INT;
        iovec v[3];
        int count = 0;
        // Pending bytes that wrap take two pieces and the block is the third, which is why three
        // entries are enough.
        const size_t first = std::min(w_size, capacity - w_head);
        if (first > 0) v[count++] = {w_buf + w_head, first};
        if (w_size > first) v[count++] = {w_buf, w_size - first};
        v[count++] = {const_cast<char*>(buf) + block_sent, len - block_sent};
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): WriteFd: from %d, len %d\n",
             static_cast<int>(w_head), static_cast<int>(w_size + len - block_sent));
        int n = WriteFdV(fd, v, count, m_timeout);
        if (n > 0) {
            last = Clock::now();
            sent += static_cast<size_t>(n);
            // The kernel takes the pieces in order, so the count covers the ring first. With 6
            // pending and a block of 5, a send of 8 bytes empties the ring and takes 2 from the
            // block, leaving 3 to copy.
            const size_t from_ring = std::min(static_cast<size_t>(n), w_size);
            w_head += from_ring;
            if (w_head >= capacity) w_head -= capacity;
            w_size -= from_ring;
            if (w_size == 0) w_head = 0;
            block_sent += static_cast<size_t>(n) - from_ring;
        } else if (n == ERR_TIMEOUT) {
            if (GaveUp(last, channel_timeout)) {
                VLOG(Logger::L_WARNING, Comp(),
                     "[WARNING] channel(%d): FlushWrite: Channel timeout for %u seconds\n",
                     channel_timeout);
                return ERR_TIMEOUT;
            }
        } else {
            return n;
        }
    }
    // At least need bytes have gone, so the pending bytes and this rest together fit the capacity.
    const size_t rest = len - block_sent;
    size_t pos = w_head + w_size;
    if (pos >= capacity) pos -= capacity;
    const size_t first = std::min(rest, capacity - pos);
    if (first > 0) memcpy(w_buf + pos, buf + block_sent, first);
    if (rest > first) memcpy(w_buf, buf + block_sent + first, rest - first);
    w_size += rest;
    return 0;
}

// The ring is empty with its head at 0. Each round receives the requested bytes straight
// into buf and, in the same receive, the read-ahead into the ring behind the place those
// bytes would have taken there, so the ring ends as the copying rounds would leave it.
int Channel::ReadDirect(char* buf, unsigned len, unsigned& total) {
    Clock::time_point last = Clock::now();
    const int fd = GetFd();
    while (total < len) {
        if (Aborted()) return ERR_INT;
        // A large request is received in steps of up to kDirectStep bytes; the read-ahead
        // beyond a smaller one fills the ring.
        const size_t want = std::min<size_t>(len - total, std::max<size_t>(capacity, kDirectStep));
        VLOG(Logger::L_DEBUG, Comp(),
             "[DEBUG] channel(%d): want = %d, len = %d, total = %d, capacity = %d\n",
             static_cast<int>(want), static_cast<int>(len), static_cast<int>(total),
             static_cast<int>(capacity));
        // Read-ahead is used only when the request is shorter than the ring. Such a request is
        // always the remainder of the read, so once bytes land in the ring the loop ends and
        // cannot overwrite them.
        const bool ahead = want < capacity;
        // With capacity 8 and 3 bytes wanted, buf takes 3 and the ring 5 from place 3 on. If 7
        // bytes arrive, total grows by 3, r_head becomes 3 and r_size 4.
        iovec v[2] = {{buf + total, want}, {ahead ? r_buf + want : r_buf, ahead ? capacity - want : 0}};
        int n = ReadFdV(fd, v, ahead ? 2 : 1, m_timeout);
        if (n > 0) {
            last = Clock::now();
            if (static_cast<size_t>(n) <= want) {
                total += static_cast<unsigned>(n);
            } else {
                total += static_cast<unsigned>(want);
                r_head = want;
                r_size = static_cast<size_t>(n) - want;
            }
        } else if (n == ERR_TIMEOUT) {
            if (GaveUp(last, channel_timeout)) {
                VLOG(Logger::L_DEBUG, Comp(),
                     "[DEBUG] channel(%d): ReadMore: Channel timeout for %u seconed\n",
                     channel_timeout);
                return ERR_TIMEOUT;
            }
        } else {
            // What has arrived is already in buf and counted in total, so unlike the ring path
            // nothing has to be copied out first.
            return n;
        }
    }
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): Read: read %d bytes, head = %d, size = %d\n",
         static_cast<int>(total), static_cast<int>(r_head), static_cast<int>(r_size));
    return 0;
}

// Sends at least want bytes, or all pending ones for 0. It may send more, as each round offers the
// whole unbroken stretch of the ring. With nothing pending it succeeds without touching the
// transport.
int Channel::FlushWrite(int want) {
    if (m_send_refused && !IsClosed()) return ERR_IO;
    Clock::time_point last = Clock::now();
    if (want == 0) want = static_cast<int>(w_size);
    // Asking for more than is pending would send nothing and take the empty send for a
    // closed connection.
    if (want > 0 && static_cast<size_t>(want) > w_size) want = static_cast<int>(w_size);
    long long sent = 0;
    while (sent < want) {
        if (Aborted()) return ERR_INT;
        if (IsClosed()) return ERR_IO;
        // One write takes a single stretch of memory. With capacity 8, w_head 6 and w_size 5 the
        // first piece is 2 bytes, and after the head has gone back to 0 the other 3 follow.
        size_t piece = w_head + w_size > capacity ? capacity - w_head : w_size;
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): WriteFd: from %d, len %d\n",
             static_cast<int>(w_head), static_cast<int>(piece));
        int n = m_ops.write(m_ops.context, w_buf + w_head, static_cast<unsigned>(piece), m_timeout);
        if (n > 0) {
            last = Clock::now();
            sent += n;
            // The head moves only by what was accepted. After an empty round the next write thus
            // starts at the same byte, which OpenSSL requires when a write is repeated.
            w_head += static_cast<size_t>(n);
            w_size -= static_cast<size_t>(n);
            if (w_head >= capacity || w_size == 0) w_head = 0;
        } else if (n == ERR_TIMEOUT) {
            if (GaveUp(last, channel_timeout)) {
                VLOG(Logger::L_WARNING, Comp(),
                     "[WARNING] channel(%d): FlushWrite: Channel timeout for %u seconds\n",
                     channel_timeout);
                return ERR_TIMEOUT;
            }
        } else {
            return n;
        }
    }
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): FlushWrite: flush at least %d bytes\n",
         want);
    return 0;
}

int Channel::GetPeerInfo(std::string& /*address*/, int& /*port*/) const { return ERR_SYS; }

// The table decides: a plain channel is closed without a context or with a negative descriptor, a
// TLS channel only without a session.
bool Channel::IsClosed() const { return m_ops.isInvalid(m_ops.context); }

// Asks without waiting and without consuming data. It is already true when the peer has shut down
// just its sending side, and bytes received before that may still be unread.
bool Channel::EndedByPeer() const {
    const int fd = IsClosed() ? -1 : GetFd();
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Adds at least want bytes to the read ring and keeps whatever else arrives in the same receive.
// The caller must not ask for more than the free space: a full ring leaves room 0, which the read
// functions refuse with ERR_INVAL.
int Channel::ReadMore(int want) {
    Clock::time_point last = Clock::now();
    if (want <= 0) return 0;
    if (IsClosed()) return ERR_IO;
    long long got = 0;
    while (got < want) {
        if (Aborted()) return ERR_INT;
        size_t end = r_head + r_size;
        size_t pos, room;
        // With capacity 8, head 2 and size 3, the bytes go to place 5 with room 3, and places 0
        // and 1 wait for a later round. With head 6 and size 3, the data has wrapped, so the next
        // place is 1 with room 5, up to the head.
        if (end < capacity) {
            pos = end;
            room = capacity - end;
        } else {
            pos = end - capacity;
            room = capacity - r_size;
        }
        VLOG(Logger::L_DEBUG, Comp(),
             "[DEBUG] channel(%d): ReadMore: want = %d, total = %d, len = %d, r_head = %d, "
             "r_size = %d\n",
             want, static_cast<int>(got), static_cast<int>(room), static_cast<int>(r_head),
             static_cast<int>(r_size));
        int n = m_ops.read(m_ops.context, r_buf + pos, static_cast<unsigned>(room), m_timeout);
        if (n > 0) {
            got += n;
            r_size += static_cast<size_t>(n);
            // Progress restarts the give-up clock, so channel_timeout limits silence and not the
            // length of the whole read.
            last = Clock::now();
        } else if (n == ERR_TIMEOUT) {
            if (GaveUp(last, channel_timeout)) {
                VLOG(Logger::L_DEBUG, Comp(),
                     "[DEBUG] channel(%d): ReadMore: Channel timeout for %u seconed\n",
                     channel_timeout);
                return ERR_TIMEOUT;
            }
        } else {
            return n;
        }
    }
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): ReadMore: read at least %d bytes\n", want);
    return 0;
}

// These overloads reverse the bytes whatever the host's order is, so applying one twice gives the
// first value back.
unsigned long long Channel::Convert(unsigned long long v) { return __builtin_bswap64(v); }
unsigned int Channel::Convert(unsigned int v) { return __builtin_bswap32(v); }
unsigned short Channel::Convert(unsigned short v) { return __builtin_bswap16(v); }

// Non-blocking from the start, so that connect returns at once and ConnectWithTimeout can do the
// waiting. The close-on-exec flag keeps the socket out of programs the process starts.
int Channel::CreateSock() { return socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

int Channel::SetLinger(int sock, int sec) {
    // Makes close wait up to sec seconds for unsent data to be delivered.
    linger l{1, sec};
    if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
        char eb[128];
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): setsockopt: %s\n",
             ErrText(errno, eb, sizeof eb));
        return -1;
    }
    return 0;
}

int Channel::SetNonBlock(int sock) {
    // The present flags are read first so that setting O_NONBLOCK keeps the others.
    int fl = fcntl(sock, F_GETFL);
    if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) != 0) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): ioctl: Error code: %d\n", errno);
        return -1;
    }
    return 0;
}

// Starts the connect and waits for its end in short rounds. It does not close the socket on
// failure; Open, which made it, does that.
int Channel::ConnectWithTimeout(int sock, const char* pszIP, int port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    if (sock < 0 || !pszIP || port < 0 || port > 65535 ||
        inet_pton(AF_INET, pszIP, &addr.sin_addr) != 1) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): Invalid argumants (ip: %s, port: %d\n",
             pszIP ? pszIP : "(null)", port);
        return ERR_INVAL;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
    // On a non-blocking socket EINPROGRESS is the normal answer and means that the connect goes on
    // in the background.
    if (errno != EINPROGRESS) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): connect: Error Code: %d\n", errno);
        return ERR_SYS;
    }
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = m_open_deadline;
    // A limit of 0 means none of its own, which leaves m_open_deadline. Otherwise the earlier of
    // the two counts.
    if (connect_timeout_ms != 0) {
        deadline = std::min(deadline, start + std::chrono::milliseconds(connect_timeout_ms));
    }
    for (;;) {
        if (Aborted()) return ERR_INT;
        // Each wait is one m_timeout round, cut short where the deadline comes first.
        timeval wait = m_timeout;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        // With 300 ms left and a round of 1 s, the wait becomes 0 s and 300000 us. A deadline
        // already passed gives a wait of 0, so the socket is still looked at once before the
        // time-out is reported.
        if (left < std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec)) {
            if (left.count() < 0) left = std::chrono::microseconds(0);
            wait.tv_sec = static_cast<time_t>(left.count() / 1000000);
            wait.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        }
        int pr;
        Wait w = WaitFd(sock, POLLOUT, wait, &pr);
        if (w == Wait::kFailed) {
            VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): select: Error Code: %d\n", errno);
            return ERR_SYS;
        }
        if (w == Wait::kTimeout) {
            if (connect_timeout_ms != 0 && Clock::now() >= deadline) {
                VLOG(Logger::L_WARNING, Comp(),
                     "[WARNING] channel(%d): Channel timed out during connect (%u ms), abort "
                     "anyway\n",
                     connect_timeout_ms);
                return ERR_TIMEOUT;
            }
            // start is not renewed, so here channel_timeout limits the connect as a whole, unlike
            // in the transfers.
            if (GaveUp(start, channel_timeout) || Clock::now() >= m_open_deadline) {
                VLOG(Logger::L_WARNING, Comp(),
                     "[WARNING] channel(%d): Channel timed out during connect (%d seconds), abort "
                     "anyway\n",
                     static_cast<int>(channel_timeout));
                return ERR_TIMEOUT;
            }
            continue;
        }
        // Writable (or failed): the connect has finished; SO_ERROR tells how.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): connect: Error Code: %d\n", err);
            return ERR_IO;
        }
        return 0;
    }
}

// Changes the functions only. The caller must see to it that the context is null or of the kind
// the chosen mode expects.
void Channel::SwitchChannelOp(int mode) {
    if (mode == CHANNEL_PLAIN_MODE) {
        m_ops.read = plain_read;
        m_ops.write = plain_write;
        m_ops.get_fd = plain_get_fd;
        m_ops.close = plain_close;
        m_ops.isInvalid = plain_is_invalid;
    } else {
        m_ops.read = ssl_read;
        m_ops.write = ssl_write;
        m_ops.get_fd = ssl_get_fd;
        m_ops.close = ssl_channel_close;
        m_ops.isInvalid = ssl_channel_is_invalid;
    }
}

int Channel::ReadFd(int* fd, void* buf, unsigned len, const timeval& m_timeout) {
    // A receive of no bytes would return 0, which ReadFdV takes for the end of the stream, so it
    // is refused beforehand.
    if (len == 0) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): ReadFd: request 0\n");
        return ERR_INVAL;
    }
    iovec v{buf, len};
    return ReadFdV(*fd, &v, 1, m_timeout);
}

int Channel::WriteFd(int* fd, const void* buf, unsigned len, const timeval& m_timeout) {
    iovec v{const_cast<void*>(buf), len};
    return WriteFdV(*fd, &v, 1, m_timeout);
}

int Channel::SSLReadFd(SSL* m_ssl, void* buf, unsigned len, const timeval& m_timeout) {
    if (len == 0) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): ReadFd: request 0\n");
        return ERR_INVAL;
    }
    // Bytes OpenSSL has already decrypted are not on the socket any more: a wait for them
    // would never end.
    int pending = SSL_pending(m_ssl);
    if (pending > 0) {
        ERR_clear_error();
        // Asking for no more than the decrypted bytes lets this read be served from OpenSSL's
        // memory without going to the socket.
        int n = SSL_read(m_ssl, buf, std::min(pending, static_cast<int>(std::min(len, 0x7fffffffu))));
        if (n > 0) {
            VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): ReadFd: read %d bytes\n", n);
            return n;
        }
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): Diagnose: SSL_read failed\n");
        log_ssl();
        return ERR_IO;
    }
    int fd = SSL_get_fd(m_ssl);
    int pr;
    if (int w = WaitBeforeTransfer(fd, true, m_timeout, false)) return w;
    ERR_clear_error();
    int n = SSL_read(m_ssl, buf, static_cast<int>(std::min(len, 0x7fffffffu)));
    if (n > 0) {
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): ReadFd: read %d bytes\n", n);
        return n;
    }
    int err = SSL_get_error(m_ssl, n);
    // The socket was readable but did not complete a record of data. Reporting ERR_TIMEOUT makes
    // the caller's loop try again while its give-up time keeps running.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): SSL want read");
        // A read that needs to write first waits for room, so the caller's retry does not spin.
        if (err == SSL_ERROR_WANT_WRITE) WaitFd(fd, POLLOUT, m_timeout, &pr);
        return ERR_TIMEOUT;
    }
    // The peer's orderly end of the session and a broken connection both arrive here and become
    // the same ERR_IO.
    ERR_clear_error();
    return ERR_IO;
}

int Channel::SSLWriteFd(SSL* m_ssl, const void* buf, unsigned len, const timeval& m_timeout) {
    int fd = SSL_get_fd(m_ssl);
    char eb[128];
    int pr;
    if (int w = WaitBeforeTransfer(fd, false, m_timeout, true)) return w;
    ERR_clear_error();
    // Cleared so that the value saved after the write stems from this call and not from an earlier
    // one.
    errno = 0;
    int n = SSL_write(m_ssl, buf, static_cast<int>(std::min(len, 0x7fffffffu)));
    if (n > 0) {
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): WriteFd: write %d bytes\n", n);
        return n;
    }
    // Saved at once, as the calls that follow may change errno before it is logged.
    int saved_errno = errno;
    int err = SSL_get_error(m_ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): SSL want write\n");
        // A write that needs to read first waits for the peer, so the retry does not spin.
        if (err == SSL_ERROR_WANT_READ) WaitFd(fd, POLLIN, m_timeout, &pr);
        return ERR_TIMEOUT;
    }
    if (err == SSL_ERROR_SYSCALL) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] channel(%d): syscall error: n = %d, ssl_ret = %d, errno = %d, err = %s\n", n,
             err, saved_errno, ErrText(saved_errno, eb, sizeof eb));
        ERR_clear_error();
        return ERR_SYS;
    }
    VLOG(Logger::L_WARNING, Comp(),
         "[WARNING] channel(%d): misc error: n = %d, ssl_ret = %d, errno = %d\n", n, err,
         saved_errno);
    ERR_clear_error();
    return ERR_IO;
}

// Builds a client context and session, both owned by the caller on success. On failure both
// pointers are null again.
int Channel::InitSSL(SSL*& m_ssl, SSL_CTX*& m_ssl_ctx, bool isServer) {
    m_ssl = nullptr;
    m_ssl_ctx = nullptr;
    if (isServer) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): server-mode TLS is not supported\n");
        return -1;
    }
    m_ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ssl_ctx) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): m_ssl_ctx created failed\n");
        log_ssl();
        return -1;
    }
    SSL_CTX_set_min_proto_version(m_ssl_ctx, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER and no callback, a client handshake fails when the server's certificate
    // does not pass the check.
    SSL_CTX_set_verify(m_ssl_ctx, SSL_VERIFY_PEER, nullptr);
    // Partial writes let a ring piece go out record by record; a retried write may then
    // come from the same ring bytes at a grown length.
    SSL_CTX_set_mode(m_ssl_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Local copies, taken under the settings lock, keep the C strings valid for the calls below
    // even if another thread sets new paths. A change therefore affects later sessions and not
    // existing ones.
    std::string ca_file = GetCAFile();
    std::string ca_path = GetCAPath();
    int ok;
    if (ca_file.empty() && ca_path.empty()) {
        ok = SSL_CTX_set_default_verify_paths(m_ssl_ctx);
    } else {
        ok = SSL_CTX_load_verify_locations(m_ssl_ctx, ca_file.empty() ? nullptr : ca_file.c_str(),
                                           ca_path.empty() ? nullptr : ca_path.c_str());
    }
    if (ok != 1) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] channel(%d): trust store cannot be loaded (CA file '%s', CA folder '%s')\n",
             ca_file.c_str(), ca_path.c_str());
        log_ssl();
        DeinitSSL(m_ssl, m_ssl_ctx, false);
        return -1;
    }
    m_ssl = SSL_new(m_ssl_ctx);
    if (!m_ssl) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): m_ssl created failed\n");
        log_ssl();
        DeinitSSL(m_ssl, m_ssl_ctx, false);
        return -1;
    }
    // Fixes the client role, which SSL_do_handshake needs to know before it can start.
    SSL_set_connect_state(m_ssl);
    return 0;
}

// Accepts null for either object and clears both pointers, so it can clean up a half-built pair.
// The socket is not closed.
void Channel::DeinitSSL(SSL*& m_ssl, SSL_CTX*& m_ssl_ctx, bool quiet_shutdown) {
    if (m_ssl) {
        if (quiet_shutdown) SSL_set_quiet_shutdown(m_ssl, 1);
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_ssl_ctx) {
        SSL_CTX_free(m_ssl_ctx);
        m_ssl_ctx = nullptr;
    }
    ERR_clear_error();
}

int Channel::SetSSLPeerName(SSL* m_ssl, const std::string& name) {
    if (!m_ssl || name.empty()) return -1;
    // Sixteen bytes hold the longer of the two binary forms, IPv6. The result is not used: the
    // conversion only tells a numeric address from a host name.
    unsigned char addr[16];
    if (inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.c_str()) == 1 ? 0 : -1;
    }
    // A host name is used twice: it is sent to the server so that it can choose its certificate,
    // and set as the name that certificate must carry. A numeric address skips the first, as the
    // TLS name extension carries host names only.
    if (SSL_set_tlsext_host_name(m_ssl, name.c_str()) != 1) return -1;
    return SSL_set1_host(m_ssl, name.c_str()) == 1 ? 0 : -1;
}

// Alternates handshake steps with waits for the direction OpenSSL asks for. Two limits apply:
// channel_timeout since the socket was last ready, and deadline, which progress does not move. The
// session is never freed here, so the caller cleans up after an error.
int Channel::SSLHandshake(SSL* m_ssl, timeval m_timeout, unsigned channel_timeout,
                          const std::atomic<int>* flag, Clock::time_point deadline) {
    Clock::time_point last = Clock::now();
    int fd = SSL_get_fd(m_ssl);
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(m_ssl);
        if (r == 1) return 0;
        int err = SSL_get_error(m_ssl, r);
        // A result of 0 means the handshake was ended in an orderly way, so it is final even
        // without a fatal error code. Wanting to read or write is the one case that goes on.
        if (r == 0 || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)) {
            VLOG(Logger::L_WARNING, Comp(), "[WARNING] channel(%d): SSLHandshake: SSL error code: %d\n",
                 err);
            // The general error code does not say why a certificate was turned down; the
            // verification result does, so it is logged on its own.
            long vr = SSL_get_verify_result(m_ssl);
            if (vr != X509_V_OK) {
                VLOG(Logger::L_WARNING, Comp(),
                     "[WARNING] channel(%d): SSLHandshake: certificate not accepted: %s\n",
                     X509_verify_cert_error_string(vr));
            }
            log_ssl();
            return ERR_IO;
        }
        // Tested after each unfinished step and before the next wait, so an abort takes effect
        // after one m_timeout round at the latest.
        if (flag && flag->load(std::memory_order_relaxed) != 0) return ERR_INT;
        if (Clock::now() >= deadline) {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] channel(%d): SSLHandshake: timed out during connect (%d seconds), "
                 "abort anyway\n",
                 static_cast<int>(channel_timeout));
            return ERR_TIMEOUT;
        }
        int pr;
        Wait w = WaitFd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, m_timeout, &pr);
        if (w == Wait::kFailed) {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] channel(%d): SSLHandshake: select: Error Code: %d\n", errno);
            return ERR_SYS;
        }
        if (w == Wait::kNotReady) {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] channel(%d): SSLHandshake: select returns but fd is not set\n");
            return ERR_SYS;
        }
        if (w == Wait::kReady) {
            VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] channel(%d): SSLHandshake: reset timeout\n");
            last = Clock::now();
            // Readiness leads straight to the next step; the give-up test below is reached only
            // after an empty wait.
            continue;
        }
        if (GaveUp(last, channel_timeout)) {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] channel(%d): SSLHandshake: timed out during connect (%d seconds), "
                 "abort anyway\n",
                 static_cast<int>(channel_timeout));
            return ERR_TIMEOUT;
        }
    }
}

// The string is taken by value and moved in, so the lock is held for the exchange and not for the
// caller's copy.
void Channel::SetCERTPath(std::string cert_path) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    m_cert_path = std::move(cert_path);
}
void Channel::SetPriKeyPath(std::string key_path) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    m_key_path = std::move(key_path);
}
void Channel::SetCAFile(std::string ca_file) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    m_ca_file = std::move(ca_file);
}
void Channel::SetCAPath(std::string ca_path) {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    m_ca_path = std::move(ca_path);
}
// Returns a copy made under the lock, since a reference could be read while a setter replaces the
// string.
std::string Channel::GetCERTPath() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return m_cert_path;
}
std::string Channel::GetPriKeyPath() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return m_key_path;
}
std::string Channel::GetCAFile() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return m_ca_file;
}
std::string Channel::GetCAPath() {
    std::lock_guard<std::mutex> lock(SettingsMutex());
    return m_ca_path;
}
