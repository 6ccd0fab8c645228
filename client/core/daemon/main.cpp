// velmsyncd: the daemon's entry. Usage: velmsyncd [settings-file [ui-port]]
//
// Loads the settings, starts the file logger, prints the help text, makes sure no other
// daemon uses the same state, starts the application object's control thread, listens for
// orders on the first free port above the user interface's port (127.0.0.1), greets the user
// interface with that port and then serves orders until a "stop" order arrives: several
// connections are read at once, their orders are carried out one at a time. SIGTERM and
// SIGINT stop the daemon as a "stop" order does: they are blocked in every thread from the
// start and read from a signalfd by the order loop, so no work is done in a signal handler;
// one that comes while an order runs, or before the loop, is taken once the loop looks again.
//
// A start that fails says why in one line on standard error (and in the log once it runs).
// Exit status: 0 after a "stop" (or SIGTERM, SIGINT); 255 (-1) when the start fails before the
// logger runs (more than two arguments, a UI port that is no whole number from 1 to 65535, a
// settings file that cannot be read or taken, a logger that does not start); 1 when it fails
// after (another daemon holds the databases, no readable system filter, no control thread, no
// free port, no user interface of this user to greet, the greeting not written).
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <list>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/core/daemon/nerovane.h"
#include "client/core/daemon/settings.h"
#include "client/core/session/ipc.h"
#include "client/core/session/state-lock.h"
#include "client/core/session/ui-ipc.h"
#include "client/core/worker/flusher.h"
#include "lib/black-list-v2.h"
#include "lib/log.h"
#include "protocol/stream.h"
#include "ustring/ustring.h"

namespace {

const ustring& Comp() {
    static const ustring comp("client_debug");
    return comp;
}

// The longest settings path, in UTF-16 units.
constexpr size_t kMaxSettingsPathUnits = 8191;

void usage() {
    static const char* const kLines[] = {
        "* Controling application: ",
        "    Control <action>",
        "",
        "* Controling session: ",
        "    ControlSession <action> <session_id> ",
        "",
        "* Supported actions: ",
        "    stop",
        "    link",
        "    unlink",
        "    pause",
        "    resume",
        "    reload_setting",
        "    reload_session",
        "    add_session",
        "    remove_session",
        "",
    };
    for (const char* line : kLines) {
        fputs(line, stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
}

size_t Utf16Units(const ustring& s) {
    size_t n = 0;
    for (const char16_t* p = s.c_str_utf16(); *p; ++p) ++n;
    return n;
}

// A start that fails after the logger runs: its reason, already in the log, also goes to
// standard error as one line with the log's path, where whoever started the daemon looks.
__attribute__((format(printf, 2, 3))) void TellStartFailed(const ustring& log_path,
                                                           const char* fmt, ...) {
    char reason[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(reason, sizeof reason, fmt, args);
    va_end(args);
    fprintf(stderr, "velmsyncd: %s (log: %s)\n", reason, log_path.c_str_utf8());
}

// The same for a failure that the log has no line of its own for yet.
__attribute__((format(printf, 2, 3))) void StartFailed(const ustring& log_path, const char* fmt,
                                                       ...) {
    char reason[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(reason, sizeof reason, fmt, args);
    va_end(args);
    VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): %s\n", reason);
    TellStartFailed(log_path, "%s", reason);
}

// The databases of the settings belong to one daemon at a time: two daemons on one pair of
// databases would lock each other out of them and undo each other's records. The holds live
// until the process ends. 0, or -1 after StartFailed.
int HoldDatabases(const ustring& log_path, std::vector<StateLock>& held) {
    Settings& settings = Settings::getInstance();
    const struct {
        const char* what;
        ustring path;
    } stores[] = {
        {"file-status database", settings.getFStatDbPath()},
        {"filter database", settings.getFilterDbPath()},
    };
    for (const auto& store : stores) {
        const std::string lock_path = std::string(store.path.c_str_utf8()) + ".lock";
        StateLock lock;
        pid_t holder = -1;
        std::string why;
        switch (lock.LockFile(lock_path, holder, why)) {
        case StateLock::LOCKED:
            break;
        case StateLock::HELD:
            if (holder == getpid()) continue;  // both settings name one file
            StartFailed(log_path, "another daemon (pid %d) holds the %s %s (lock %s)",
                        static_cast<int>(holder), store.what, store.path.c_str_utf8(),
                        lock_path.c_str());
            return -1;
        case StateLock::FAILED:
            // No folder for the database, or one this user cannot write: the database
            // cannot be made there either, and link says so.
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) {
                continue;
            }
            StartFailed(log_path, "the lock %s of the %s cannot be taken: %s", lock_path.c_str(),
                        store.what, why.c_str());
            return -1;
        }
        bool again = false;
        for (const StateLock& h : held) again = again || h.SameAs(lock);
        if (!again) held.push_back(std::move(lock));
    }
    return 0;
}

// The system filter is read at link; a missing or broken one would only show there, as a
// failed link and then a session that cannot be added. 0, or -1 after StartFailed.
int CheckSystemFilter(const ustring& log_path) {
    const ustring path = Settings::getInstance().getSystemFilterPath();
    const int fd = open(path.c_str_utf8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const char* why = fd < 0 ? strerror(errno) : "it is not a regular file";
        if (fd >= 0) close(fd);
        StartFailed(log_path, "the system filter %s cannot be read: %s", path.c_str_utf8(), why);
        return -1;
    }
    close(fd);
    BlackList2 probe;
    if (probe.Load(path) != 0) {
        StartFailed(log_path, "the system filter %s is not a valid rule file", path.c_str_utf8());
        return -1;
    }
    return 0;
}

// Reads orders from several connections at once, so that a client that connects and sends
// nothing (or sends slowly) holds up no other: every accepted connection is read on a thread
// of its own, each with the channel's give-up time-out (60 s without data). The orders read
// whole are carried out one at a time, in the order of their connections, except that an
// order does not wait more than kGrace for the connections accepted before it. Past
// kMaxReaders connections at once, the one that has been reading longest is given up.
// Used by the main thread alone; the readers only hand their result over under `lock`.
class OrderIntake {
public:
    static constexpr size_t kMaxReaders = 32;
    static constexpr std::chrono::milliseconds kGrace{1000};

    struct Reader {
        std::unique_ptr<OrderChannel> channel;
        PObject order;
        bool ok = false;
        bool done = false;  // guarded by OrderIntake::lock
        std::atomic<int> abort{0};
        std::chrono::steady_clock::time_point accepted;
        std::thread thread;
    };

    OrderIntake() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~OrderIntake() {
        for (auto& r : reading) r->abort.store(1);
        for (auto& r : reading) r->thread.join();
        if (wake >= 0) close(wake);
    }
    OrderIntake(const OrderIntake&) = delete;
    OrderIntake& operator=(const OrderIntake&) = delete;

    // Becomes readable when a reader is done.
    int WakeFd() const { return wake; }

    // Starts reading the accepted connection fd (whose owner was checked).
    void Add(int fd) {
        auto r = std::make_unique<Reader>();
        r->channel = std::make_unique<OrderChannel>();
        if (r->channel->Open(fd, true) != 0) {
            IPCListener::CloseSocket(fd);
            return;
        }
        if (reading.size() >= kMaxReaders) reading.front()->abort.store(1);
        r->channel->SetFlag(&r->abort);
        r->accepted = std::chrono::steady_clock::now();
        Reader* raw = r.get();
        try {
            raw->thread = std::thread([this, raw] { Read(raw); });
        } catch (const std::system_error&) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): no thread to read an order, closed\n");
            return;  // the channel closes the connection
        }
        reading.push_back(std::move(r));
    }

    // The next order to carry out, or null; then wait_ms is how long to wait at most before
    // asking again. A failed read is closed and passed over.
    std::unique_ptr<Reader> Next(int& wait_ms) {
        for (;;) {
            std::list<std::unique_ptr<Reader>>::iterator pick = reading.end();
            {
                std::lock_guard<std::mutex> guard(lock);
                Drain();
                const auto now = std::chrono::steady_clock::now();
                for (auto it = reading.begin(); it != reading.end(); ++it) {
                    if ((*it)->done) {
                        pick = it;
                        break;
                    }
                    const auto left = (*it)->accepted + kGrace - now;
                    if (left > std::chrono::milliseconds(0)) {
                        // An earlier connection, just accepted, goes first.
                        const auto ms =
                            std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
                        wait_ms = std::min(wait_ms, static_cast<int>(ms) + 1);
                        break;
                    }
                }
            }
            if (pick == reading.end()) return nullptr;
            std::unique_ptr<Reader> r = std::move(*pick);
            reading.erase(pick);
            r->thread.join();
            r->channel->SetFlag(nullptr);
            if (r->ok) return r;
            r->channel->Close();
        }
    }

private:
    void Read(Reader* r) {
        // No receive folder: an order never carries a file, and a binary value is refused.
        PStream stream;
        r->ok = stream.Recv(*r->channel, r->order) == 0;
        if (!r->ok) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): Failed to recieve message from channel.\n");
        }
        std::lock_guard<std::mutex> guard(lock);
        r->done = true;
        Signal();
    }

    // The counter of the event descriptor: one more done, or back to none (under lock, so
    // that a reader's signal never falls between the main thread's look and its drain).
    void Signal() {
        const uint64_t one = 1;
        const ssize_t n = wake >= 0 ? write(wake, &one, sizeof one) : 0;
        (void)n;  // cannot overflow: the main thread drains it at every look
    }
    void Drain() {
        uint64_t count;
        const ssize_t n = wake >= 0 ? read(wake, &count, sizeof count) : 0;
        (void)n;  // EAGAIN: nothing was signalled since the last drain
    }

    int wake;
    std::list<std::unique_ptr<Reader>> reading;  // in accept order; the list is the main thread's
    std::mutex lock;
};

// SIGTERM and SIGINT as a descriptor the order loop polls: the signals are blocked in the
// calling thread, and so in every thread started after it. A signal the daemon was started
// with ignored (SIGINT of a job a script put in the background) stays ignored. -1 (the
// signals left as they were, *why the errno value) when the descriptor cannot be made.
int TakeStopSignals(int* why) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : {SIGTERM, SIGINT}) {
        struct sigaction now;
        if (sigaction(signo, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signo);
    }
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    *why = fd < 0 ? errno : 0;
    if (fd >= 0) pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return fd;
}

// The stop signal waiting on fd, 0 when none.
int PendingStopSignal(int fd) {
    signalfd_siginfo info;
    const ssize_t n = read(fd, &info, sizeof info);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

// Carries out one order and answers it; false after a "stop".
bool serve_one(OrderIntake::Reader& r, Nerovane& app) {
    OrderChannel& ch = *r.channel;
    const PObject& order = r.order;
    if (Logger::IsLogged(Logger::L_DEBUG, Comp())) {
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] main(%d): recieve msg >>> %s\n",
             order.toMaskedString().c_str_utf8());
    }
    PObject reply;
    app.send_message(order, reply);
    if (order["action"].asString() == "stop") {
        ch.Close();
        return false;
    }
    if (Logger::IsLogged(Logger::L_DEBUG, Comp())) {
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] main(%d): send rsp <<< %s\n",
             reply.toMaskedString().c_str_utf8());
    }
    PStream stream;
    if (stream.Send(ch, reply) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): Failed to send message from channel.\n");
    }
    ch.Close();
    return true;
}

// Serves orders until a "stop" was carried out, or a stop signal arrived on signals (-1:
// none is read): that is carried out as the "stop" order, with the same lines in the log.
void serve(IPCListener& listener, Nerovane& app, int signals) {
    const uid_t self = getuid();
    OrderIntake intake;
    int wait_ms = 3000;
    for (;;) {
        // A pending connection, an order read whole meanwhile or a stop signal ends the wait.
        listener.setTimeout(timeval{wait_ms / 1000, (wait_ms % 1000) * 1000});
        const bool pending = listener.isReady({intake.WakeFd(), signals});
        wait_ms = 3000;
        if (const int signo = PendingStopSignal(signals)) {
            VLOG(Logger::L_INFO, Comp(),
                 "[INFO] main(%d): %s received, stopping as the \"stop\" order does\n",
                 signo == SIGTERM ? "SIGTERM" : "SIGINT");
            PObject stop, reply;
            stop["action"] = "stop";
            VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] main(%d): recieve msg >>> %s\n",
                 stop.toMaskedString().c_str_utf8());
            app.send_message(stop, reply);
            return;
        }
        if (pending) {
            int fd = listener.accept();
            if (fd >= 0) {
                uid_t owner = 0;
                if (PeerUid(fd, owner) != 0 || owner != self) {
                    VLOG(Logger::L_WARNING, Comp(),
                         "[WARNING] main(%d): an order connection of uid %d closed unanswered\n",
                         PeerUid(fd, owner) == 0 ? static_cast<int>(owner) : -1);
                    IPCListener::CloseSocket(fd);
                } else {
                    intake.Add(fd);
                }
            }
        }
        while (std::unique_ptr<OrderIntake::Reader> r = intake.Next(wait_ms)) {
            if (!serve_one(*r, app)) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) {
        fprintf(stderr,
                "velmsyncd: %d arguments given, at most two are taken; usage: velmsyncd "
                "[settings-file [ui-port]]\n",
                argc - 1);
        return -1;
    }
    // Before any thread is started, so that none of them takes these signals.
    int signals_error = 0;
    const int signals = TakeStopSignals(&signals_error);
    // The heap keeps what it frees for a while. Each small download's read of its event
    // database frees the pages SQLite had cached and allocates them again; with the starting
    // thresholds every such free gave the top of the thread's heap back to the system (a
    // madvise, which also flushes the other threads' address translations) and the next
    // allocations took it back one page fault at a time. These are the values the allocator
    // moves to by itself once it has freed its first block of 4 MiB (a big file's receive
    // buffer).
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    // While its memory statistics are on, SQLite counts every allocation and free of every
    // connection under one process-wide mutex. The daemon never reads them; with several
    // workers reading and committing at once, that mutex was taken about 90 times per small
    // file and often waited for.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    setlocale(LC_ALL, "");
    OPENSSL_init_ssl(0, nullptr);

    int ui_port = 1024;
    if (argc == 3) {
        long long n = 0;
        if (!ParseWholeNumber(argv[2], 1, 65535, n)) {
            fprintf(stderr,
                    "velmsyncd: the user interface's port '%s' is not a whole number from 1 to "
                    "65535\n",
                    argv[2]);
            return -1;
        }
        ui_port = static_cast<int>(n);
    }

    Settings& settings = Settings::getInstance();
    if (argc >= 2) {
        ustring path(argv[1]);
        if (!ustring::is_valid(path) || Utf16Units(path) > kMaxSettingsPathUnits) {
            fprintf(stderr, "velmsyncd: settings file '%s': the path is %s\n", argv[1],
                    ustring::is_valid(path) ? "longer than 8191 UTF-16 units" : "not UTF-8");
            return -1;
        }
        // A file that was asked for and cannot be taken stops the start: the built-in
        // defaults would put the log and the databases where the user never said.
        if (settings.loadConfigSettings(path) != 0) {
            fprintf(stderr, "velmsyncd: settings file '%s': %s\n", argv[1],
                    settings.loadError().c_str());
            return -1;
        }
        for (const std::string& w : settings.loadWarnings()) {
            fprintf(stderr, "velmsyncd: WARNING: settings file '%s': %s\n", argv[1], w.c_str());
        }
    }

    const ustring log_path = settings.getLogFilePath();
    const ustring level_path = settings.getLogLevelFilePath();
    errno = 0;
    if (Logger::Initialize(Logger::FILE_LOGGER, log_path, level_path, 50) < 0) {
        const int why = errno;
        fprintf(stderr, "Nerovane: client is not enabled %s %s\n", log_path.c_str_utf8(),
                level_path.c_str_utf8());
        if (log_path.empty()) {
            fprintf(stderr, "velmsyncd: no log file: log_file_path is empty\n");
        } else {
            fprintf(stderr, "velmsyncd: the log file %s cannot be opened: %s\n",
                    log_path.c_str_utf8(), why != 0 ? strerror(why) : "unknown reason");
        }
        return -1;
    }
    if (signals < 0) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] main(%d): SIGTERM and SIGINT end the daemon without a stop: no signal "
             "descriptor (%s)\n",
             strerror(signals_error));
    }
    settings.logLoadWarnings();
    UI_IPC::SetUIPort(settings.getUIPort());
    // Notifications go out from a thread of their own: no task waits for the user interface.
    UI_IPC::StartQueue();
    usage();

    std::vector<StateLock> held;
    if (HoldDatabases(log_path, held) != 0 || CheckSystemFilter(log_path) != 0) {
        Logger::Destroy();
        return 1;
    }

    int status = 0;
    {
        Nerovane app;
        IPCListener listener;
        IPCSender greeting;
        if (app.run() != 0) {
            TellStartFailed(log_path, "the control thread does not start");
            status = 1;
        } else {
            const int port = listener.prepare(ui_port + 1);
            if (port < 0) {
                VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): failed to listen on port local_port.\n");
                TellStartFailed(log_path, "no free port above %d for orders", ui_port);
                status = 1;
            } else if (!ListenerIsOurs(ui_port, "client_debug", "the greeting") ||
                       greeting.connect(ui_port) != 0) {
                VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): Failed to connect to port : %d\n",
                     ui_port);
                TellStartFailed(log_path,
                                "no user interface of this user listens at port %d to be greeted",
                                ui_port);
                status = 1;
            } else {
                PObject hello;
                hello["daemon_port"] = port;
                if (greeting.send(hello) != 0) {
                    VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): Failed to send message.\n");
                    TellStartFailed(log_path, "the greeting to port %d could not be written",
                                    ui_port);
                    status = 1;
                } else {
                    serve(listener, app, signals);
                }
            }
        }
        listener.close();
        greeting.close();
        app.kill();
    }
    Flusher::getInstance().Stop();
    UI_IPC::StopQueue();
    Logger::Destroy();
    return status;
}
