#include "client/core/nerovane.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/core/connection-pool.h"
#include "client/core/filter-db.h"
#include "client/core/progress-syncer.h"
#include "client/core/recycle-cleaner.h"
#include "client/core/registry.h"
#include "client/core/settings.h"
#include "client/core/syncer.h"
#include "client/core/worker.h"
#include "client/event-manager.h"
#include "client/linux/detector-win2.h"
#include "client/task.h"
#include "lib/black-list-v2.h"
#include "lib/file-status-db.h"
#include "lib/log.h"

namespace {

const ustring& Comp() {
    static const ustring comp("client_debug");
    return comp;
}

// A store the daemon opens at link (a database, the system filter) must be this user's own
// regular file reached without a link: the defaults sit in /tmp, where any user could plant a
// file or a link before the daemon first runs. A database that does not exist yet is created
// here, empty and readable by this user alone, so that SQLite (and its journals, which take
// the database's mode) never creates it world-readable. 0, or -1 after an ERROR line.
int CheckStoreFile(const ustring& path, bool create, const char* what) {
    const char* p = path.c_str_utf8();
    struct stat st;
    if (lstat(p, &st) != 0) {
        if (errno != ENOENT || !create) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): %s '%s' is not readable: %s\n", what,
                 p, strerror(errno));
            return -1;
        }
        int fd = open(p, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): cannot create %s '%s': %s\n", what,
                 p, strerror(errno));
            return -1;
        }
        close(fd);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): %s '%s' is a link or not a file\n",
             what, p);
        return -1;
    }
    if (st.st_uid != geteuid()) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): %s '%s' belongs to uid %u, not %u\n",
             what, p, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return -1;
    }
    return 0;
}

// The task of one place of the table. The places of tasks that are not built in this
// daemon yet stay empty (null), and start_all, stop_all and destroy_tasks pass them over;
// a task that lands takes its place here.
Task* make_task(size_t index) {
    switch (index) {
        case Nerovane::TASK_DETECTOR:
            return new Detector(nullptr);
        case Nerovane::TASK_RECYCLE_CLEANER:
            return new RecycleCleaner(nullptr);
        case Nerovane::TASK_SYNCER:
            return new Syncer(nullptr);
        case Nerovane::TASK_PROGRESS_SYNCER:
            return new ProgressSyncer(nullptr);
        default:
            return new Worker(nullptr);
    }
}

void LogMasked(const char* fmt_prefix, const PObject& v) {
    if (!Logger::IsLogged(Logger::L_DEBUG, Comp())) return;
    ustring text = v.toMaskedString();
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): %s %s\n", fmt_prefix, text.c_str_utf8());
}

}  // namespace

Nerovane::Nerovane()
    : app_running(1), task(nullptr), task_count(0), msg_thread(), thread_started(false) {
    pthread_mutex_init(&msg_lock, nullptr);
    pthread_cond_init(&msg_cond, nullptr);
    g_pool.store(nullptr);
}

Nerovane::~Nerovane() {
    msg_queue.clear();
    pthread_cond_destroy(&msg_cond);
    pthread_mutex_destroy(&msg_lock);
}

int Nerovane::run() {
    int rc = pthread_create(&msg_thread, nullptr, run_thread, this);
    if (rc != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): pthread_create: %s (%d)\n", strerror(rc),
             rc);
        return -1;
    }
    thread_started = true;
    return 0;
}

void* Nerovane::run_thread(void* self) {
    static_cast<Nerovane*>(self)->do_main_loop();
    return nullptr;
}

int Nerovane::send_message(const PObject& msg, PObject& reply) {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool done = false;
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&cond, nullptr);
    // Held from before the order is queued until the wait releases it, so the control
    // thread's signal cannot come before the wait.
    pthread_mutex_lock(&mutex);
    pthread_mutex_lock(&msg_lock);
    if (msg_queue.empty()) pthread_cond_signal(&msg_cond);
    msg_queue.push_back(msg_t{&msg, &reply, &mutex, &cond, &done});
    pthread_mutex_unlock(&msg_lock);
    while (!done) pthread_cond_wait(&cond, &mutex);
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
    return 0;
}

void Nerovane::kill() {
    if (!thread_started) return;
    PObject stop;
    stop["action"] = "stop";
    pthread_mutex_lock(&msg_lock);
    msg_queue.push_back(msg_t{&stop, nullptr, nullptr, nullptr, nullptr});
    pthread_mutex_unlock(&msg_lock);
    pthread_cond_signal(&msg_cond);
    pthread_join(msg_thread, nullptr);
    thread_started = false;
    // A stop that found the thread already ended stays queued; it points at `stop`.
    pthread_mutex_lock(&msg_lock);
    msg_queue.clear();
    pthread_mutex_unlock(&msg_lock);
}

int Nerovane::do_main_loop() {
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): main thread starts receiving messages\n");
    while (app_running) {
        pthread_mutex_lock(&msg_lock);
        while (msg_queue.empty()) {
            VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): waiting for instructions\n");
            pthread_cond_wait(&msg_cond, &msg_lock);
        }
        msg_t m = msg_queue.front();
        msg_queue.pop_front();
        pthread_mutex_unlock(&msg_lock);

        if (m.result) {
            handle_control(*m.msg, *m.result);
        } else {
            PObject unused;
            handle_control(*m.msg, unused);
        }
        if (m.result && m.mutex && m.cond && m.done) {
            (*m.result)["ack"] = "ok";
            pthread_mutex_lock(m.mutex);
            *m.done = true;
            pthread_cond_signal(m.cond);
            pthread_mutex_unlock(m.mutex);
        }
    }
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): main thread down\n");
    return 0;
}

void Nerovane::handle_control(const PObject& msg, PObject& reply) {
    LogMasked(">>>", msg);
    if (!msg.hasMember("action")) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] nerovane(%d): an order without action\n");
        return;
    }
    const ustring action = msg["action"].asString();
    if (action == "stop") {
        app_running = 0;
        do_unlink();
        return;
    }
    if (action == "link") {
        do_link(msg, reply);
    } else if (action == "unlink") {
        do_unlink();
    } else {
        // The session and connection orders ("pause", "resume", "link_connection",
        // "reload_connection", "unlink_connection", "reload_session", "add_session",
        // "remove_session", "get_status") take their places in this table with their
        // handlers.
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] nerovane(%d): unknown action '%s'\n",
             action.c_str_utf8());
    }
    LogMasked("<<<", reply);
}

int Nerovane::do_link(const PObject&, PObject& reply) {
    if (task) {
        // Two task tables at once would share, and then free under each other, the pool and
        // the stores.
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): link while linked\n");
        reply["error"] = "Already linked.";
        return -1;
    }
    if (init_env() != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): failed to initialize environment\n");
        destroy_env();
        reply["error"] = "Failed to initialize environment";
        return -1;
    }
    init_members();
    if (start_all() != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): failed to initialize environment\n");
        stop_all();
        destroy_members();
        destroy_env();
        reply["error"] = "Failed to initialize environment";
        return -1;
    }
    return 0;
}

int Nerovane::do_unlink() {
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): unlink daemon\n");
    stop_all();
    destroy_members();
    destroy_env();
    return 0;
}

int Nerovane::init_env() {
    print_settings();
    Settings& settings = Settings::getInstance();
    const ustring filter_path = settings.getFilterDbPath();
    if (CheckStoreFile(filter_path, true, "filter database") != 0 ||
        FilterDB::getInstance()->initialize(filter_path) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Failed to init filter DB at [%s]\n",
             filter_path.c_str_utf8());
        return -1;
    }
    const ustring fstat_path = settings.getFStatDbPath();
    if (CheckStoreFile(fstat_path, true, "file-status database") != 0 ||
        FileStatusDB::initialize(fstat_path) != 0 || FileStatusDB::removeAllEntry() != 0) {
        // Rows of a former run would show paths as syncing that nothing works on.
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] nerovane(%d): Failed to open and empty the file-status DB at [%s]\n",
             fstat_path.c_str_utf8());
        return -1;
    }
    const ustring filter_file = settings.getSystemFilterPath();
    if (CheckStoreFile(filter_file, false, "system filter") != 0 ||
        BlackList2::getInstance()->Load(filter_file) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Failed to load system filter from %s.\n",
             filter_file.c_str_utf8());
        return -1;
    }
    return 0;
}

void Nerovane::destroy_env() {
    FilterDB::getInstance()->destroy();
    FileStatusDB::destroy();
    BlackList2::getInstance()->Destroy();
    EventManager::getInstance().Clear();
    Registry::getInstance().Clear();
}

int Nerovane::init_members() { return init_tasks(); }

int Nerovane::init_tasks() {
    task_count = Settings::getInstance().getWorkerCount() + 3;
    task = new Task*[task_count];
    for (size_t i = 0; i < task_count; ++i) task[i] = make_task(i);
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): totally %zu tasks\n", task_count);
    return 0;
}

int Nerovane::start_all() {
    for (size_t i = 0; i < task_count; ++i) {
        if (task[i] && task[i]->Run() != 0) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): task %zu does not start\n", i);
            return -1;
        }
    }
    return 0;
}

void Nerovane::stop_all() {
    // Every task is told first, so that no join waits while a later task still runs on.
    for (size_t i = 0; i < task_count; ++i) {
        if (task[i]) task[i]->Stop();
    }
    for (size_t i = 0; i < task_count; ++i) {
        if (task[i]) task[i]->Join();
    }
}

void Nerovane::destroy_members() {
    destroy_tasks();
    destroy_connections();
}

void Nerovane::destroy_tasks() {
    if (!task) return;
    for (size_t i = 0; i < task_count; ++i) delete task[i];
    delete[] task;
    task = nullptr;
    task_count = 0;
}

void Nerovane::destroy_connections() {
    // Every borrower was stopped and joined before this.
    delete g_pool.exchange(nullptr);
}

void Nerovane::print_settings() {
    Settings& s = Settings::getInstance();
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): ======= Settings =======\n");
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): db_path: %s\n", s.getDbPath().c_str_utf8());
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): pid_file_path: %s\n",
         s.getPidFilePath().c_str_utf8());
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): log_file_path: %s\n",
         s.getLogFilePath().c_str_utf8());
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): log_level_file_path: %s\n",
         s.getLogLevelFilePath().c_str_utf8());
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): worker_count: %zu\n", s.getWorkerCount());
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): socket_path: %s\n",
         s.getSocketPath().c_str_utf8());
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): is_daemon: %s\n",
         s.isDaemon() ? "true" : "false");
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): fstat_db_path: %s\n",
         s.getFStatDbPath().c_str_utf8());
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): filter_db_path: %s\n",
         s.getFilterDbPath().c_str_utf8());
}
