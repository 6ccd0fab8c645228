// Nerovane: the daemon's application object. One instance, built by the process entry and
// alive until the process ends. It owns the control thread, the queue through which the entry
// hands it one order at a time, the task table (folder watcher, recycle-folder cleaner,
// server-event puller, resume puller, then the workers) and the link and unlink of the daemon:
// the shared databases, the system filter and the tasks.
//
// Orders run one at a time on the control thread (do_main_loop): handle_control dispatches by
// "action"; a handler writes its results, and "error" with a fixed text when it refuses, into
// the reply; the control thread then adds "ack": "ok" to every reply it answers.
//
// Threads: send_message and kill are called by the entry's main thread only; everything else
// runs on the control thread. msg_lock guards msg_queue alone and is never held while an order
// runs; a sender's private mutex is taken only after msg_lock was released. app_running and the
// task table are the control thread's alone.
// Log component "client_debug".
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "client/core/session/registry.h"
#include "client/core/session/state-lock.h"
#include "protocol/object.h"
#include "ustring/ustring.h"

class Detector;
class Task;

class Nerovane {
public:
    // One queued order. msg and result belong to the sender and live until it was woken;
    // result, mutex, cond and done are null for the stop queued by kill, which is not answered.
    struct msg_t {
        const PObject* msg;
        PObject* result;
        pthread_mutex_t* mutex;
        pthread_cond_t* cond;
        bool* done;  // set under *mutex once the order was carried out
    };

    // The parameters of a session being added (filled by the session set-up).
    struct Session {
        uint64_t sess_id = 0;
        uint64_t view_id = 0;
        uint64_t node_id = 0;
        bool recursive = false;
        ustring config_path;
        ustring local_path;
        ustring remote_path;
        uint32_t create_time = 0;
    };

    // Fixed places of the task table that other orders rely on; workers follow.
    enum TaskIndex : size_t {
        TASK_DETECTOR = 0,
        TASK_RECYCLE_CLEANER = 1,
        TASK_SYNCER = 2,
        TASK_PROGRESS_SYNCER = 3,
        TASK_FIRST_WORKER = 4,
    };

    Nerovane();
    // Destroys the queue and the locks; stops nothing (the entry calls kill first).
    ~Nerovane();
    Nerovane(const Nerovane&) = delete;
    Nerovane& operator=(const Nerovane&) = delete;

    // Starts the control thread: 0, or -1 after an ERROR line.
    int run();
    // Queues the order and blocks until the control thread has carried it out and filled
    // reply; 0. Must not be called once the control thread took a stop.
    int send_message(const PObject& msg, PObject& reply);
    // Queues a stop (which unlinks a linked daemon) and joins the control thread; at once when
    // the thread already ended on a "stop" order, or never started.
    void kill();

    // The task table's length while linked, 0 otherwise (tests).
    size_t TaskCount() const { return task_count; }

private:
    static void* run_thread(void* self);
    int do_main_loop();
    void handle_control(const PObject& msg, PObject& reply);
    void HandleOrder(const PObject& msg, PObject& reply);  // handle_control's dispatch
    int do_link(const PObject& msg, PObject& reply);
    int do_unlink();
    int init_env();
    void destroy_env();
    int init_members();
    int init_tasks();
    int start_all();
    void stop_all();
    void destroy_members();
    void destroy_tasks();
    void destroy_connections();
    void print_settings();

    // Connection orders. The pool lives from "link_connection" to
    // "unlink" or "stop"; destroy_connections runs only after every task was joined.
    int create_connections(const PObject& msg, PObject& reply);
    int reload_connection(const PObject& msg, PObject& reply);

    // Session set-up and reload.
    int add_session(const PObject& msg, PObject& reply);
    int reload_session(const PObject& msg, PObject& reply);
    // 0 when the session was registered (also when a later step failed), -1 when not.
    int create_registry_entry(const Session& sess, bool do_merge);
    int create_session_environment(const ustring& local_path, const ustring& config_path);
    // Why the session's folders may not be set up, as the reply's "error" text: the root
    // folder, a pseudo file system, a folder that holds or lies in the daemon's own files or
    // another session's folders, a view another session syncs. Empty when none of these holds
    // (the set-up's own checks then follow). Logs the refusal as an ERROR.
    ustring session_refusal(const Session& sess);
    static bool is_dir(const ustring& path);
    int load_resume_condition(uint64_t sess_id);
    void reload_local_events(Registry::Entry& entry);

    // Pause, removal and status.
    void pause(const PObject& msg);
    void resume(const PObject& msg);
    void pauseRegistry(uint64_t sess_id);
    void resumeRegistry(uint64_t sess_id);
    void drop_session(uint64_t sess_id);
    int remove_session(const PObject& msg, PObject& reply);
    int unlink_connection(const PObject& msg, PObject& reply);
    int remove_one_session(uint64_t sess_id, PObject& reply);
    void remove_all_sessions(PObject& reply);
    int get_status(const PObject& msg, PObject& reply);

    // The folder watcher of the task table; null while unlinked.
    Detector* detector() const;

    int app_running;      // control thread only
    Task** task;          // control thread only; null while unlinked
    size_t task_count;    // control thread only
    std::deque<msg_t> msg_queue;  // guarded by msg_lock
    pthread_mutex_t msg_lock;
    pthread_cond_t msg_cond;
    pthread_t msg_thread;
    bool thread_started;  // main thread only
    // The reply text of a set-up step that failed after the session was registered, or of a
    // refusal that has a text of its own.
    const char* setup_error = nullptr;  // control thread only
    // Why the set-up ended before the session was registered, for the ERROR line that goes
    // with the reply "Failed to create registry entry.".
    std::string setup_reason;  // control thread only
    // Sets setup_reason; -1.
    int SetupFailed(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Each registered session's hold on its sync and configuration folders, so that no other
    // daemon (and no other session) sets up a session on them.
    std::map<uint64_t, std::vector<StateLock>> session_locks;  // control thread only
};
