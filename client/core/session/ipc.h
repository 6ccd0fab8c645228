// The daemon's local control socket: IPCListener (the listening socket of the order port),
// IPCSender (the connection that carries the greeting to the user interface), OrderChannel
// (an accepted order connection with a cap on what one order may send), and the owner checks
// that keep both ends to the daemon's own user.
//
// Control protocol, all on 127.0.0.1 over TCP, every message one PStream-encoded map:
//   greeting  daemon -> UI port     {"daemon_port": n}; nothing read back; kept open, idle,
//                                   until the daemon shuts down
//   order     UI -> daemon port     one order map, then one reply map and the daemon closes;
//                                   a "stop" gets no reply
// Anyone on the machine can reach 127.0.0.1, so an order is served only when the client's
// socket belongs to the daemon's uid, and the greeting and the notifications go only to a
// listener of that uid.
//
// Thread-safety: the listener and the sender are used by the main thread alone; the owner
// checks may be called from any thread (each thread keeps a diagnostics socket of its own).
// Log component "ipc".
#pragma once

#include <initializer_list>
#include <sys/time.h>
#include <sys/types.h>

#include "lib/channel.h"
#include "protocol/object.h"

class IPCListener {
public:
    IPCListener();  // no socket; the wait for a pending connection is 3 s
    ~IPCListener();
    IPCListener(const IPCListener&) = delete;
    IPCListener& operator=(const IPCListener&) = delete;

    // Binds 127.0.0.1 at the first free port from port upward and listens with a backlog of
    // 8: the bound port, or -1 (nothing held then).
    int prepare(int port);
    // The port it bound, from start upward, or -1 once the search passed 65535.
    int do_bind(int sock, int start);
    // Binds exactly the given port and listens: 0 or -1.
    int OpenSocket(int port);
    // Whether a connection is pending within the time-out; false when no socket is held. The
    // wait also ends early when one of `beside` (up to three other descriptors the caller
    // serves; -1 for none) becomes readable; the answer is still the listening socket's alone.
    bool isReady(std::initializer_list<int> beside = {});
    // One pending connection's socket, or -1.
    int accept();
    void setTimeout(const timeval& t) { timeout = t; }
    void close();
    // Shuts a socket down both ways and closes it: 0, or -1 for an invalid socket.
    static int CloseSocket(int sock);

private:
    timeval timeout;
    int fd;  // -1 while no socket is held
};

class IPCSender {
public:
    IPCSender();
    virtual ~IPCSender();
    IPCSender(const IPCSender&) = delete;
    IPCSender& operator=(const IPCSender&) = delete;

    virtual int send(const PObject& v);  // 0 or -1
    virtual int recv(PObject& v);        // 0 or -1
    int connect(int port);               // to 127.0.0.1: 0 or -1
    void close();

private:
    Channel c;
};

// An accepted order connection. An order is a small map; a client that sends more than
// kMaxOrderBytes for one order is cut off (the read fails), so no client can make the
// daemon build a tree of any size.
class OrderChannel : public Channel {
public:
    static constexpr unsigned kMaxOrderBytes = 1u << 20;

    OrderChannel() : Channel(0x14000) {}
    using Channel::Read;
    int Read(char* buf, unsigned len, unsigned& total) override;

private:
    unsigned long long delivered = 0;
};

// Owner checks on loopback TCP sockets, through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG), or /proc/net/tcp where that is not available.
// PeerUid: the uid that owns the other end of the connected loopback socket fd.
// ListenerUid: the uid of the socket that listens on 127.0.0.1:port (or on any address at
// that port); with several listeners at the port (SO_REUSEPORT), a uid only when all agree.
// Both give 0 and fill uid, or -1 when no such socket is found or the lookup fails.
int PeerUid(int fd, uid_t& uid);
int ListenerUid(int port, uid_t& uid);
// Whether the listener at 127.0.0.1:port belongs to this process's uid; a WARNING on the
// given component when it does not, naming what was withheld.
bool ListenerIsOurs(int port, const char* comp, const char* what);
