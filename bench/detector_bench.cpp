// The folder watcher against a bare inotify read loop, every figure measured beside its
// yardstick in the same run, rounds interleaved so that the machine's drift touches both:
// - throughput: a writer thread makes files (create, write one byte, close: three kernel
//   events each) in a watched folder; the time runs from the writer's start until the last
//   event is read (bare loop) or the last file's event is filed in the event manager (ours).
//   "seam": the file-status database left closed (every status write returns at once) and the
//   "syncing_file" report replaced by nothing; "full": a real status database and a report per
//   event to a local listener that reads and drops it;
// - bursts: with the watcher paused, a burst below the kernel's queue limit (all files filed,
//   no rescan), then one above it (one rescan, nothing of the burst filed, a folder made during
//   it watched: files made there afterwards are all filed);
// - a tree of 100,000 folders: watches the kernel lists (fdinfo) against find's count, the
//   set-up time of the change source against `find -type d`, and its heap per folder.
// Ratios are yardstick time / our time (1.0: as fast), minimum, median and maximum.
//
// VELM_BENCH_ROUNDS overrides the number of rounds (5), VELM_BENCH_FILES the files of a seam
// round (20,000), VELM_BENCH_FOLDERS the tree's size (100,000). The tree takes that many of the
// user's inotify watches for a moment. Built in Release and run by hand:
// build-release/bench/detector_bench.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/drop_listener.h"
#include "client/core/session/registry.h"
#include "client/core/session/ui-ipc.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "client/linux/detector-win2.h"
#include "lib/file-status-db.h"
#include "lib/log.h"
#include "platform/dir-change.h"
#include "tests/support/fs_script.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t EnvSize(const char* name, size_t fallback) {
    const char* v = getenv(name);
    return v && *v ? static_cast<size_t>(strtoull(v, nullptr, 10)) : fallback;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void MakeFiles(const std::string& dir, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::string p = dir + "/f" + std::to_string(i);
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        ssize_t w = write(fd, "x", 1);
        (void)w;
        close(fd);
    }
}

// The yardstick: one inotify watch on the folder and a read loop counting every event.
double BareLoop(const std::string& dir, size_t files) {
    mkdir(dir.c_str(), 0700);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd, dir.c_str(),
                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                          IN_CLOSE_WRITE | IN_ATTRIB | IN_EXCL_UNLINK | IN_ONLYDIR);
    const size_t want = 3 * files;
    size_t seen = 0;
    alignas(inotify_event) char buf[65536];
    const auto start = Clock::now();
    std::thread writer(MakeFiles, dir, files);
    const auto deadline = start + std::chrono::seconds(60);
    while (seen < want && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                ++seen;
            }
        }
    }
    const auto end = Clock::now();
    writer.join();
    close(fd);
    if (seen < want) printf("  bare loop saw %zu of %zu events\n", seen, want);
    return Seconds(start, end);
}

int NoReport(const Event&) { return 0; }

class Watcher {
public:
    explicit Watcher(const std::string& work) : m_work(work), m_root(work + "/sync") {
        mkdir(work.c_str(), 0700);
        mkdir(m_root.c_str(), 0700);
        mkdir((work + "/db").c_str(), 0700);
        // Only the watcher's overflow lines; the closed status database's failures are muted.
        testsupport::WriteFile(work + "/levels",
                               "detector_debug = 6\nevent_mgr_debug = 0\nfstat_db_debug = 0\n"
                               "channel_ui_debug = 0\nevent_db_debug = 0\n");
        Logger::Initialize(Logger::FILE_LOGGER, (work + "/log").c_str(), (work + "/levels").c_str(), 2);
        Registry::getInstance().Clear();
        m_hooks = EventManager::getInstance().GetHooks();
        auto db = std::make_shared<FileEventDB>();
        db->initialize((work + "/db/event-db.sqlite").c_str());
        Registry::Entry e;
        e.sess_id = 1;
        e.local_path = m_root.c_str();
        e.event_db = db;
        Registry::getInstance().Set(e);
        m_detector = std::make_unique<Detector>(nullptr);
        m_detector->Run();
        m_detector->AddWatch(m_root.c_str(), 1);
    }
    ~Watcher() {
        m_detector->Stop();
        m_detector->Join();
        m_detector.reset();
        EventManager::getInstance().Clear();
        EventManager::getInstance().SetHooks(m_hooks);
        Registry::getInstance().Clear();
        FileStatusDB::destroy();
        Logger::Destroy();
    }

    const std::string& root() const { return m_root; }
    Detector& detector() { return *m_detector; }

    void Seam() {
        FileStatusDB::destroy();
        EventManager::Hooks h = m_hooks;
        h.report_syncing = &NoReport;
        EventManager::getInstance().SetHooks(h);
    }
    void Full(int ui_port) {
        FileStatusDB::initialize((m_work + "/fstat.sqlite").c_str());
        EventManager::getInstance().SetHooks(m_hooks);
        UI_IPC::SetUIPort(ui_port);
    }

    static int Pending() { return EventManager::getInstance().GetAllPendingEventCount(1); }

    // Waits until the session's pool holds `n` events (or the deadline); the time it did.
    static Clock::time_point WaitFiled(int n, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Pending() < n && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return Clock::now();
    }

    // A fresh, watched folder for a round, with nothing pending.
    std::string Round(const std::string& name) {
        std::string dir = m_root + "/" + name;
        mkdir(dir.c_str(), 0700);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EventManager::getInstance().Clear();
        return dir;
    }

    int Overflows() const {
        std::string log = testsupport::ReadFile(m_work + "/log");
        int n = 0;
        for (size_t p = log.find("Event queue overflow"); p != std::string::npos;
             p = log.find("Event queue overflow", p + 1))
            ++n;
        return n;
    }

private:
    std::string m_work;
    std::string m_root;
    EventManager::Hooks m_hooks;
    std::unique_ptr<Detector> m_detector;
};

double Ours(Watcher& w, const std::string& name, size_t files) {
    std::string dir = w.Round(name);
    const auto start = Clock::now();
    std::thread writer(MakeFiles, dir, files);
    const auto end = Watcher::WaitFiled(static_cast<int>(files), std::chrono::seconds(60));
    writer.join();
    int got = Watcher::Pending();
    if (got != static_cast<int>(files)) printf("  %s: %d of %zu files filed\n", name.c_str(), got, files);
    return Seconds(start, end);
}

void PrintRatios(const char* kind, const std::vector<double>& ours, const std::vector<double>& bare,
                 size_t events, const char* unit = "ev/s") {
    std::vector<double> ratio;
    for (size_t i = 0; i < ours.size() && i < bare.size(); ++i) ratio.push_back(bare[i] / ours[i]);
    if (ratio.empty()) return;
    std::vector<double> sorted = ratio;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::vector<double> b = bare, o = ours;
    std::sort(b.begin(), b.end());
    std::sort(o.begin(), o.end());
    printf("%-28s ratio min %.3f  median %.3f  max %.3f   yardstick %.0f %s, ours %.0f %s (medians)\n",
           kind, sorted.front(), median, sorted.back(), events / b[b.size() / 2], unit,
           events / o[o.size() / 2], unit);
}

void Throughput(const std::string& work, size_t rounds, size_t files) {
    Watcher w(work + "/t");
    DropListener ui;
    const size_t full_files = std::min<size_t>(files, (fsscript::MaxQueuedEvents() - 100) / 3);
    std::vector<double> bare, seam, bare_full, full;
    for (size_t r = 0; r < rounds; ++r) {
        const std::string n = std::to_string(r);
        bare.push_back(BareLoop(work + "/bare" + n, files));
        w.Seam();
        seam.push_back(Ours(w, "seam" + n, files));
        bare_full.push_back(BareLoop(work + "/barefull" + n, full_files));
        w.Full(ui.port);
        full.push_back(Ours(w, "full" + n, full_files));
    }
    printf("throughput, %zu rounds (files of %zu / %zu; 3 kernel events per file):\n", rounds,
           files, full_files);
    PrintRatios("  kernel event -> filed, seam", seam, bare, 3 * files);
    PrintRatios("  full path", full, bare_full, 3 * full_files);
    printf("  overflows during the rounds: %d\n", w.Overflows());
}

void Bursts(const std::string& work) {
    Watcher w(work + "/b");
    w.Seam();
    const int limit = fsscript::MaxQueuedEvents();
    // Below the limit: everything filed, no rescan.
    std::string dir = w.Round("below");
    const size_t below = static_cast<size_t>(limit - 100) / 3;
    w.detector().Pause();
    MakeFiles(dir, below);
    w.detector().Resume();
    Watcher::WaitFiled(static_cast<int>(below), std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    printf("burst of %zu events (limit %d): %d of %zu files filed, rescans %d\n", 3 * below, limit,
           Watcher::Pending(), below, w.Overflows());
    // Above it: one rescan, nothing of the burst, the folder made meanwhile watched.
    dir = w.Round("above");
    const size_t above = static_cast<size_t>(limit) / 3 + 2000;
    w.detector().Pause();
    MakeFiles(dir, above);
    std::string late = w.root() + "/late";
    mkdir(late.c_str(), 0700);
    w.detector().Resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int pending = Watcher::Pending();  // the rescan alone
    EventManager::getInstance().Clear();
    MakeFiles(late, 1000);
    Watcher::WaitFiled(1000, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    printf("burst of %zu events: rescans %d, events pending after it %d (1 = the rescan), "
           "then %d of 1000 files in a folder made during it filed\n",
           3 * above, w.Overflows(), pending, Watcher::Pending());
}

void Tree(const std::string& work, size_t rounds, size_t folders) {
    const std::string root = work + "/tree";
    mkdir(root.c_str(), 0700);
    const size_t top = 100;
    size_t made = 1;
    for (size_t i = 0; i < top && made < folders; ++i) {
        std::string a = root + "/d" + std::to_string(i);
        mkdir(a.c_str(), 0700);
        ++made;
        for (size_t j = 0; made < folders && j < (folders + top - 1) / top; ++j, ++made) {
            mkdir((a + "/e" + std::to_string(j)).c_str(), 0700);
        }
    }
    std::vector<double> find_t, open_t;
    int count = 0, watches = 0;
    double per_folder = 0;
    for (size_t r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        count = fsscript::FindDirCount(root);
        find_t.push_back(Seconds(t0, Clock::now()));
        const size_t heap_before = mallinfo2().uordblks;
        auto src = std::make_unique<DirChangeSource>();
        std::vector<DirChangeNotice> errors;
        t0 = Clock::now();
        int rc = src->Open(root, {}, errors);
        open_t.push_back(Seconds(t0, Clock::now()));
        per_folder = static_cast<double>(mallinfo2().uordblks - heap_before) /
                     static_cast<double>(std::max<size_t>(1, src->WatchCount()));
        watches = fsscript::FdinfoWatchCount(src->fd());
        if (rc != 0 || !errors.empty()) {
            printf("  open: %d, %zu folders not watched (errno %d)\n", rc, errors.size(),
                   errors.empty() ? 0 : errors[0].error);
        }
        src.reset();
    }
    printf("tree of %d folders (find -type d), %zu rounds: watches in fdinfo %d, heap %.0f bytes "
           "per folder\n",
           count, rounds, watches, per_folder);
    PrintRatios("  set-up vs find -type d", open_t, find_t, static_cast<size_t>(count), "folders/s");
    testsupport::RunCommand("rm -rf " + fsscript::Quote(root));
}

}  // namespace

int main() {
    const size_t rounds = EnvSize("VELM_BENCH_ROUNDS", 5);
    const size_t files = EnvSize("VELM_BENCH_FILES", 20000);
    const size_t folders = EnvSize("VELM_BENCH_FOLDERS", 100000);
    testsupport::TempDir work;
    Throughput(work.path(), rounds, files);
    Bursts(work.path());
    Tree(work.path(), 3, folders);
    printf("\nratio = yardstick time / our time (1.0: as fast as the yardstick); for the tree, "
           "find's time / our set-up time\n");
    return 0;
}
