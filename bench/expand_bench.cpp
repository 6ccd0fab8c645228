// Folder walks of the worker, each side by side in every round with an outside tool doing the
// same walk:
//   - rescan: Worker::Rescan of an unchanged tree of N entries (default 100,000: 1,000 folders
//     of 99 files) whose rows the event database holds, against one
//     `find DIR -printf '%y %s %T@ %p\n'` of the same tree; the database snapshot's query
//     (getFileList of the whole table) timed on its own beside them;
//   - snapshot memory: both snapshots of the tree on one string pool, heap bytes per entry;
//   - expansion: Worker::Expand of a new folder of 10,000 files of 4 KiB into upload events
//     (one expand event; the event manager files each with its file-status row and a
//     "syncing_file" report to a port where nothing listens), against `rsync -r` of the same
//     folder to an rsync daemon on 127.0.0.1.
// Prints, per measure, min, median and max over the rounds of our time / the tool's time
// (lower is better). Run by hand from a Release build:
//   build-release/bench/expand_bench [entries] [rounds]
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "client/core/filter/filter-db.h"
#include "client/core/session/registry.h"
#include "client/core/session/ui-ipc.h"
#include "client/core/worker/worker.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "client/flist.h"
#include "lib/black-list-v2.h"
#include "lib/file-status-db.h"
#include "lib/log.h"
#include "lib/white-list-cpp.h"

namespace {

using Clock = std::chrono::steady_clock;
// The modification time, in Unix seconds, that MakeFile puts on each file and that the file's
// database row repeats, so that tree and table agree.
constexpr long kT = 1700000000;

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

pid_t g_daemon = 0;  // the rsync daemon, stopped on every way out

// Callers rely on this never returning. It ends through exit, so main's cleanup is skipped and the
// temporary directory stays on disk.
void Die(const std::string& what) {
    std::fprintf(stderr, "expand_bench: %s\n", what.c_str());
    // Zero means that no daemon has been started; kill with pid 0 would signal the bench's own
    // process group.
    if (g_daemon > 0) kill(g_daemon, SIGTERM);
    std::exit(1);
}

// A command that exits with anything but 0 ends the whole bench, so a timing taken around it is
// never that of a failed run.
void Run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) Die("failed: " + cmd);
}

// The time includes starting the shell and the tool, not only the tool's own work.
double TimeCommand(const std::string& cmd) {
    const auto t0 = Clock::now();
    Run(cmd);
    return Since(t0);
}

// Fills the worker's context by hand so that main can call Rescan and Expand directly. Prepare
// comes before each such call and stays outside the timed span.
class BenchWorker : public Worker {
public:
    void Prepare(const Registry::Entry& entry, const Event& ev) {
        context.current_event = ev;
        context.root_entry = entry;
        context.working_directory = entry.local_path + "/.VellamorWorkingDirectory";
        context.sign_directory = entry.config_path + "/db/sign";
        // The path "/" means the synced folder itself, and appending it would leave a trailing
        // slash; "/fresh" becomes local_path + "/fresh".
        context.full_path = ev.m_path == "/" ? entry.local_path : entry.local_path + ev.m_path;
    }
};

struct Stats {
    double min, median, max;
};

// Sorts its own copy, so the caller's rounds keep their order. The vector must not be empty, so at
// least one round is needed. With an even count the median is the upper middle value: of 4 values,
// the one at index 2.
Stats Summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// With an empty fill the file gets its length from ftruncate and no data is written, which keeps
// building a large tree cheap. Otherwise size bytes are taken from fill, which must hold at least
// that many.
void MakeFile(const std::string& path, size_t size, const std::string& fill) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Die("cannot create " + path);
    if (!fill.empty()) {
        if (write(fd, fill.data(), size) != static_cast<ssize_t>(size)) Die("write " + path);
    } else if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        Die("truncate " + path);
    }
    // Set after the content, because writing or truncating would move the modification time again.
    const timespec times[2] = {{kT, 0}, {kT, 0}};
    futimens(fd, times);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered, so progress shows at once and keeps its order with the messages on stderr, even
    // when redirected.
    setvbuf(stdout, nullptr, _IONBF, 0);
    const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int per_folder = 99;
    // A folder and its 99 files make 100 entries, so 100000 gives 1000 folders and 250 gives 2.
    // Anything below 100 still gives one folder.
    const int folders = std::max(1, entries / (per_folder + 1));

    // Must be a writable array: mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/expand-bench.XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    const std::string base = tmpl;
    const std::string local = base + "/local", config = base + "/config";
    // Parents stand before their children, since mkdir creates one level only.
    for (const std::string& d : {local, local + "/.VellamorWorkingDirectory", config,
                                 config + "/db", config + "/db/sign", base + "/dst"})
        mkdir(d.c_str(), 0755);
    Logger::Initialize(Logger::FILE_LOGGER, (base + "/log").c_str(), "", 2);
    FileStatusDB::initialize((base + "/fstat.db").c_str());
    FilterDB::getInstance()->initialize((base + "/filter.db").c_str());

    Registry::Entry entry;
    entry.sess_id = 7;
    entry.view_id = 1;
    entry.recursive = true;
    entry.local_path = local.c_str();
    entry.remote_path = "/";
    entry.config_path = config.c_str();
    entry.event_db = std::make_shared<FileEventDB>();
    // This must come before the inserts below: they go into the same file over a second
    // connection, and the bench itself creates no eventinfo table.
    if (entry.event_db->initialize((config + "/db/event-db.sqlite").c_str()) != 0) Die("event db");
    entry.black_list = std::make_shared<BlackList2>();
    entry.white_list = std::make_shared<WhiteListCpp>();
    Registry::getInstance().Set(entry);
    UI_IPC::SetUIPort(1);  // nothing listens there: each report is refused at once

    // The tree and its rows.
    std::printf("building %d folders of %d files ...\n", folders, per_folder);
    sqlite3* db = nullptr;
    if (sqlite3_open((config + "/db/event-db.sqlite").c_str(), &db) != SQLITE_OK) Die("sqlite");
    // One transaction around all the inserts; without it SQLite would commit each row separately.
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO eventinfo (fileType, isExist, syncID, maxSyncID, fileSize, "
                       "fileModTime, fileCheckSum, baseName, path, updateClient) "
                       "VALUES (?1, 1, 10, 10, ?2, ?3, 'h', ?4, ?5, 'c');",
                       -1, &st, nullptr);
    // Runs the one prepared insert again for each row. Every parameter is bound anew each time,
    // and the reset makes the statement ready for the next step. Type 1 is used for folders and 0
    // for files.
    auto row = [&](int type, long long size, long mtime, const std::string& name,
                   const std::string& path) {
        sqlite3_bind_int(st, 1, type);
        sqlite3_bind_int64(st, 2, size);
        sqlite3_bind_int64(st, 3, mtime);
        sqlite3_bind_text(st, 4, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, path.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(db));
        sqlite3_reset(st);
    };
    for (int d = 0; d < folders; ++d) {
        char dn[32];
        std::snprintf(dn, sizeof dn, "d%04d", d);
        const std::string dir = local + "/" + dn;
        mkdir(dir.c_str(), 0755);
        // Paths in the table are relative to the synced folder and have no leading slash, such as
        // "d0000" and "d0000/file-000.txt". Folder rows carry size and time 0.
        row(1, 0, 0, dn, dn);
        for (int f = 0; f < per_folder; ++f) {
            char fn[32];
            std::snprintf(fn, sizeof fn, "file-%03d.txt", f);
            // Sizes run from 0 to 4095 and then wrap: folder 1, file 0 gives 99, while folder 41,
            // file 37 gives 4096 % 4096 = 0. The same value goes to the file and to its row.
            const size_t size = static_cast<size_t>((d * per_folder + f) % 4096);
            MakeFile(dir + "/" + fn, size, "");
            row(0, static_cast<long long>(size), kT, fn, std::string(dn) + "/" + fn);
        }
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The number really built, which can be below the argument: 250 asked for gives 200.
    const long total = static_cast<long>(folders) * (per_folder + 1);

    BenchWorker w;
    Event rescan;
    rescan.m_type = Event::EV_CREATE;
    rescan.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
    rescan.m_sess_id = entry.sess_id;
    rescan.m_path = "/";

    // Warm the page cache and the database once.
    TimeCommand("find '" + local + "' -printf '%y %s %T@ %p\\n' > /dev/null");
    w.Prepare(entry, rescan);
    if (w.Rescan() != 0) Die("rescan");

    std::vector<double> rescan_ratio, query_ratio;
    double rescan_s = 0, find_s = 0, query_s = 0;
    for (int r = 0; r < rounds; ++r) {
        const double tf = TimeCommand("find '" + local + "' -printf '%y %s %T@ %p\\n' > /dev/null");
        w.Prepare(entry, rescan);
        auto t0 = Clock::now();
        if (w.Rescan() != 0) Die("rescan");
        const double tr = Since(t0);
        // A new pool and list each round, so the query always fills an empty list. The pool is
        // declared first and so outlives the list that uses it.
        StringBuffer pool;
        FileList list(pool);
        t0 = Clock::now();
        entry.event_db->getFileList(&list, "/");
        const double tq = Since(t0);
        std::printf("rescan round %d: %.3f s, find %.3f s, query %.3f s\n", r, tr, tf, tq);
        rescan_ratio.push_back(tr / tf);
        query_ratio.push_back(tq / tf);
        rescan_s += tr;
        find_s += tf;
        query_s += tq;
    }
    // Queued events would mean that the rescan saw changes and did more than compare. The session
    // is not cleared between rounds, so one check after the loop is enough.
    if (EventManager::getInstance().GetAllPendingEventCount(entry.sess_id) != 0)
        Die("the unchanged tree queued events");

    // Both snapshots of the unchanged tree on one pool (the two hold the same names).
    const size_t before = mallinfo2().uordblks;
    size_t per_entry = 0;
    {
        StringBuffer pool;
        FileList a(pool), b(pool);
        entry.event_db->getFileList(&a, "/");
        entry.event_db->getFileList(&b, "/");
        // Read while the pool and both lists are still alive. The result is the cost of an entry
        // in both lists together, with its share of the pool.
        per_entry = (mallinfo2().uordblks - before) / static_cast<size_t>(total);
    }

    // The expansion: a new folder of 10,000 files of 4 KiB.
    const int new_files = 10000;
    const std::string fresh = local + "/fresh";
    mkdir(fresh.c_str(), 0755);
    const std::string block(4096, 'x');
    // These files are written in full, unlike those of the tree, so rsync has real content to read
    // and send.
    for (int i = 0; i < new_files; ++i) MakeFile(fresh + "/n" + std::to_string(i), 4096, block);
    const std::string conf = base + "/rsyncd.conf";
    {
        FILE* f = std::fopen(conf.c_str(), "w");
        // An rsync module is read only by default, so the last setting is what lets the upload in.
        std::fprintf(f, "use chroot = no\nuid = 0\ngid = 0\npid file = %s/rsyncd.pid\n[dst]\npath = %s/dst\n"
                        "read only = no\n",
                     base.c_str(), base.c_str());
        std::fclose(f);
    }
    // Taken from the process id so that two runs at once seldom collide; the range is 20000 to
    // 39999, and pid 45123 gives 25123.
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    const pid_t daemon = fork();
    if (daemon == 0) {
        const std::string p = "--port=" + std::to_string(port), c = "--config=" + conf;
        // With --no-detach the daemon keeps the pid that fork returned, so the later kill and
        // waitpid reach it.
        execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", p.c_str(),
               c.c_str(), static_cast<char*>(nullptr));
        // Reached only if execlp fails. _exit ends the child without running the exit handlers it
        // inherited from the bench.
        _exit(127);
    }
    g_daemon = daemon;
    // Time for the daemon to open its port; a refused rsync would end the bench.
    usleep(300000);
    // The source has no trailing slash, so rsync creates dst/fresh, the folder removed before each
    // round.
    const std::string rsync = "rsync -r '" + fresh + "' rsync://127.0.0.1:" +
                              std::to_string(port) + "/dst/";
    Event expand;
    expand.m_type = Event::EV_CREATE;
    expand.m_mode = Event::F_DIR | Event::F_EXPAND;
    expand.m_sess_id = entry.sess_id;
    expand.m_path = "/fresh";
    std::vector<double> expand_ratio;
    double expand_s = 0, rsync_s = 0;
    for (int r = 0; r < rounds; ++r) {
        // Without this, later rounds would find the files already there instead of creating all
        // 10,000 anew.
        Run("rm -rf '" + base + "/dst/fresh'");
        const double ts = TimeCommand(rsync);
        // Drops the events of the round before, so the count checked below belongs to this
        // expansion alone.
        EventManager::getInstance().ClearSession(entry.sess_id);
        w.Prepare(entry, expand);
        const auto t0 = Clock::now();
        if (w.Expand() != 0) Die("expand");
        const double te = Since(t0);
        // Only a warning: the round still counts, but its time may not stand for the full 10,000
        // events.
        if (EventManager::getInstance().GetAllPendingEventCount(entry.sess_id) != new_files)
            std::fprintf(stderr, "expand_bench: %d events pending after the expansion\n",
                         EventManager::getInstance().GetAllPendingEventCount(entry.sess_id));
        std::printf("expand round %d: %.3f s, rsync %.3f s\n", r, te, ts);
        expand_ratio.push_back(te / ts);
        expand_s += te;
        rsync_s += ts;
    }
    kill(daemon, SIGTERM);
    // Reaps the daemon and waits until it has ended, before the directory it serves is deleted.
    waitpid(daemon, nullptr, 0);
    EventManager::getInstance().Clear();

    // The goal is printed as text only; nothing compares it with the ratios or changes the exit
    // code.
    auto line = [](const char* name, const std::vector<double>& v, const char* goal) {
        const Stats s = Summary(v);
        std::printf("| %-44s | %6.2f | %6.2f | %6.2f | %-8s |\n", name, s.min, s.median, s.max, goal);
    };
    std::printf("\n%ld entries, %d rounds; mean times: rescan %.3f s, find %.3f s, query %.3f s, "
                "expand %.3f s, rsync %.3f s\n\n",
                total, rounds, rescan_s / rounds, find_s / rounds, query_s / rounds,
                expand_s / rounds, rsync_s / rounds);
    std::printf("| %-44s | %6s | %6s | %6s | %-8s |\n", "ratio (ours / tool)", "min", "median",
                "max", "goal");
    line("rescan (unchanged) / find -printf", rescan_ratio, "<= 1.5");
    line("  of it: database query / find -printf", query_ratio, "-");
    line("expand 10,000 x 4 KiB / rsync -r to daemon", expand_ratio, "<= 1.0");
    std::printf("snapshot memory, both snapshots and pool: %zu bytes per entry (goal <= 128)\n",
                per_entry);

    // The databases and the log lie under base, so they are shut down before the directory is
    // removed.
    entry.event_db->destroy();
    Registry::getInstance().Clear();
    FileStatusDB::destroy();
    FilterDB::getInstance()->destroy();
    Logger::Destroy();
    Run("rm -rf '" + base + "'");
    return 0;
}
