/*
 * Lends a fixed number of server connections, each to one borrower at a time, and rebuilds them
 * when the server settings change. pop marks a listed connection used and lowers m_avail_conn;
 * push files it again by its keep-alive and raises the count, so the count equals m_size when
 * nothing is lent. reloadConnection waits for that equality before it deletes anything. The
 * borrower settles the connection's fate with Update or Drop before push, because push reads the
 * outcome through Ready to choose the place in the list.
 */
#include "client/core/server/connection-pool.h"

#include <time.h>

#include <algorithm>

#include "include/error-code.h"
#include "lib/channel.h"
#include "lib/log.h"
#include "lib/proxy_tunnel_channel.h"

std::atomic<ConnectionPool*> g_pool{nullptr};

namespace {
constexpr const char* kComp = "connection_debug";
}  // namespace

std::atomic<int64_t> Connection::clock_offset{0};

// The settings arrive by value, so each channel is given its own copy and Build can pass the same
// arguments again for the next connection. CHANNEL_NORMAL and CHANNEL_UNKNOWN both end in the
// plain channel.
Connection::Connection(ChannelMode mode, ProxyInfo proxy, TunnelInfo tunnel, bool /*use_ssl*/) {
    switch (mode) {
    case CHANNEL_PROXY:
        channel = new ProxyChannel(std::move(proxy));
        break;
    case CHANNEL_TUNNEL:
        channel = new TunnelChannel(std::move(tunnel));
        break;
    case CHANNEL_PROXY_TUNNEL:
        channel = new ProxyTunnelChannel(std::move(proxy), std::move(tunnel));
        break;
    default:
        channel = new Channel(kChannelCapacity);
        break;
    }
}

Connection::~Connection() { delete channel; }

uint32_t Connection::Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t s = static_cast<int64_t>(ts.tv_sec) + clock_offset.load(std::memory_order_relaxed);
    // Cutting to 32 bits does not disturb Ready, which uses only differences: from 4294967290 to 4
    // after a wrap is still 10 seconds.
    uint32_t now = static_cast<uint32_t>(s);
    return now == 0 ? 1 : now;
}

void Connection::AdvanceClockForTest(int64_t seconds) { clock_offset.fetch_add(seconds); }

bool Connection::Ready() const {
    if (alive_value == 0) return false;
    // With last_access 100 and alive_value 60, Now() 160 gives 60 and is ready, while 161 gives 61
    // and is not. A last_access of 105 at Now() 100 gives 4294967291, far above the limit.
    uint32_t elapsed = Now() - last_access;  // unsigned: a last_access "ahead" reads as expired
    return elapsed <= alive_value;
}

// The caller must hold the connection, since both time fields are written without a lock. Zero
// makes Ready fail at its first test, so push files the connection at the back.
void Connection::Update(uint32_t alive) {
    alive_value = alive;
    if (alive == 0) {
        last_access = 0;
        channel->Close();
        SetConnectionState(DISCONNECTED);
    } else {
        last_access = Now();
        SetConnectionState(CONNECTED);
    }
}

void Connection::Drop() {
    // What a failed exchange left unsent is worthless (the stream position is lost), and
    // flushing it to a peer that stopped reading would block the borrower.
    channel->ClearWrite();
    channel->ClearRead();
    channel->Close();
    last_access = 0;
    alive_value = 0;
    SetConnectionState(DISCONNECTED);
}

Connection::ConnectionState Connection::GetConnectionState() {
    std::lock_guard<std::mutex> lock(m_conn_state_lock);
    return m_conn_state;
}

void Connection::SetConnectionState(ConnectionState state) {
    std::lock_guard<std::mutex> lock(m_conn_state_lock);
    m_conn_state = state;
}

ConnectionPool::ConnectionPool(const ConnectionInfo& info, const ProxyInfo& proxy,
                               const TunnelInfo& tunnel, unsigned n)
    : m_conn_id(info.conn_id),
      m_client_name(info.computer_name),
      m_server_ip(info.server_ip),
      m_session(info.session),
      m_server_port(info.server_port),
      m_use_ssl(info.use_ssl),
      m_size(n),
      m_avail_conn(n) {
    std::lock_guard<std::mutex> lock(mutex);
    Build(proxy, tunnel, info.use_ssl);
}

ConnectionPool::~ConnectionPool() {
    std::lock_guard<std::mutex> lock(mutex);
    for (Connection* c : pool) delete c;
    pool.clear();
}

// A proxy counts only when it is switched on and has an address: use_proxy with an empty proxy_ip
// and use_tunnel set gives CHANNEL_TUNNEL, not CHANNEL_PROXY_TUNNEL.
ChannelMode ConnectionPool::getChannelMode(const ProxyInfo& proxy, const TunnelInfo& tunnel) {
    bool want_proxy = proxy.use_proxy && !proxy.proxy_ip.empty();
    bool want_tunnel = tunnel.use_tunnel;
    if (want_proxy && want_tunnel) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] connection-pool(%d): ConnectionPool: Create CHANNEL_PROXY_TUNNEL "
             "connection pool\n");
        return CHANNEL_PROXY_TUNNEL;
    }
    if (want_proxy) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] connection-pool(%d): ConnectionPool: Create CHANNEL_PROXY connection pool\n");
        return CHANNEL_PROXY;
    }
    if (want_tunnel) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] connection-pool(%d): ConnectionPool: Create CHANNEL_TUNNEL connection pool\n");
        return CHANNEL_TUNNEL;
    }
    VLOG(Logger::L_DEBUG, kComp,
         "[DEBUG] connection-pool(%d): ConnectionPool: Create CHANNEL_NORMAL connection pool\n");
    return CHANNEL_NORMAL;
}

// Appends m_size connections without clearing the list, so the list must be empty beforehand.
void ConnectionPool::Build(const ProxyInfo& proxy, const TunnelInfo& tunnel, bool use_ssl) {
    ChannelMode mode = getChannelMode(proxy, tunnel);
    for (size_t i = 0; i < m_size; ++i) pool.push_back(new Connection(mode, proxy, tunnel, use_ssl));
}

// Lent connections stay in the list and are skipped by their used mark. Scanning from the front is
// what gives the freshest one preference, and marking it under the same lock keeps two borrowers
// from getting the same connection.
Connection* ConnectionPool::GetAvailConn() {
    for (Connection* c : pool) {
        if (!c->IsUsed()) {
            c->SetUsed(true);
            return c;
        }
    }
    return nullptr;
}

// The search compares pointers only, so a foreign pointer is turned away without being
// dereferenced. The entry is erased before it is inserted again, which keeps each connection in
// the list once.
bool ConnectionPool::ReturnConn(Connection* conn) {
    auto it = std::find(pool.begin(), pool.end(), conn);
    if (conn == nullptr || it == pool.end()) return false;
    conn->SetUsed(false);
    pool.erase(it);
    if (conn->Ready()) {
        pool.push_front(conn);
    } else {
        pool.push_back(conn);
    }
    return true;
}

// A borrower passes two gates: no reload in progress, then a free connection. The count is lowered
// only once a connection is marked used, so both change under one lock.
Connection* ConnectionPool::pop() {
    std::unique_lock<std::mutex> lock(mutex);
    Connection* conn = nullptr;
    for (;;) {
        cond_leave_freeze.wait(lock, [this] { return !m_freeze; });
        conn = GetAvailConn();
        if (conn) break;
        // The wait has no condition of its own; each wake-up goes back to the top of the loop,
        // where the freeze flag is tested again before the list is searched.
        cond.wait(lock);
    }
    --m_avail_conn;
    return conn;
}

// Each pop must be matched by one push, because the count rises for any listed connection without
// a look at its used mark. The push that brings the count back to m_size wakes a waiting reload.
void ConnectionPool::push(Connection* conn) {
    if (conn == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (ReturnConn(conn)) ++m_avail_conn;
    cond.notify_one();
    if (m_avail_conn == m_size) cond_all_conn_return.notify_all();
}

// Lent connections are looked at too. The state changes with an exchange's outcome, not with time,
// so an idle connection whose keep-alive ran out still counts as connected.
bool ConnectionPool::isConnected() {
    std::lock_guard<std::mutex> lock(mutex);
    for (Connection* c : pool) {
        if (c->GetConnectionState() == Connection::CONNECTED) return true;
    }
    return false;
}

ustring ConnectionPool::getSession() {
    std::lock_guard<std::mutex> lock(mutex);
    return m_session;
}

ustring ConnectionPool::getClientName() {
    std::lock_guard<std::mutex> lock(mutex);
    return m_client_name;
}

ustring ConnectionPool::getServerIp() {
    std::lock_guard<std::mutex> lock(mutex);
    return m_server_ip;
}

int ConnectionPool::getServerPort() {
    std::lock_guard<std::mutex> lock(mutex);
    return m_server_port;
}

bool ConnectionPool::useSSL() {
    std::lock_guard<std::mutex> lock(mutex);
    return m_use_ssl;
}

uint64_t ConnectionPool::getConnectionId() {
    std::lock_guard<std::mutex> lock(mutex);
    return m_conn_id;
}

size_t ConnectionPool::AvailableForTest() {
    std::lock_guard<std::mutex> lock(mutex);
    return m_avail_conn;
}

void ConnectionPool::reloadConnection(const ConnectionInfo& info, const ProxyInfo& proxy,
                                      const TunnelInfo& tunnel) {
    std::unique_lock<std::mutex> lock(mutex);
    // The flag goes up before the wait; otherwise new borrowers could keep taking connections and
    // the count might not reach m_size. The wait releases the mutex, so push can still get in. A
    // task that holds a connection must not call this, as it would wait for itself.
    m_freeze = true;
    cond_all_conn_return.wait(lock, [this] { return m_avail_conn == m_size; });
    for (Connection* c : pool) delete c;
    pool.clear();
    // m_avail_conn needs no reset: the wait ended with it equal to m_size, and Build makes exactly
    // that many unused connections.
    Build(proxy, tunnel, info.use_ssl);
    m_server_ip = info.server_ip;
    m_server_port = info.server_port;
    m_use_ssl = info.use_ssl;
    m_freeze = false;
    cond_leave_freeze.notify_all();
    // Borrowers that waited for a free connection during the reload wait on `cond`.
    cond.notify_all();
}

// Giving back an earlier connection first keeps it from being lost when m_conn is overwritten, and
// keeps this task from blocking in pop while it holds the one that could be lent.
int BorrowedConnection::Acquire() {
    Release();
    ConnectionPool* p = g_pool.load(std::memory_order_acquire);
    if (p == nullptr) return ERR_INT;  // the borrower logs it, with its own task's name
    m_pool = p;
    m_conn = p->pop();
    return 0;
}

// Clearing both pointers makes a second call, or the destructor after an explicit Release, do
// nothing instead of pushing twice.
void BorrowedConnection::Release() {
    if (m_pool && m_conn) m_pool->push(m_conn);
    m_pool = nullptr;
    m_conn = nullptr;
}
