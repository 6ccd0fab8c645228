// The owner checks of the control socket and the notifications: which uid holds the other end
// of a loopback connection, and which uid listens at a port.
#include "client/core/session/ipc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "client/core/session/ui-ipc.h"
#include "tests/client/core/ui_listener_fixture.h"
#include "tests/lib/channel_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uid_t kOtherUid = 65534;

bool OtherUidAvailable() { return geteuid() == 0 && system("command -v setpriv >/dev/null") == 0; }

std::vector<std::string> AsOtherUid(std::vector<std::string> argv) {
    std::vector<std::string> full = {"setpriv", "--reuid", std::to_string(kOtherUid), "--regid",
                                     std::to_string(kOtherUid), "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// An interpreter another user can run (a per-user shim under /root is not one).
std::string OtherUidPython() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : testsupport::Python();
}

// A listening socket on 127.0.0.1 at a port of the kernel's choice.
int Listen(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "listen";
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// The port a child printed as {"port": n} or as a bare number.
int ReadPort(channeltest::Child& child) {
    std::string line = child.ReadLine(20000);
    size_t digits = line.find_first_of("0123456789");
    return digits == std::string::npos ? -1 : std::stoi(line.substr(digits));
}

TEST(ControlSocketOwner, OwnSocketsAreOurs) {
    int port = 0;
    int lfd = Listen(&port);
    uid_t uid = 12345;
    ASSERT_EQ(ListenerUid(port, uid), 0);
    EXPECT_EQ(uid, getuid());

    int client = Connect(port);
    int served = accept(lfd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    uid = 12345;
    ASSERT_EQ(PeerUid(served, uid), 0);
    EXPECT_EQ(uid, getuid());

    // Once nothing listens, the connections that remain do not count as a listener.
    close(lfd);
    EXPECT_EQ(ListenerUid(port, uid), -1);
    for (int bad : {0, -1, 65536}) EXPECT_EQ(ListenerUid(bad, uid), -1) << bad;
    close(client);
    close(served);
    EXPECT_EQ(PeerUid(served, uid), -1);  // not a socket any more
}

size_t OpenDescriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A thread's owner look-ups share one diagnostics socket, closed when the thread ends, and a
// look-up after a change sees the change.
TEST(ControlSocketOwner, LookupsShareOneSocketPerThread) {
    int port = 0;
    int lfd = Listen(&port);
    uid_t uid = 0;
    ASSERT_EQ(ListenerUid(port, uid), 0);
    const size_t open = OpenDescriptors();
    for (int i = 0; i < 50; ++i) {
        uid = 12345;
        ASSERT_EQ(ListenerUid(port, uid), 0);
        EXPECT_EQ(uid, getuid());
    }
    EXPECT_EQ(OpenDescriptors(), open);

    std::thread other([port] {
        uid_t u = 0;
        EXPECT_EQ(ListenerUid(port, u), 0);
        EXPECT_EQ(u, getuid());
    });
    other.join();
    EXPECT_EQ(OpenDescriptors(), open);

    close(lfd);
    EXPECT_EQ(ListenerUid(port, uid), -1);
    lfd = Listen(&port);
    EXPECT_EQ(ListenerUid(port, uid), 0);
    close(lfd);
}

TEST(ControlSocketOwner, AnotherUsersSocketsAreTheirsAndGetNoNotification) {
    if (!OtherUidAvailable()) GTEST_SKIP() << "another uid needs root and setpriv";
    const std::string pythonpath = "PYTHONPATH=" + testsupport::SourceDir() + "/tests";
    channeltest::Child listener(
        AsOtherUid({"env", pythonpath, OtherUidPython(), "-m", "peers.ui_listener"}));
    const int port = ReadPort(listener);
    ASSERT_GT(port, 0);
    uid_t uid = 0;
    ASSERT_EQ(ListenerUid(port, uid), 0);
    EXPECT_EQ(uid, kOtherUid);
    UI_IPC::SetUIPort(port);
    EXPECT_EQ(UI_IPC::ReportSessionErrorToUI(7, -3), -1);
    EXPECT_EQ(listener.ReadLine(1000), "");  // not even a connection reached it

    int our_port = 0;
    int lfd = Listen(&our_port);
    channeltest::Child client(AsOtherUid(
        {OtherUidPython(), "-c",
         "import socket, sys, time\n"
         "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
         "print('connected', flush=True)\n"
         "time.sleep(20)\n",
         std::to_string(our_port)}));
    ASSERT_EQ(client.ReadLine(20000), "connected");
    int served = accept(lfd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ASSERT_EQ(PeerUid(served, uid), 0);
    EXPECT_EQ(uid, kOtherUid);
    close(served);
    close(lfd);
    UI_IPC::SetUIPort(UI_IPC::kDefaultUIPort);
}

// The connection error names the pool's whole 64-bit id, as the status reply does.
TEST(ControlSocketOwner, ConnectionErrorCarriesTheWholeId) {
    const std::vector<std::string> expected = uitest::ExpectedLines(
        {R"({"notify": "error", "connection_id": 4886718345, "error_type": 18446744073709551613})"});
    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    EXPECT_EQ(UI_IPC::ReportConnectionErrorToUI(0x123456789ULL, -3), 0);
    EXPECT_EQ(ui.Next(), expected[0]);
    UI_IPC::SetUIPort(UI_IPC::kDefaultUIPort);
}

}  // namespace

namespace {

// The order port's wait: a pending connection answers true, nothing pending answers false once
// the time-out has passed, and a descriptor served beside it ends the wait early without
// counting as a connection.
TEST(ControlSocketListener, ReadyOnlyForAPendingConnection) {
    using Clock = std::chrono::steady_clock;
    IPCListener listener;
    EXPECT_FALSE(listener.isReady());  // no socket held
    const int port = listener.prepare(20000);
    ASSERT_GT(port, 0);
    listener.setTimeout(timeval{0, 300 * 1000});
    auto started = Clock::now();
    EXPECT_FALSE(listener.isReady());
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(250));

    int beside[2];
    ASSERT_EQ(pipe(beside), 0);
    listener.setTimeout(timeval{5, 0});
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(write(beside[1], "x", 1), 1);
    });
    started = Clock::now();
    EXPECT_FALSE(listener.isReady({beside[0]}));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    writer.join();

    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_TRUE(listener.isReady({beside[0]}));
    const int accepted = listener.accept();
    EXPECT_GE(accepted, 0);
    IPCListener::CloseSocket(accepted);
    close(client);
    close(beside[0]);
    close(beside[1]);
    listener.close();
}

}  // namespace
