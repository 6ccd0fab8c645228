// Channel: the one byte transport of the daemon. A TCP connection with a write ring and a
// read ring of `capacity` bytes each, a per-wait time-out (m_timeout, 1 s) for every
// readiness wait, a give-up time-out (channel_timeout, 60 s by default, 0 = never) after
// which a blocking operation that moved no byte fails with ERR_TIMEOUT, a pointer to the
// caller's abort flag, and an optional TLS client session put over an open connection.
//
// Ownership: the channel owns both rings, the socket it connected or adopted, and the TLS
// session and context once converted; Close (and the destructor) flushes, then frees them
// all. The abort flag stays the caller's: it must outlive the channel or be removed with
// SetFlag(nullptr) first.
//
// Thread-safety: one thread uses a channel at a time; there is no lock inside. The only
// cross-thread input is the int the abort flag points at: another thread may store a
// non-zero value at any time, and every blocking loop (connect, handshake, read, flush)
// looks at it once per wait of at most m_timeout and then stops with ERR_INT. The
// class-wide paths (certificate, key, trust store) are guarded by their own mutex.
//
// Results: 0 (or a byte count where stated) on success, a negative ErrorCode on failure
// (ERR_INT, ERR_IO, ERR_SYS, ERR_INVAL, ERR_TIMEOUT); failures are logged where they happen
// to the component "channel_debug". After a failed transfer the stream position is unknown:
// close the channel. SetLinger and SetNonBlock return -1 on failure instead.
//
// The socket is always non-blocking; a plain transfer is tried at once and waits for
// readiness with poll(), in rounds of m_timeout, only while the socket has nothing for it.
// Sends use MSG_NOSIGNAL, and constructing the first channel ignores SIGPIPE process-wide
// (OpenSSL's socket writes cannot pass MSG_NOSIGNAL). Time-outs are measured on the monotonic
// clock.
//
// Derived channels (relay tunnel, proxy) replace the connecting Open, Close and the
// destructor, and reuse the static TLS operations. A derived Open that connects on its own
// must set m_peer_name to the host or address whose certificate a later
// ConvertToSSLChannel is to accept.
#pragma once

#include <openssl/ssl.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// Modes of SwitchChannelOp.
enum { CHANNEL_SSL_MODE = 0, CHANNEL_PLAIN_MODE = 1 };

// The I/O table of the channel's current mode. `context` is the transport: a heap int
// holding the socket in plain mode, the SSL session (which holds the socket and its
// SSL_CTX) in TLS mode, null while the channel is closed.
struct __tag_CHANNEL_OPS {
    void* context;
    // One wait of at most the given time-out and one transfer: a positive byte count,
    // ERR_TIMEOUT for an empty wait, or another negative code.
    int (*read)(void* context, void* buf, unsigned len, const timeval& m_timeout);
    int (*write)(void* context, const void* buf, unsigned len, const timeval& m_timeout);
    int (*get_fd)(void* context);     // the socket, -1 for a null transport
    void (*close)(void* context);     // closes the transport and frees it
    bool (*isInvalid)(void* context); // true when there is no usable transport
};

class Channel {
public:
    // A closed channel with two rings of buf_size bytes (the daemon passes 0x14000).
    explicit Channel(unsigned buf_size);
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Does nothing and returns 0.
    virtual int Open(const char* domain_sock);
    // Adopts a connected or accepted socket. With nonblock set, first SO_LINGER 1 s and
    // non-blocking mode (ERR_SYS when either fails; the socket then stays the caller's).
    // ERR_INVAL when the channel is open or fd is invalid. On success the channel owns fd.
    virtual int Open(int fd, bool nonblock);
    // Connects a new TCP socket to a dotted IPv4 address (no name resolution) and port.
    // ERR_INVAL for a null address, a port outside 0..65535 or an open channel; ERR_INT
    // when the abort flag was set while connecting; ERR_IO for every other failure
    // (refused, unreachable, gave up after channel_timeout); ERR_SYS when a socket option
    // cannot be set. The new socket is closed on every failure.
    virtual int Open(const char* ip, int port);
    // When open: flushes what is buffered (both rings are dropped when that fails), closes
    // the transport (one TLS close notification, not waiting for the peer's) and returns
    // to plain mode. Closing a closed channel does nothing.
    virtual void Close();
    virtual void SetTimeout(unsigned timeout);  // channel_timeout in seconds; 0 = never
    // A give-up time-out for the connect alone, in milliseconds, for callers that must not
    // wait whole seconds (a connect made under a lock). 0, the default, leaves the connect to
    // channel_timeout alone. A connect that gives up fails as any other (ERR_IO from Open).
    void SetConnectTimeoutMs(unsigned ms) { connect_timeout_ms = ms; }
    virtual void SetFlag(std::atomic<int>* f);  // the abort flag; null removes it
    // Starts a TLS client session on the open plain socket: minimum TLS 1.2, the library's
    // default ciphers, the server's certificate verified for its chain against the trust
    // store and for m_peer_name. 0 when already TLS. ERR_IO when the channel is closed,
    // plain bytes wait unread in the read ring, no peer name is known, or the session
    // cannot be set up or its handshake fails or gives up after channel_timeout without
    // progress; ERR_INT when the abort flag was set. A failed conversion leaves the
    // channel open in plain mode with its stream position lost: close it.
    // isServer true (server mode) is not built and fails with ERR_IO.
    virtual int ConvertToSSLChannel(bool isServer);

    // Exactly 1, 2, 4 or 8 bytes, big-endian; the target is written only on success.
    virtual int ReadByte(unsigned char* v);
    virtual int ReadInt16(unsigned short* v);
    virtual int ReadInt32(unsigned int* v);
    virtual int ReadInt64(unsigned long long* v);
    virtual int WriteByte(unsigned char v);
    virtual int WriteInt16(unsigned short v);
    virtual int WriteInt32(unsigned int v);
    virtual int WriteInt64(unsigned long long v);

    // Delivers exactly len bytes: 0, or the failure code (the partial count is lost).
    virtual int Read(char* buf, unsigned len);
    // Delivers len bytes; on failure total tells how many were delivered to buf. A len of 0
    // delivers nothing and touches neither buf nor the socket. In plain mode the bytes that
    // are not buffered yet are received straight into buf, in steps of up to 256 KiB, and only
    // what arrives beyond the request (read-ahead, taken while less than the ring's capacity
    // is left to receive) goes into the read ring.
    virtual int Read(char* buf, unsigned len, unsigned& total);
    // Copies one block of at most capacity bytes into the write ring, sending buffered
    // bytes first only when the block would not fit. End a message with FlushWrite(0).
    // In plain mode a block that does not fit goes out with the buffered bytes straight from
    // buf, and only the part of it that is not sent yet is copied into the ring.
    virtual int Write(const char* buf, unsigned len);
    // Whether SendFile can move file content: a plain connection, open and accepting sends.
    bool CanSendFile() const { return DirectTransport() && !m_send_refused; }
    // Sends up to len bytes of the regular file fd from offset, after what the write ring holds,
    // straight from the file's pages (sendfile(2)); only where CanSendFile. 0, with `sent` the
    // bytes that went (fewer than len only where the file ends); ERR_SYS when the file could not
    // be read; else the failure codes, waits, time-outs and abort flag of FlushWrite.
    int SendFile(int fd, uint64_t offset, size_t len, size_t& sent);
    virtual void ClearRead();
    virtual void ClearWrite();
    // Sends buffered bytes until at least want went out (0 = all of them).
    virtual int FlushWrite(int want);

    // After a message failed half-way (a channel failure, or a file the encoder could not
    // read), the rest of it must never go out ahead of the next message, which the peer would
    // read as the first one's data. RefuseSends drops what the write ring holds; from then on
    // Write and FlushWrite fail with ERR_IO and Close sends nothing, until the channel is
    // opened again. The stream encoder calls it for every failed Send. A failed Write or
    // FlushWrite on its own keeps its unsent bytes, as before: the byte stream is still whole.
    void RefuseSends();
    bool SendsRefused() const { return m_send_refused; }
    // Fills nothing and returns ERR_SYS.
    virtual int GetPeerInfo(std::string& address, int& port) const;
    virtual bool IsClosed() const;
    // Whether the peer has ended the open connection (its end of the stream, or a reset,
    // has arrived), seen without reading anything: a connection that lay idle and was closed
    // by the other side meanwhile. False when closed here or when it cannot be told.
    bool EndedByPeer() const;
    // Receives into the read ring until at least want more bytes arrived (read-ahead:
    // everything the transport offers that fits is kept).
    virtual int ReadMore(int want);
    // Byte-order reversal.
    virtual unsigned long long Convert(unsigned long long v);
    virtual unsigned int Convert(unsigned int v);
    virtual unsigned short Convert(unsigned short v);
    // A new non-blocking IPv4 TCP socket, -1 on failure.
    virtual int CreateSock();
    virtual int SetLinger(int sock, int sec);  // 0 or -1
    virtual int SetNonBlock(int sock);         // 0 or -1
    // Non-blocking connect completed by readiness waits; the outcome is read with SO_ERROR.
    // 0, ERR_INVAL, ERR_SYS (failed at once), ERR_IO (failed), ERR_INT, ERR_TIMEOUT.
    virtual int ConnectWithTimeout(int sock, const char* pszIP, int port);
    // Installs the plain entries for CHANNEL_PLAIN_MODE, the TLS ones for any other value;
    // leaves m_ops.context alone.
    virtual void SwitchChannelOp(int mode);

    // One wait and one transfer on a plain socket or a TLS session (see __tag_CHANNEL_OPS).
    static int ReadFd(int* fd, void* buf, unsigned len, const timeval& m_timeout);
    static int WriteFd(int* fd, const void* buf, unsigned len, const timeval& m_timeout);
    static int SSLReadFd(SSL* m_ssl, void* buf, unsigned len, const timeval& m_timeout);
    static int SSLWriteFd(SSL* m_ssl, const void* buf, unsigned len, const timeval& m_timeout);

    // A client (isServer false) TLS context and session in the connecting state: minimum
    // TLS 1.2, certificate verification on, the trust store loaded. 0, or -1 with both
    // references null. The caller sets the peer name (SetSSLPeerName) and the socket.
    static int InitSSL(SSL*& m_ssl, SSL_CTX*& m_ssl_ctx, bool isServer);
    // Frees the session (after a close notification unless quiet_shutdown) and the
    // context, nulling both references; the socket is left alone.
    static void DeinitSSL(SSL*& m_ssl, SSL_CTX*& m_ssl_ctx, bool quiet_shutdown);
    // The name the server's certificate must carry: a numeric IPv4 or IPv6 address is
    // matched against the certificate's IP addresses; anything else is a host name,
    // matched against its DNS names and sent as SNI. 0 or -1.
    static int SetSSLPeerName(SSL* m_ssl, const std::string& name);
    // Drives the handshake of a session whose socket is set, waiting in rounds of
    // m_timeout. 0; ERR_IO (failed, certificate refused); ERR_SYS (wait failed);
    // ERR_TIMEOUT (no progress for channel_timeout seconds, 0 = never); ERR_INT (the abort
    // flag, when given, was set).
    // With a deadline it also gives up (ERR_TIMEOUT) once that has passed, progress or not:
    // the opens through a proxy or relay bound their whole dialogue by one.
    static int SSLHandshake(SSL* m_ssl, timeval m_timeout, unsigned channel_timeout,
                            const std::atomic<int>* flag = nullptr,
                            std::chrono::steady_clock::time_point deadline =
                                std::chrono::steady_clock::time_point::max());

    // Class-wide settings; set them at start-up. The certificate and key of server-mode
    // TLS (not built; kept as settings), and the trust store of client sessions: a PEM
    // file of CA certificates and a folder of hashed CA certificates; when both are empty
    // (the default) the system's trust store is used.
    static void SetCERTPath(std::string cert_path);
    static void SetPriKeyPath(std::string key_path);
    static void SetCAFile(std::string ca_file);
    static void SetCAPath(std::string ca_path);
    static std::string GetCERTPath();
    static std::string GetPriKeyPath();
    static std::string GetCAFile();
    static std::string GetCAPath();

protected:
    __tag_CHANNEL_OPS m_ops;
    char* w_buf;        // write ring, capacity bytes, owned
    size_t w_head;      // first pending byte
    size_t w_size;      // pending bytes
    char* r_buf;        // read ring, capacity bytes, owned
    size_t r_head;      // first received, undelivered byte
    size_t r_size;      // received, undelivered bytes
    size_t capacity;    // size of each ring, fixed at construction
    timeval m_timeout;  // one readiness wait: 1 s
    unsigned channel_timeout;    // give-up seconds without progress; 0 = never; default 60
    std::atomic<int>* flag;      // the caller's abort flag, null = none
    bool m_isSSL;                // a TLS session is installed over the socket
    // The host or address the connection was opened to: the identity a TLS server's
    // certificate is checked against. Set by the connecting Open, cleared by Open(fd).
    std::string m_peer_name;
    // Set by RefuseSends, cleared by every Open.
    bool m_send_refused = false;
    unsigned connect_timeout_ms = 0;  // the connect's give-up in milliseconds; 0 = none
    // While a derived Open runs: the end of its whole dialogue, which ConnectWithTimeout obeys
    // besides channel_timeout; time_point::max() otherwise.
    std::chrono::steady_clock::time_point m_open_deadline = std::chrono::steady_clock::time_point::max();

    // The end of an open that starts now: channel_timeout seconds on, or never for 0.
    std::chrono::steady_clock::time_point OpenDeadline() const {
        return channel_timeout == 0 ? std::chrono::steady_clock::time_point::max()
                                    : std::chrono::steady_clock::now() + std::chrono::seconds(channel_timeout);
    }
    // The per-wait time-out in milliseconds, for waits that are not the channel's own.
    unsigned WaitStepMs() const {
        return static_cast<unsigned>(m_timeout.tv_sec * 1000 + m_timeout.tv_usec / 1000);
    }

    // The socket of the current transport, -1 when closed.
    int GetFd() const { return m_ops.get_fd(m_ops.context); }
    bool Aborted() const { return flag && flag->load(std::memory_order_relaxed) != 0; }

private:
    // The plain-mode paths that move bytes between the socket and the caller's buffer
    // without the ring copy; used only while the plain socket operations are installed.
    bool DirectTransport() const;
    int WriteDirect(const char* buf, unsigned len);
    int ReadDirect(char* buf, unsigned len, unsigned& total);

    // Class-wide paths, read and written only under the settings mutex of channel.cpp.
    static std::string m_cert_path;
    static std::string m_key_path;
    static std::string m_ca_file;
    static std::string m_ca_path;
};

// Logs every entry of the calling thread's OpenSSL error queue as a WARNING, oldest first,
// emptying the queue.
void log_ssl();
