// The connection pool on its own: lending order, blocking, reloads, channel kinds, the
// keep-alive test on the monotonic clock. No server is needed: connections stay closed
// and Update plays the part of a successful exchange.
#include "client/core/server/connection-pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <typeinfo>
#include <vector>

#include "include/error-code.h"
#include "lib/channel.h"
#include "lib/proxy_tunnel_channel.h"

namespace {

using namespace std::chrono_literals;

// Leaves use_ssl at its default of true, which the getter test relies on. The session, id and
// client name are fixed so that later tests can compare against them.
ConnectionInfo Info(const char* ip = "127.0.0.1", int port = 1) {
    ConnectionInfo info;
    info.server_ip = ip;
    info.server_port = port;
    info.session = "sess";
    info.conn_id = 42;
    info.computer_name = "pc";
    return info;
}

// Whether `f` is still blocked after a short while.
template <class T>
bool Blocked(std::future<T>& f) {
    // Meant for futures from std::launch::async. A deferred one would report deferred instead of
    // timeout and so read as not blocked.
    return f.wait_for(150ms) == std::future_status::timeout;
}

TEST(ConnectionPool, DefaultsOfTheSettingsRecord) {
    ConnectionInfo info;
    EXPECT_EQ(info.c_mode, CM_UNKNOW);
    EXPECT_TRUE(info.use_ssl);
    EXPECT_EQ(info.server_port, 0);
    EXPECT_EQ(info.conn_id, 0u);
    EXPECT_TRUE(info.session.empty());
}

TEST(ConnectionPool, ChannelKindFollowsProxyAndTunnelSettings) {
    struct Case {
        bool use_proxy;
        const char* proxy_ip;
        bool use_sys_proxy;
        bool use_tunnel;
        // A reference because std::type_info cannot be copied; typeid objects live until the
        // program ends.
        const std::type_info& kind;
    } cases[] = {
        {false, "", false, false, typeid(Channel)},
        {false, "10.0.0.1", true, false, typeid(Channel)},  // the system proxy is not consulted
        {true, "", false, false, typeid(Channel)},          // a proxy without an address
        {true, "", false, true, typeid(TunnelChannel)},
        {true, "10.0.0.1", false, false, typeid(ProxyChannel)},
        {false, "", false, true, typeid(TunnelChannel)},
        {true, "10.0.0.1", false, true, typeid(ProxyTunnelChannel)},
    };
    for (const Case& c : cases) {
        ProxyInfo proxy;
        proxy.use_proxy = c.use_proxy;
        proxy.proxy_ip = c.proxy_ip;
        proxy.use_sys_proxy = c.use_sys_proxy;
        TunnelInfo tunnel;
        tunnel.use_tunnel = c.use_tunnel;
        ConnectionPool pool(Info(), proxy, tunnel, 2);
        Connection* conn = pool.pop();
        SCOPED_TRACE(c.kind.name());
        // typeid of the dereferenced pointer gives the dynamic class, so a derived channel does
        // not pass for its base.
        EXPECT_EQ(typeid(*conn->GetChannel()), c.kind);
        EXPECT_TRUE(conn->GetChannel()->IsClosed());
        pool.push(conn);
    }
}

TEST(ConnectionPool, LendsTheFreshestLiveConnectionFirstAndClosedOnesLast) {
    ConnectionPool pool(Info(), {}, {}, 3);
    Connection* a = pool.pop();
    Connection* b = pool.pop();
    Connection* c = pool.pop();
    a->Update(300);  // live
    b->Update(300);  // live, returned later: fresher
    c->Drop();
    // The closed c is returned between the two live ones to tell the rule from plain stacking:
    // pushes a, c, b would pop as b, c, a from a stack, but the pool must give b, a, c.
    pool.push(a);
    pool.push(c);
    pool.push(b);
    EXPECT_EQ(pool.pop(), b);
    EXPECT_EQ(pool.pop(), a);
    EXPECT_EQ(pool.pop(), c);
    for (Connection* x : {a, b, c}) pool.push(x);
    EXPECT_EQ(pool.AvailableForTest(), 3u);

    // A connection whose keep-alive ran out while lent goes to the back like a closed one.
    Connection* first = pool.pop();
    first->Update(10);
    // The call is static, so every connection ages by these 11 seconds. That exceeds the 10 just
    // granted to first, while a connection updated with 300 stays live.
    Connection::AdvanceClockForTest(11);
    EXPECT_FALSE(first->Ready());
    pool.push(first);
    Connection* x = pool.pop();
    Connection* y = pool.pop();
    EXPECT_NE(x, first);
    EXPECT_NE(y, first);
    // first comes out even after c, which was closed already but returned earlier: unusable
    // connections queue at the back in order of return.
    EXPECT_EQ(pool.pop(), first);
    for (Connection* z : {x, y, first}) pool.push(z);
}

TEST(ConnectionPool, KeepAliveTestAndState) {
    ConnectionPool pool(Info(), {}, {}, 1);
    EXPECT_FALSE(pool.isConnected());
    Connection* conn = pool.pop();
    EXPECT_FALSE(conn->Ready());  // built closed
    conn->Update(5);
    EXPECT_TRUE(conn->Ready());
    // The pool's only connection is lent at this point, so isConnected must take lent connections
    // into account and not just the free ones.
    EXPECT_TRUE(pool.isConnected());
    Connection::AdvanceClockForTest(5);
    EXPECT_TRUE(conn->Ready());  // at most alive seconds: still usable
    // The age is now 6 seconds against an alive value of 5; at exactly 5 it still passed.
    Connection::AdvanceClockForTest(1);
    EXPECT_FALSE(conn->Ready());
    // Ready has just returned false and the state is unchanged, so asking for readiness does not
    // alter the stored state. Code that needs a usable connection must ask Ready, not the state.
    EXPECT_EQ(conn->GetConnectionState(), Connection::CONNECTED);  // until a borrower looks
    conn->Update(5);
    // A last access that reads as later than now (a clock offset moved back) is expired.
    Connection::AdvanceClockForTest(-10);
    EXPECT_FALSE(conn->Ready());
    // Puts the clock back so that the stamp's age is 0 of 5 seconds. Ready can then be false below
    // only because of Update(0).
    Connection::AdvanceClockForTest(10);
    conn->Update(0);  // a reply without "alive" closes
    EXPECT_FALSE(conn->Ready());
    EXPECT_EQ(conn->last_access, 0u);
    EXPECT_FALSE(pool.isConnected());
    // Makes the connection live again so that Drop has an alive value and a connected state to
    // clear.
    conn->Update(30);
    conn->Drop();
    EXPECT_EQ(conn->alive_value, 0u);
    EXPECT_EQ(conn->GetConnectionState(), Connection::DISCONNECTED);
    pool.push(conn);
}

TEST(ConnectionPool, GettersAndForeignOrNullPush) {
    ConnectionPool pool(Info("10.1.2.3", 4433), {}, {}, 1);
    EXPECT_EQ(pool.getServerIp(), ustring("10.1.2.3"));
    EXPECT_EQ(pool.getServerPort(), 4433);
    EXPECT_EQ(pool.getSession(), ustring("sess"));
    EXPECT_EQ(pool.getClientName(), ustring("pc"));
    EXPECT_EQ(pool.getConnectionId(), 42u);
    EXPECT_TRUE(pool.useSSL());
    // Built outside the pool and on the stack: if push accepted it, a later pop could lend a
    // connection the pool does not own.
    Connection foreign(CHANNEL_NORMAL, {}, {}, false);
    Connection* mine = pool.pop();
    pool.push(nullptr);
    pool.push(&foreign);
    // The pool's single connection is still lent, so accepting either of the two pushes would show
    // here as a count above 0.
    EXPECT_EQ(pool.AvailableForTest(), 0u);
    pool.push(mine);
    EXPECT_EQ(pool.AvailableForTest(), 1u);
}

TEST(ConnectionPoolThread, OnePushFreesExactlyOneWaiter) {
    ConnectionPool pool(Info(), {}, {}, 1);
    Connection* held = pool.pop();
    std::future<Connection*> waiter[2];
    for (auto& w : waiter) w = std::async(std::launch::async, [&] { return pool.pop(); });
    EXPECT_TRUE(Blocked(waiter[0]));  // every connection lent: pop blocks
    EXPECT_TRUE(Blocked(waiter[1]));
    pool.push(held);
    auto ready = [&](int i) { return waiter[i].wait_for(0s) == std::future_status::ready; };
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ready(0) && !ready(1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The loop ends as soon as one waiter has returned. This further wait gives a second one,
    // woken by mistake, time to return too and fail the next check.
    std::this_thread::sleep_for(150ms);
    ASSERT_NE(ready(0), ready(1));  // one push, one borrower
    int first = ready(0) ? 0 : 1;
    Connection* got = waiter[first].get();
    EXPECT_EQ(got, held);
    pool.push(got);
    // The second push must wake the waiter that stayed blocked; a wake-up lost during the first
    // push would show here as a time-out.
    ASSERT_EQ(waiter[1 - first].wait_for(5s), std::future_status::ready);
    pool.push(waiter[1 - first].get());
    EXPECT_EQ(pool.AvailableForTest(), 1u);
}

TEST(ConnectionPoolThread, ReloadWaitsForLentConnectionsThenLendsOnlyNewOnes) {
    ConnectionPool pool(Info("127.0.0.1", 1000), {}, {}, 3);
    Connection* a = pool.pop();
    Connection* b = pool.pop();
    // Makes one old connection live, so that the pool counts as connected before the reload and
    // the later isConnected check proves that this state is gone.
    a->Update(300);
    ConnectionInfo next = Info("127.0.0.2", 2000);
    next.session = "other";
    next.conn_id = 99;
    next.computer_name = "other-pc";
    next.use_ssl = false;
    ProxyInfo proxy;
    proxy.use_proxy = true;
    proxy.proxy_ip = "127.0.0.1";
    // Runs on its own thread because this one holds the two connections the reload waits for; a
    // direct call would never return.
    auto reload = std::async(std::launch::async, [&] { pool.reloadConnection(next, proxy, {}); });
    EXPECT_TRUE(Blocked(reload));
    // A borrower arriving during the reload gets nothing until it ended, even though one
    // old connection is free.
    auto borrower = std::async(std::launch::async, [&] { return pool.pop(); });
    EXPECT_TRUE(Blocked(borrower));
    pool.push(a);
    // One of the two lent connections is back, which is not enough: the reload needs both.
    EXPECT_TRUE(Blocked(reload));
    pool.push(b);
    ASSERT_EQ(reload.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(borrower.wait_for(5s), std::future_status::ready);
    Connection* fresh = borrower.get();
    // The pool was built without a proxy, so a ProxyChannel can only come from the new settings.
    EXPECT_EQ(typeid(*fresh->GetChannel()), typeid(ProxyChannel));
    EXPECT_FALSE(fresh->Ready());
    EXPECT_EQ(pool.getServerIp(), ustring("127.0.0.2"));
    EXPECT_EQ(pool.getServerPort(), 2000);
    EXPECT_FALSE(pool.useSSL());
    // Id, session and client name are the ones the pool was built with.
    EXPECT_EQ(pool.getConnectionId(), 42u);
    EXPECT_EQ(pool.getSession(), ustring("sess"));
    EXPECT_EQ(pool.getClientName(), ustring("pc"));
    EXPECT_FALSE(pool.isConnected());
    pool.push(fresh);
    // Counts the two connections never borrowed since the reload and the one just returned: the
    // pool keeps its size of three.
    EXPECT_EQ(pool.AvailableForTest(), 3u);
}

TEST(ConnectionPoolThread, ManyBorrowersWhileTheControlThreadReadsState) {
    ConnectionPool pool(Info(), {}, {}, 3);
    std::atomic<bool> stop{false};
    std::thread status([&] {
        while (!stop.load()) (void)pool.isConnected();
    });
    std::vector<std::thread> tasks;
    std::atomic<int> rounds{0};
    // Eight threads share three connections, so at least five are without one at any time and pop
    // and push keep handing over between threads.
    for (int t = 0; t < 8; ++t)
        tasks.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                Connection* c = pool.pop();
                // Each thread drops 100 times and updates 200 times, shifted by t, so live and
                // closed connections are returned in a mixed order.
                if ((i + t) % 3 == 0) c->Drop(); else c->Update(60);
                pool.push(c);
                rounds.fetch_add(1);
            }
        });
    for (auto& t : tasks) t.join();
    // Set only after the borrowers are joined, so that the state is read throughout their work.
    stop = true;
    status.join();
    EXPECT_EQ(rounds.load(), 8 * 300);
    // A connection lost or returned twice during the 2400 rounds would change this count.
    EXPECT_EQ(pool.AvailableForTest(), 3u);
}

TEST(ConnectionPool, BorrowedConnectionWithoutPoolAndGivenBack) {
    // The test needs the global pool unset; one left behind by another test would make the Acquire
    // below succeed.
    ASSERT_EQ(g_pool.load(), nullptr);
    BorrowedConnection none;
    // Without a pool Acquire returns an error at once and leaves the pointer null, so callers must
    // check its result before using get.
    EXPECT_EQ(none.Acquire(), ERR_INT);
    EXPECT_EQ(none.get(), nullptr);

    ConnectionPool pool(Info(), {}, {}, 1);
    g_pool.store(&pool);
    {
        // The inner block ends the borrower's life before the count is checked and while the pool
        // still exists.
        BorrowedConnection b;
        ASSERT_EQ(b.Acquire(), 0);
        EXPECT_EQ(pool.AvailableForTest(), 0u);
        g_pool.store(nullptr);  // it goes back to the pool it came from
    }
    // g_pool was already null when b was destroyed, so the count of 1 shows that b remembers its
    // pool and does not look it up again.
    EXPECT_EQ(pool.AvailableForTest(), 1u);
}

}  // namespace
