#include "client/core/daemon/nerovane.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/core/daemon/settings.h"
#include "client/core/events/event-generator.h"
#include "client/core/filter/filter-db.h"
#include "client/core/filter/filter-utils.h"
#include "client/core/filter/progress-cache.h"
#include "client/core/pull/progress-syncer.h"
#include "client/core/pull/recycle-cleaner.h"
#include "client/core/pull/syncer.h"
#include "client/core/server/connection-pool.h"
#include "client/core/session/registry.h"
#include "client/core/worker/worker.h"
#include "client/event-manager.h"
#include "client/linux/detector-win2.h"
#include "client/event-db.h"
#include "client/task.h"
#include "lib/black-list-v2.h"
#include "lib/channel.h"
#include "lib/file-op.h"
#include "lib/file-status-db.h"
#include "lib/log.h"
#include "lib/policy.h"
#include "lib/safe-path.h"
#include "lib/white-list-cpp.h"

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

// The type of every field an order may carry. Orders are read leniently where a field is
// absent ("", 0 or false), but a field that is there with another type is refused: read
// leniently it would turn into "" or 0, and a session id of 0 means every session.
enum class FieldType { kInteger, kString, kFlag };

const struct {
    const char* name;
    FieldType type;
} kOrderFields[] = {
    {"action", FieldType::kString},          {"session_id", FieldType::kInteger},
    {"connection_id", FieldType::kInteger},  {"view_id", FieldType::kInteger},
    {"node_id", FieldType::kInteger},        {"create_time", FieldType::kInteger},
    {"config_path", FieldType::kString},     {"sync_folder", FieldType::kString},
    {"remote_path", FieldType::kString},     {"recursive", FieldType::kFlag},
    {"sync_mode", FieldType::kFlag},         {"server_ip", FieldType::kString},
    {"server_port", FieldType::kInteger},    {"session", FieldType::kString},
    {"connection_mode", FieldType::kInteger}, {"username", FieldType::kString},
    {"computer_name", FieldType::kString},   {"use_ssl", FieldType::kFlag},
    {"package_version", FieldType::kInteger}, {"use_proxy", FieldType::kFlag},
    {"use_sys_proxy", FieldType::kFlag},     {"proxy_ip", FieldType::kString},
    {"proxy_port", FieldType::kInteger},     {"proxy_username", FieldType::kString},
    {"proxy_password", FieldType::kString},  {"proxy_domain", FieldType::kString},
    {"proxy_host", FieldType::kString},      {"use_tunnel", FieldType::kFlag},
    {"tunnel_ip", FieldType::kString},       {"tunnel_port", FieldType::kInteger},
};

// True when every known field of the order has its type; otherwise false with the reply's
// "error" naming the first field that does not. A flag travels as the integer 1 or 0.
bool OrderFieldsTyped(const PObject& msg, PObject& reply) {
    for (const auto& field : kOrderFields) {
        if (!msg.hasMember(field.name)) continue;
        const PObject& v = msg[field.name];
        const bool ok = field.type == FieldType::kString ? v.isString() : v.isInteger();
        if (ok) continue;
        const char* wanted = field.type == FieldType::kString    ? "a string"
                             : field.type == FieldType::kInteger ? "an integer"
                                                                 : "an integer (1 or 0)";
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): order field %s is not %s\n",
             field.name, wanted);
        reply["error"] = ustring(field.name) + " must be " + wanted + ".";
        return false;
    }
    return true;
}

// An order or a reply at DEBUG, with its secrets masked.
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

// The entry logs each order as it came and each reply as it goes out ("ack" included); the
// dispatch logs them once more as it runs them, so that its own lines read without the entry's.
void Nerovane::handle_control(const PObject& msg, PObject& reply) {
    LogMasked(">>>", msg);
    HandleOrder(msg, reply);
    LogMasked("<<<", reply);
}

void Nerovane::HandleOrder(const PObject& msg, PObject& reply) {
    if (!msg.hasMember("action")) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] nerovane(%d): an order without action\n");
        return;
    }
    const ustring action = msg["action"].asString();
    if (action == "stop" && msg["action"].isString()) {
        app_running = 0;
        do_unlink();
        return;
    }
    if (!OrderFieldsTyped(msg, reply)) return;
    if (action == "link") {
        do_link(msg, reply);
    } else if (action == "unlink") {
        do_unlink();
    } else if (action == "pause") {
        pause(msg);
    } else if (action == "resume") {
        resume(msg);
    } else if (action == "link_connection") {
        create_connections(msg, reply);
    } else if (action == "reload_connection") {
        reload_connection(msg, reply);
    } else if (action == "unlink_connection") {
        unlink_connection(msg, reply);
    } else if (action == "reload_session") {
        reload_session(msg, reply);
    } else if (action == "add_session") {
        add_session(msg, reply);
    } else if (action == "remove_session") {
        remove_session(msg, reply);
    } else if (action == "get_status") {
        get_status(msg, reply);
    } else {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] nerovane(%d): unknown action '%s'\n",
             action.c_str_utf8());
    }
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
    // Every TLS channel opened from now on verifies the server against this trust store.
    Channel::SetCAFile(settings.getCAFile().c_str_utf8());
    Channel::SetCAPath(settings.getCAPath().c_str_utf8());
    const ustring filter_path = settings.getFilterDbPath();
    if (CheckStoreFile(filter_path, true, "filter database") != 0 ||
        FilterDB::getInstance()->initialize(filter_path) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] app(%d): Failed to init filter DB at [%s]\n",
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
        VLOG(Logger::L_ERR, Comp(), "[ERROR] app(%d): Failed to load system filter from %s.\n",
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
    session_locks.clear();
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
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): system_filter_path: %s\n",
         s.getSystemFilterPath().c_str_utf8());
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): settings file: %s\n",
         s.getSettingsFilePath().c_str_utf8());
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): ca_file: %s\n", s.getCAFile().c_str_utf8());
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): ca_path: %s\n", s.getCAPath().c_str_utf8());
}

Detector* Nerovane::detector() const {
    if (!task || task_count <= TASK_DETECTOR) return nullptr;
    return static_cast<Detector*>(task[TASK_DETECTOR]);
}

// ---- connection orders ----

namespace {

const char* const kConnectionKeys[] = {"connection_id", "server_ip", "server_port", "session"};

// A missing key reads like null: "", 0 or false.
const PObject& Member(const PObject& msg, const char* key) {
    static const PObject null_value;
    return msg.hasMember(key) ? msg[key] : null_value;
}

std::string Utf8(const PObject& v) { return std::string(v.asString().c_str_utf8()); }

// Fills the three records from the order's connection keys. Never fails: a missing or
// ill-typed key gives "", 0 or false.
void prepare_connection_info(const PObject& msg, ConnectionInfo& info, ProxyInfo& proxy,
                             TunnelInfo& tunnel) {
    info.session = Member(msg, "session").asString();
    info.server_ip = Member(msg, "server_ip").asString();
    info.server_port = Member(msg, "server_port").asInt32();
    info.conn_id = Member(msg, "connection_id").asUInt64();
    info.c_mode = static_cast<ConnectionMode>(Member(msg, "connection_mode").asInt32());
    info.username = Member(msg, "username").asString();
    info.computer_name = Member(msg, "computer_name").asString();
    info.use_ssl = Member(msg, "use_ssl").asBool();
    info.package_version = static_cast<int32_t>(Member(msg, "package_version").asInt64());
    proxy.use_proxy = Member(msg, "use_proxy").asBool();
    proxy.use_sys_proxy = Member(msg, "use_sys_proxy").asBool();
    proxy.proxy_ip = Utf8(Member(msg, "proxy_ip"));
    proxy.proxy_port = Member(msg, "proxy_port").asUInt16();
    proxy.user_name = Utf8(Member(msg, "proxy_username"));
    proxy.password = Utf8(Member(msg, "proxy_password"));
    proxy.domain = Utf8(Member(msg, "proxy_domain"));
    proxy.host = Utf8(Member(msg, "proxy_host"));
    tunnel.use_tunnel = Member(msg, "use_tunnel").asBool();
    tunnel.tunnel_ip = Utf8(Member(msg, "tunnel_ip"));
    tunnel.tunnel_port = Member(msg, "tunnel_port").asUInt16();
}

bool HasConnectionKeys(const PObject& msg) {
    for (const char* key : kConnectionKeys) {
        if (!msg.hasMember(key)) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): invalid parameters.\n");
            return false;
        }
    }
    return true;
}

// True when every port the pool would connect to is one: "server_port", and "proxy_port" or
// "tunnel_port" when the order uses a proxy (with an address) or a tunnel. Read as the records
// read them, a port outside 1 to 65535 would connect somewhere else (its low 16 bits) or
// nowhere, and every transfer would fail for a setting the user cannot see; the order is
// refused instead, with the reply's "error" naming the field.
bool PortsValid(const PObject& msg, PObject& reply) {
    std::vector<const char*> used = {"server_port"};
    if (Member(msg, "use_proxy").asBool() && !Member(msg, "proxy_ip").asString().empty())
        used.push_back("proxy_port");
    if (Member(msg, "use_tunnel").asBool()) used.push_back("tunnel_port");
    for (const char* key : used) {
        const int64_t port = Member(msg, key).asInt64();
        if (port >= 1 && port <= 65535) continue;
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): %s %lld is no port\n", key,
             static_cast<long long>(port));
        reply["error"] = ustring(key) + " must be a port from 1 to 65535.";
        return false;
    }
    return true;
}

}  // namespace

int Nerovane::create_connections(const PObject& msg, PObject& reply) {
    if (!HasConnectionKeys(msg)) {
        reply["error"] = "Invalid parameters";
        return -1;
    }
    if (!PortsValid(msg, reply)) return -1;
    if (g_pool.load()) {
        // Tasks may hold connections of the pool in place; a second pool would take them
        // back or leak the first.
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): a connection exists already\n");
        reply["error"] = "Connection exists.";
        return -1;
    }
    ConnectionInfo info;
    ProxyInfo proxy;
    TunnelInfo tunnel;
    prepare_connection_info(msg, info, proxy, tunnel);
    const unsigned n = static_cast<unsigned>(Settings::getInstance().getWorkerCount() + 1);
    g_pool.store(new ConnectionPool(info, proxy, tunnel, n));
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): connection %llu built with %u connections\n",
         static_cast<unsigned long long>(info.conn_id), n);
    // The changes that waited for a connection go out now.
    Worker::ConnectionChanged();
    return 0;
}

int Nerovane::reload_connection(const PObject& msg, PObject& reply) {
    if (!HasConnectionKeys(msg)) {
        reply["error"] = "Invalid parameters";
        return -1;
    }
    if (!PortsValid(msg, reply)) return -1;
    ConnectionPool* pool = g_pool.load();
    if (!pool) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): reload_connection without a connection\n");
        reply["error"] = "No connection.";
        return -1;
    }
    ConnectionInfo info;
    ProxyInfo proxy;
    TunnelInfo tunnel;
    prepare_connection_info(msg, info, proxy, tunnel);
    // Waits until every borrowed connection is back; no transfer is cut for it.
    pool->reloadConnection(info, proxy, tunnel);
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): connection reloaded\n");
    Worker::ConnectionChanged();
    return 0;
}

// ---- session set-up and reload ----

namespace {

const char* const kWorkingFolder = "/.VellamorWorkingDirectory";
const char* const kRecycleFolder = "/.VellamorWorkingDirectory/#VelmRecycle";

ustring Join(const ustring& a, const char* b) {
    ustring r(a);
    r += std::string(b);
    return r;
}

ustring BlackListPath(const ustring& config_path) { return Join(config_path, "/conf/blacklist.filter"); }
ustring WhiteListPath(const ustring& config_path) { return Join(config_path, "/conf/whitelist.filter"); }

// The selective-sync reconciliation of one session; the sync folder is the root of every
// folder a new prefix takes out of the tree.
int reload_filter(uint64_t sess_id, uint64_t sync_id, const ustring& filter_path,
                  const ustring& local_root) {
    return ReloadFilter(sess_id, sync_id, filter_path, local_root);
}

}  // namespace

// Takes the hold on the session's sync and configuration folders: null, or the reply's text
// when another daemon, or another session of this one, holds one of them (logged). A folder
// that cannot be opened is passed over here: the folder checks after this refuse it with
// their own lines.
static const char* HoldSessionFolders(const Nerovane::Session& sess,
                                      std::vector<StateLock>& held) {
    for (const ustring* folder : {&sess.local_path, &sess.config_path}) {
        if (!held.empty() && held.front().Holds(folder->c_str_utf8())) continue;
        StateLock lock;
        pid_t holder = -1;
        std::string why;
        const StateLock::Result r = lock.LockFolder(folder->c_str_utf8(), holder, why);
        if (r == StateLock::HELD) {
            if (holder == getpid()) {
                VLOG(Logger::L_ERR, Comp(),
                     "[ERROR] nerovane(%d): session %llu: folder '%s' is held by another session\n",
                     static_cast<unsigned long long>(sess.sess_id), folder->c_str_utf8());
                return "Folder held by another session.";
            }
            VLOG(Logger::L_ERR, Comp(),
                 "[ERROR] nerovane(%d): session %llu: folder '%s' is held by another daemon "
                 "(pid %d)\n",
                 static_cast<unsigned long long>(sess.sess_id), folder->c_str_utf8(),
                 static_cast<int>(holder));
            return "Folder held by another daemon.";
        }
        if (r == StateLock::LOCKED) held.push_back(std::move(lock));
    }
    return nullptr;
}

bool Nerovane::is_dir(const ustring& path) {
    FILE_INFO info;
    if (FSStat(path, info, true) != 0) return false;
    return info.isExist && info.type == FT_DIR;
}

int Nerovane::add_session(const PObject& msg, PObject& reply) {
    static const char* const required[] = {"connection_id", "session_id", "view_id",
                                           "config_path", "sync_folder"};
    Session sess;
    sess.recursive = true;
    for (const char* key : required) {
        if (!msg.hasMember(key)) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Invalid parameters.\n");
            reply["error"] = "Invalid parameters.";
            return -1;
        }
    }
    sess.sess_id = msg["session_id"].asUInt64();
    sess.view_id = msg["view_id"].asUInt64();
    sess.node_id = msg.hasMember("node_id") ? msg["node_id"].asUInt64() : sess.view_id;
    if (msg.hasMember("recursive")) sess.recursive = msg["recursive"].asBool();
    sess.config_path = msg["config_path"].asString();
    sess.local_path = msg["sync_folder"].asString();
    sess.remote_path = Member(msg, "remote_path").asString();
    sess.create_time = Member(msg, "create_time").asUInt32();
    const bool do_merge = !(msg.hasMember("sync_mode") && msg["sync_mode"].asBool());
    if (sess.sess_id == 0) {
        // 0 stands for every session in "pause" and "resume".
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Invalid parameters.\n");
        reply["error"] = "Invalid parameters.";
        return -1;
    }
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): rescan syncfolder for session '%llu' do_merge[%d].\n",
         static_cast<unsigned long long>(sess.sess_id), do_merge ? 1 : 0);
    const ustring refusal = session_refusal(sess);
    if (!refusal.empty()) {
        reply["error"] = refusal;
        return -1;
    }
    if (create_registry_entry(sess, do_merge) != 0) {
        VLOG(Logger::L_WARNING, Comp(),
             "[WARNING] nerovane(%d): session %llu is not added, failed to create registry entry\n",
             static_cast<unsigned long long>(sess.sess_id));
        if (!setup_error) {
            // One reply stands for every cause: the line just before it says which.
            VLOG(Logger::L_ERR, Comp(),
                 "[ERROR] nerovane(%d): add_session %llu answered \"Failed to create registry "
                 "entry.\": %s\n",
                 static_cast<unsigned long long>(sess.sess_id), setup_reason.c_str());
        }
        reply["error"] = setup_error ? setup_error : "Failed to create registry entry.";
        return -1;
    }
    if (setup_error) reply["error"] = setup_error;
    return 0;
}

int Nerovane::SetupFailed(const char* fmt, ...) {
    char text[2048];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    setup_reason = text;
    return -1;
}

namespace {

// Why path is no folder to set a session up in: "does not exist", "is a link", ...
std::string WhyNoFolder(const ustring& path) {
    struct stat st;
    if (lstat(path.c_str_utf8(), &st) != 0) {
        return errno == ENOENT ? "does not exist" : std::string("cannot be read: ") + strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return "is a link";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    return "cannot be opened";
}

// Why a rule file did not load: it is missing or unreadable, or its text is no rule file.
std::string WhyNoRules(const ustring& path) {
    const int fd = open(path.c_str_utf8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    close(fd);
    return "it is not a valid rule file (the daemon's standard error names the error and its "
           "line)";
}

}  // namespace

int Nerovane::create_registry_entry(const Session& sess, bool do_merge) {
    const unsigned long long id = static_cast<unsigned long long>(sess.sess_id);
    setup_error = nullptr;
    setup_reason.clear();
    // Refusals that touch nothing on disk.
    Detector* watcher = detector();
    if (!watcher) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Failed to add watch for session %llu at '%s'\n",
             id, sess.local_path.c_str_utf8());
        return SetupFailed("the daemon is not linked (\"link\" comes first)");
    }
    for (const auto& [what, path] : {std::pair<const char*, const ustring*>{"sync folder", &sess.local_path},
                                     {"configuration folder", &sess.config_path}}) {
        if (IsValidSessionPath(*path)) continue;
        // Relative paths or ".." would aim the removal of the working folder elsewhere.
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] nerovane(%d): session %llu: sync folder '%s' or config folder '%s' is not "
             "an absolute path without empty, '.' or '..' components\n",
             id, sess.local_path.c_str_utf8(), sess.config_path.c_str_utf8());
        return SetupFailed("the %s '%s' is not an absolute path without empty, '.' or '..' "
                           "components",
                           what, path->c_str_utf8());
    }
    Registry& registry = Registry::getInstance();
    Registry::Entry entry;
    if (registry.Find(sess.sess_id, entry)) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): session %llu is registered already\n", id);
        return SetupFailed("session %llu is registered already (\"remove_session\" it first)", id);
    }

    std::vector<StateLock> held;
    setup_error = HoldSessionFolders(sess, held);
    if (setup_error) return -1;

    auto event_db = std::make_shared<FileEventDB>();
    auto black_list = std::make_shared<BlackList2>();
    auto white_list = std::make_shared<WhiteListCpp>();
    // Held from here on: the working folder is made, and every task of the session works, in
    // the folder as it is now, whatever is put at its path later.
    std::shared_ptr<HeldFolder> folder = HeldFolder::Hold(sess.local_path, kWorkingFolder);
    if (!folder) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): local watch folder (%s) is not a directory\n",
             sess.local_path.c_str_utf8());
        SetupFailed("the sync folder '%s' %s", sess.local_path.c_str_utf8(),
                    WhyNoFolder(sess.local_path).c_str());
    }
    if (!folder || create_session_environment(sess.local_path, sess.config_path) != 0) {
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] nerovane(%d): Failed to initiailize session environment for sesion %llu\n", id);
        return -1;
    }
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): session environment of session %llu is done\n", id);
    const ustring event_db_path = Join(sess.config_path, "/db/event-db.sqlite");
    if (event_db->initialize(event_db_path) != 0) {
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] nerovane(%d): Failed to initiailize event database for session %llu\n", id);
        return SetupFailed("the event database '%s' cannot be opened (its ERROR above says why)",
                           event_db_path.c_str_utf8());
    }
    if (event_db->resetRecycleBin() != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Failed to resetRecycleBin table for session %llu\n", id);
        event_db->destroy();
        return SetupFailed("the recycle records of the event database '%s' cannot be emptied",
                           event_db_path.c_str_utf8());
    }
    if (black_list->Load(BlackListPath(sess.config_path)) != 0) {
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] app(%d): Failed to load black list filter for session %llu\n", id);
        event_db->destroy();
        return SetupFailed("the black list '%s' cannot be loaded: %s",
                           BlackListPath(sess.config_path).c_str_utf8(),
                           WhyNoRules(BlackListPath(sess.config_path)).c_str());
    }
    if (white_list->Load(WhiteListPath(sess.config_path)) != 0) {
        VLOG(Logger::L_ERR, Comp(),
             "[ERROR] app(%d): Failed to load white list filter for session %llu\n", id);
        event_db->destroy();
        return SetupFailed("the white list '%s' cannot be loaded: %s",
                           WhiteListPath(sess.config_path).c_str_utf8(),
                           WhyNoRules(WhiteListPath(sess.config_path)).c_str());
    }
    if (watcher->AddWatch(sess.local_path, sess.sess_id) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Failed to add watch for session %llu at '%s'\n",
             id, sess.local_path.c_str_utf8());
        event_db->destroy();
        return SetupFailed("the folder watcher cannot watch '%s' (its ERROR above says why)",
                           sess.local_path.c_str_utf8());
    }

    entry.clear();
    entry.sess_id = sess.sess_id;
    entry.view_id = sess.view_id;
    entry.node_id = sess.node_id;
    entry.recursive = sess.recursive;
    entry.local_path = sess.local_path;
    entry.remote_path = sess.remote_path;
    entry.config_path = sess.config_path;
    entry.recycle_time = 0;
    entry.pause = true;
    entry.isMSDOS = IsMSDOS(sess.local_path);
    entry.black_list = black_list;
    entry.white_list = white_list;
    entry.event_db = event_db;
    entry.folder = folder;
    // Events a former session of this id left behind must not run against this one.
    EventManager::getInstance().ClearSession(sess.sess_id);
    registry.Set(entry);
    session_locks[sess.sess_id] = std::move(held);

    unsigned long long sync_id = 0;
    if (event_db->getSyncId(sync_id) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Failed to get sync_id for session %llu\n", id);
        setup_error = "Failed to get current sync_id.";
        return 0;
    }
    VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] nerovane(%d): reload_filter for session '%llu', current sync_id [%llu]\n",
         id, sync_id);
    if (reload_filter(sess.sess_id, sync_id, BlackListPath(sess.config_path), sess.local_path) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): failed to reload_filter for session '%llu'.\n", id);
        setup_error = "Failed to reload filter.";
        return 0;
    }
    if (load_resume_condition(sess.sess_id) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Failed to load_resume_condition for session '%llu'.\n", id);
        setup_error = "Failed to load resume conditions.";
        return 0;
    }
    EventManager::getInstance().IssueRescan(sess.sess_id, ustring("/"), do_merge);
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): Folder '%s' is ready (with view %llu at %s)\n",
         sess.local_path.c_str_utf8(), static_cast<unsigned long long>(sess.view_id),
         sess.remote_path.c_str_utf8());
    return 0;
}

int Nerovane::create_session_environment(const ustring& local_path, const ustring& config_path) {
    const SyncFolderCheck check = CheckSyncFolder(local_path);
    if (check != SyncFolderCheck::kOk) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): local watch folder (%s) is not a directory\n",
             local_path.c_str_utf8());
        return SetupFailed("the sync folder '%s' %s", local_path.c_str_utf8(),
                           check == SyncFolderCheck::kRemoteOrOptical
                               ? "lies on a network or optical file system"
                               : WhyNoFolder(local_path).c_str());
    }
    if (!is_dir(config_path)) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): local config folder (%s) is not a directory\n",
             config_path.c_str_utf8());
        return SetupFailed("the configuration folder '%s' %s", config_path.c_str_utf8(),
                           WhyNoFolder(config_path).c_str());
    }
    FILE_INFO work;
    if (StatBeneath(local_path, ustring(kWorkingFolder), work) != 0 ||
        (work.isExist && work.type != FT_DIR)) {
        // A link here would have the set-up empty, and the workers write into, whatever it
        // points to.
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): working folder of '%s' is not a folder\n",
             local_path.c_str_utf8());
        return SetupFailed("the working folder '%s%s' is a link or not a folder",
                           local_path.c_str_utf8(), kWorkingFolder);
    }
    if (FSMKDir(Join(config_path, "/db/sign"), true) != 0) {
        return SetupFailed("the folder '%s/db/sign' cannot be made: %s", config_path.c_str_utf8(),
                           strerror(errno));
    }
    RemoveBeneath(local_path, ustring(kWorkingFolder));
    if (MkdirBeneath(local_path, ustring(kWorkingFolder), true) != 0) {
        return SetupFailed("the working folder '%s%s' cannot be made: %s",
                           local_path.c_str_utf8(), kWorkingFolder, strerror(errno));
    }
    if (MkdirBeneath(local_path, ustring(kRecycleFolder), true) != 0) {
        const int why = errno;
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Failed to create recycle bin directory.\n");
        return SetupFailed("the recycle folder '%s%s' cannot be made: %s", local_path.c_str_utf8(),
                           kRecycleFolder, strerror(why));
    }
    return 0;
}

namespace {

// Every registered session, ascending by id.
std::vector<Registry::Entry> RegisteredSessions() {
    std::vector<Registry::Entry> all;
    Registry& registry = Registry::getInstance();
    Registry::Entry first;
    if (!registry.FindNext(0, first)) return all;
    Registry::Entry cur = first;
    do {
        all.push_back(cur);
    } while (registry.FindNext(cur.sess_id, cur) && cur.sess_id != first.sess_id);
    return all;
}

}  // namespace

ustring Nerovane::session_refusal(const Session& sess) {
    const unsigned long long id = static_cast<unsigned long long>(sess.sess_id);
    // Paths of another form are the set-up's own to refuse.
    if (!IsValidSessionPath(sess.local_path) || !IsValidSessionPath(sess.config_path)) return "";
    std::string why;
    const SyncFolderCheck check = CheckSyncFolder(sess.local_path);
    if (check == SyncFolderCheck::kRootFolder) {
        why = "The root folder cannot be a sync folder.";
    } else if (check == SyncFolderCheck::kPseudoFileSystem) {
        why = "A folder of a pseudo file system cannot be a sync folder.";
    }
    const std::string sync = ResolvedPath(sess.local_path);
    const std::string config = ResolvedPath(sess.config_path);
    if (why.empty()) {
        // The daemon's own files, and every session's configuration folder (its database,
        // signatures and rule files): a session over them would sync, and may remove, them.
        // The settings' paths are absolute (made so against the start folder when read).
        Settings& settings = Settings::getInstance();
        const ustring files[] = {settings.getSettingsFilePath(), settings.getLogFilePath(),
                                 settings.getLogLevelFilePath(), settings.getFStatDbPath(),
                                 settings.getFilterDbPath(),     settings.getSystemFilterPath()};
        for (const ustring& f : files) {
            if (!f.empty() && PathLiesIn(ResolvedPath(f), sync))
                why = "The sync folder holds or lies in the daemon's own state.";
        }
        if (PathsNest(config, sync)) why = "The sync folder holds or lies in the daemon's own state.";
    }
    if (why.empty()) {
        for (const Registry::Entry& other : RegisteredSessions()) {
            if (other.sess_id == sess.sess_id) continue;  // the set-up refuses a registered id
            const std::string other_sync = ResolvedPath(other.local_path);
            if (PathsNest(other_sync, sync) || PathsNest(ResolvedPath(other.config_path), sync) ||
                PathsNest(other_sync, config)) {
                why = "The sync folder holds or lies in the folders of session " +
                      std::to_string(other.sess_id) + ".";
            } else if (other.view_id == sess.view_id) {
                why = "View " + std::to_string(sess.view_id) + " is synchronised by session " +
                      std::to_string(other.sess_id) + " already.";
            }
            if (!why.empty()) break;
        }
    }
    if (why.empty()) {
        // A session of another daemon in a folder below: its working folder and state files
        // would be synced here, and its own syncing would race this one's over its files.
        pid_t holder = -1;
        const std::string working = HeldWorkingFolderBelow(sync, holder);
        if (!working.empty()) {
            why = std::string("The sync folder holds the working folder of ") +
                  (holder == getpid() ? "another session" : "a session of another daemon") +
                  " (" + working + ").";
            VLOG(Logger::L_ERR, Comp(),
                 "[ERROR] nerovane(%d): session %llu: '%s' is held by process %d\n", id,
                 working.c_str(), static_cast<int>(holder));
        }
    }
    if (!why.empty()) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): session %llu at '%s' refused: %s\n", id,
             sess.local_path.c_str_utf8(), why.c_str());
    }
    return ustring(why);
}

int Nerovane::load_resume_condition(uint64_t sess_id) {
    ResumeConditionList list;
    if (FilterDB::getInstance()->getResumeConditionsBySession(sess_id, list) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Failed to get resume condition for session '%llu'\n",
             static_cast<unsigned long long>(sess_id));
        return -1;
    }
    for (const auto& [row_id, cond] : list) {
        VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): Add row_id '%llu' to progress_cache.\n",
             static_cast<unsigned long long>(row_id));
        ProgressCache::getInstance()->addProgressEntry(row_id, cond);
    }
    return 0;
}

namespace {

// The session an order that needs it paused works on ("reload", "remove"): true with entry
// filled, else false with the ERROR line and the reply's error text.
bool FindPausedSession(uint64_t sess_id, const char* verb, const char* running_text,
                       Registry::Entry& entry, PObject& reply) {
    const unsigned long long id = static_cast<unsigned long long>(sess_id);
    if (!Registry::getInstance().Find(sess_id, entry)) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): invalid session %llu, stop %s\n", id, verb);
        reply["error"] = "Invalid session.";
        return false;
    }
    if (!entry.pause) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): %s session %llu without pause, stop %s\n",
             verb, id, verb);
        reply["error"] = running_text;
        return false;
    }
    return true;
}

}  // namespace

int Nerovane::reload_session(const PObject& msg, PObject& reply) {
    if (!msg.hasMember("session_id")) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Invalid parameter\n.\n");
        reply["error"] = "Invalid parameter";
        return -1;
    }
    const uint64_t sess_id = msg["session_id"].asUInt64();
    const unsigned long long id = static_cast<unsigned long long>(sess_id);
    Registry::Entry entry;
    if (!FindPausedSession(sess_id, "reload", "Reload session without puase", entry, reply))
        return -1;
    // A failed load keeps the black list's rules in force; a white list that fails refuses
    // every name until the next reload.
    if (entry.black_list->Load(BlackListPath(entry.config_path)) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): failed to reload black list filter for sesion %llu\n", id);
        reply["error"] = "Failed to load black list.";
        return -1;
    }
    if (entry.white_list->Load(WhiteListPath(entry.config_path)) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): failed to reload white klist filter for sesion %llu\n", id);
        reply["error"] = "Failed to load white list.";
        return -1;
    }
    unsigned long long sync_id = 0;
    if (entry.event_db->getSyncId(sync_id) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): Failed to get sync_id for session %llu\n", id);
        reply["error"] = "Failed to get current sync_id.";
        return -1;
    }
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): Reload session (%llu), current sync_id [%llu]\n", id, sync_id);
    if (reload_filter(sess_id, sync_id, BlackListPath(entry.config_path), entry.local_path) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] nerovane(%d): failed to reload_filter for sess (%llu)\n", id);
        reply["error"] = "Failed to reload filter.";
        return -1;
    }
    reload_local_events(entry);
    return 0;
}

void Nerovane::reload_local_events(Registry::Entry& entry) {
    const unsigned long long id = static_cast<unsigned long long>(entry.sess_id);
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): reload local filtered events from database for session '%llu'\n", id);
    std::set<FilterLocalEvent> events;
    if (FilterDB::getInstance()->dumpLocalFilteredEvent(entry.sess_id, events) != 0) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] nerovane(%d): failed to dump resume items for session '%llu'... \n", id);
        return;
    }
    for (const FilterLocalEvent& ev : events) PushEvent(entry, ev);
}

// ---- pause, removal and status ----

namespace {

uint64_t SessionOf(const PObject& msg) {
    return msg.hasMember("session_id") ? msg["session_id"].asUInt64() : 0;
}

// Every registered session id, ascending, taken once.
std::vector<uint64_t> SessionIds() {
    std::vector<uint64_t> ids;
    Registry& registry = Registry::getInstance();
    Registry::Entry first;
    if (!registry.FindNext(0, first)) return ids;
    Registry::Entry cur = first;
    do {
        ids.push_back(cur.sess_id);
    } while (registry.FindNext(cur.sess_id, cur) && cur.sess_id != first.sess_id);
    return ids;
}

void SetPauseFlag(uint64_t sess_id, bool pause) {
    Registry& registry = Registry::getInstance();
    std::vector<uint64_t> ids;
    if (sess_id == 0) {
        ids = SessionIds();
    } else {
        Registry::Entry entry;
        if (registry.Find(sess_id, entry)) ids.push_back(sess_id);
    }
    for (uint64_t id : ids) {
        VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): %s session %llu\n",
             pause ? "pause" : "resume", static_cast<unsigned long long>(id));
        // The flag alone: a recycle time stored meanwhile by the cleaner stays.
        registry.SetPause(id, pause);
    }
}

}  // namespace

void Nerovane::pauseRegistry(uint64_t sess_id) { SetPauseFlag(sess_id, true); }

void Nerovane::resumeRegistry(uint64_t sess_id) { SetPauseFlag(sess_id, false); }

void Nerovane::pause(const PObject& msg) {
    const uint64_t sess_id = SessionOf(msg);
    pauseRegistry(sess_id);
    drop_session(sess_id);
}

void Nerovane::resume(const PObject& msg) {
    resumeRegistry(SessionOf(msg));
    // Idle workers and pullers, and workers that gave an event back, look again now rather
    // than at the end of their wait.
    EventManager::getInstance().Wake();
}

void Nerovane::drop_session(uint64_t sess_id) {
    std::vector<std::pair<size_t, Worker*>> busy;
    for (size_t i = TASK_FIRST_WORKER; task && i < task_count; ++i) {
        if (!task[i]) continue;
        Worker* worker = static_cast<Worker*>(task[i]);
        Worker::ProcessEvent_T current;
        worker->GetCurrentProcessEventInfo(current);
        // A worker with an event of the session waiting for its commit confirms too, once it
        // has committed it.
        if ((current.session_id != 0 && (sess_id == 0 || current.session_id == sess_id)) ||
            worker->HasPendingOf(sess_id)) {
            VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): pause worker %d\n", static_cast<int>(i));
            busy.emplace_back(i, worker);
        }
    }
    if (!busy.empty()) {
        Worker::PauseType_T record;
        std::unique_lock<std::mutex> lock(record.pause_mutex);
        record.count = static_cast<uint32_t>(busy.size());
        for (auto& [number, worker] : busy) {
            worker->setPauseInstance(&record);
            VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): abort worker %d\n", static_cast<int>(number));
            worker->SetAbort(true);
        }
        VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): wait for worker drop ...\n");
        record.pause_cond.wait(lock, [&record] { return record.count == 0; });
        VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): worker drop session done, continue\n");
        lock.unlock();
        for (auto& [number, worker] : busy) worker->SetAbort(false);
    }
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): drop session %llu done\n",
         static_cast<unsigned long long>(sess_id));
}

int Nerovane::remove_one_session(uint64_t sess_id, PObject& reply) {
    const unsigned long long id = static_cast<unsigned long long>(sess_id);
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): remove_one_session '%llu'.\n", id);
    Registry::Entry entry;
    if (!FindPausedSession(sess_id, "remove", "Remove session without puase", entry, reply))
        return -1;
    // The watcher lets go of the session's database before the registry closes it. Its
    // waiting events stay: a worker drops each once it finds the session gone, and a session
    // added again under this id starts without them.
    if (Detector* watcher = detector()) watcher->RemoveWatch(sess_id);
    Registry::getInstance().Clear(id);
    session_locks.erase(sess_id);
    VLOG(Logger::L_INFO, Comp(), "[INFO] nerovane(%d): session '%llu' is removed.\n", id);
    return 0;
}

void Nerovane::remove_all_sessions(PObject& reply) {
    for (uint64_t id : SessionIds()) remove_one_session(id, reply);
}

int Nerovane::remove_session(const PObject& msg, PObject& reply) {
    if (msg.hasMember("session_id")) return remove_one_session(msg["session_id"].asUInt64(), reply);
    remove_all_sessions(reply);
    return 0;
}

int Nerovane::unlink_connection(const PObject&, PObject& reply) {
    remove_all_sessions(reply);
    return 0;
}

int Nerovane::get_status(const PObject&, PObject& reply) {
    EventManager& events = EventManager::getInstance();
    Registry& registry = Registry::getInstance();
    for (uint64_t id : SessionIds()) {
        const int n = events.GetAllPendingEventCount(id);
        // A paused session, or one stopped for good because its folder went away (looked at
        // here too, so that no answer calls it up to date before a task has noticed), is
        // neither syncing nor up to date: nothing moves for it.
        Registry::Entry entry;
        const bool found = registry.Find(id, entry) == 1;
        const bool paused = found && (!registry.FolderIntact(entry) || Registry::Stopped(entry) ||
                                      registry.IsPaused(id));
        PObject item;
        item["session_id"] = id;
        item["status"] = paused ? "paused" : n == 0 ? "uptodate" : "syncing";
        item["unfinished_files"] = static_cast<uint32_t>(n);
        reply["session_list"].asArray().push_back(item);
    }
    if (ConnectionPool* pool = g_pool.load()) {
        PObject item;
        item["connection_id"] = pool->getConnectionId();
        item["status"] = pool->isConnected() ? "connected" : "disconnected";
        reply["connection_list"].asArray().push_back(item);
    }
    for (size_t i = TASK_FIRST_WORKER; task && i < task_count; ++i) {
        if (!task[i]) continue;
        uint64_t sess_id = 0, progress = 0, total = 0;
        ustring path;
        Worker::WorkingType type = Worker::W_TYPE_NONE;
        static_cast<Worker*>(task[i])->GetWorkingStatus(sess_id, path, type, progress, total);
        if (type == Worker::W_TYPE_NONE) continue;
        PObject item;
        item["session_id"] = sess_id;
        item["path"] = path;
        item["status"] = type == Worker::W_TYPE_UPLOAD ? "uploading" : "downloading";
        item["progress"] = progress;
        item["total_size"] = total;
        reply["worker_list"].asArray().push_back(item);
    }
    return 0;
}
