// The process-wide pool of server connections. Every task that talks to the storage server
// (workers, the server-event puller, the resume puller) borrows one `Connection` with `pop`,
// opens and greets it when its keep-alive ran out (client/core/server/server-runner.h), sends its
// requests, and gives it back with `push` on every way out. The pool never opens a socket:
// connections are built closed, with a channel of the kind the proxy and tunnel settings
// ask for.
//
// Lending order: the list order is the preference. A connection returned within its
// keep-alive goes to the front, one returned closed or expired to the back, so the freshest
// live connection is lent first. `pop` blocks while every connection is lent or while a
// reload rebuilds them; it never fails and has no time limit, so every borrower must push
// what it popped (BorrowedConnection does that in its destructor).
//
// Keep-alive: `last_access` and `Ready` use the monotonic clock in whole seconds, so a wall
// clock set back or forth never stretches or cuts a keep-alive.
//
// Ownership: the pool owns its connections, each connection its channel. `g_pool` is
// written only by the control thread, published after the pool is fully built, and the pool
// is freed only after every borrowing task has been stopped and joined.
//
// Locking: `mutex` guards the list, its order, the counters, the freeze flag, the copied
// settings and every connection's `m_used`. A connection's `m_conn_state_lock` guards only
// its state. Lock order: pool mutex, then a connection's state lock. `last_access`,
// `alive_value` and the channel belong to the task that holds the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "lib/proxy_channel.h"
#include "lib/tunnel_channel.h"
#include "ustring/ustring.h"

class Channel;

enum ConnectionMode { CM_UNKNOW = 0, CM_IP = 1, CM_DDNS = 2, CM_MARLUNE = 3 };

enum ChannelMode {
    CHANNEL_NORMAL = 0,
    CHANNEL_PROXY = 1,
    CHANNEL_TUNNEL = 2,
    CHANNEL_PROXY_TUNNEL = 3,
    CHANNEL_UNKNOWN = 4,
};

// The server settings of one "link_connection" or "reload_connection" order.
struct ConnectionInfo {
    ConnectionMode c_mode = CM_UNKNOW;  // carried, read by nothing
    ustring server_name;                // never filled or read
    ustring server_ip;
    int server_port = 0;
    ustring tavrick_mode;  // never filled or read
    ustring username;      // carried, not read
    ustring password;      // never filled or read
    ustring qd_id;         // never filled or read
    ustring session;       // the login session every greeting presents
    int protocol_version = 0;  // never filled or read
    uint64_t conn_id = 0;      // the id the user interface knows this connection by
    ustring computer_name;     // becomes the pool's client name
    bool use_ssl = true;
    int32_t package_version = 0;  // carried, not read
};

class Connection {
public:
    enum ConnectionState { CONNECTED = 0, DISCONNECTED = 1 };

    // Each channel has read and write rings of this many bytes.
    static constexpr unsigned kChannelCapacity = 0x14000;

    // A closed connection with a channel of the mode. use_ssl has no effect here: TLS is
    // asked for by the borrower's greeting.
    Connection(ChannelMode mode, ProxyInfo proxy, TunnelInfo tunnel, bool use_ssl);
    ~Connection();  // deletes the channel, which closes it
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Channel* GetChannel() { return channel; }
    bool IsUsed() const { return m_used; }     // pool only, under the pool mutex
    void SetUsed(bool used) { m_used = used; }  // pool only, under the pool mutex
    // Within its keep-alive: alive_value not 0 and now - last_access, in unsigned 32-bit
    // seconds, at most alive_value.
    bool Ready() const;
    // After every reply, with its "alive" (0 when absent): 0 closes the connection.
    void Update(uint32_t alive);
    // After a failed request or greeting: closes the channel; the next borrower reconnects.
    void Drop();
    ConnectionState GetConnectionState();
    void SetConnectionState(ConnectionState state);

    // Whole seconds of the monotonic clock, never 0 (0 marks a closed connection).
    static uint32_t Now();
    // Test seam: seconds added to Now(), to age connections without waiting.
    static void AdvanceClockForTest(int64_t seconds);

    uint32_t last_access = 0;  // Now() of the last successful exchange; 0 when closed
    uint32_t alive_value = 0;  // seconds the server keeps the connection; 0: reopen first

private:
    bool m_used = false;
    ConnectionState m_conn_state = DISCONNECTED;  // guarded by m_conn_state_lock
    std::mutex m_conn_state_lock;
    Channel* channel;  // owned

    static std::atomic<int64_t> clock_offset;
};

class ConnectionPool {
public:
    ConnectionPool(const ConnectionInfo& info, const ProxyInfo& proxy, const TunnelInfo& tunnel,
                   unsigned n);
    // Frees every connection without waiting: runs only after every borrower has stopped.
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A lent connection, once one is free and the pool is not frozen; never null.
    Connection* pop();
    // Gives a connection back; null does nothing, a foreign one raises no count.
    void push(Connection* conn);
    bool isConnected();  // at least one connection is CONNECTED

    ustring getSession();
    ustring getClientName();
    ustring getServerIp();
    int getServerPort();
    bool useSSL();
    uint64_t getConnectionId();

    // Waits until every lent connection is back, then rebuilds them all closed for the new
    // address, port, TLS wish and channel kind. Connection id, session and client name stay.
    void reloadConnection(const ConnectionInfo& info, const ProxyInfo& proxy,
                          const TunnelInfo& tunnel);

    // The counts, for tests and status lines.
    size_t AvailableForTest();

private:
    static ChannelMode getChannelMode(const ProxyInfo& proxy, const TunnelInfo& tunnel);
    Connection* GetAvailConn();        // mutex held
    bool ReturnConn(Connection* conn);  // mutex held
    void Build(const ProxyInfo& proxy, const TunnelInfo& tunnel, bool use_ssl);  // mutex held

    std::list<Connection*> pool;  // owned; front first
    uint64_t m_conn_id;
    ustring m_client_name;
    ustring m_server_ip;
    ustring m_session;
    int m_server_port;
    bool m_use_ssl;
    bool m_freeze = false;
    size_t m_size;
    size_t m_avail_conn;
    std::condition_variable cond;                  // a connection came back
    std::condition_variable cond_all_conn_return;  // every connection is back
    std::condition_variable cond_leave_freeze;     // a reload ended
    std::mutex mutex;
};

// The one pool of the process, null while there is none.
extern std::atomic<ConnectionPool*> g_pool;

// One borrowed connection of g_pool, given back when the object dies, whatever way the
// operation ends. Acquire fails with ERR_INT when no pool exists.
class BorrowedConnection {
public:
    BorrowedConnection() = default;
    ~BorrowedConnection() { Release(); }
    BorrowedConnection(const BorrowedConnection&) = delete;
    BorrowedConnection& operator=(const BorrowedConnection&) = delete;

    int Acquire();  // 0, or ERR_INT without a pool
    void Release();
    Connection* get() const { return m_conn; }
    Connection* operator->() const { return m_conn; }
    ConnectionPool* pool() const { return m_pool; }

private:
    ConnectionPool* m_pool = nullptr;  // the pool it came from, which it goes back to
    Connection* m_conn = nullptr;
};
