// Task: the base of every long-running object that owns a thread (the folder watcher, the
// workers, the server-event puller, the resume puller, the recycle-folder cleaner).
//
// A task owns one thread at a time and a run state (RUN, PAUSE, STOP) that other threads
// change through Pause, Resume and Stop while the task's own loop tests it. Run starts the
// thread, whose body is the derived class's DoTask; when DoTask returns (or throws: the
// exception is logged at CRIT and stops the task) the state becomes STOP. Join waits for the
// thread; after it the task may be run again. Wait is the interruptible sleep of the task
// loops: it ends as soon as the state is no longer RUN, and WaitWhilePaused as soon as it is
// no longer PAUSE. Both block on a condition variable that every state change signals, so a
// waiting task costs no wake-ups.
//
// Ownership: the owner stops and joins a task before destroying it. Destroying a task whose
// thread has not been joined would free members that DoTask still uses, so the destructor
// checks it and aborts the process with a CRIT line.
//
// Locking: m_state_mutex guards m_state and the start and join of the thread, and
// m_state_changed is waited on under it; it is a leaf lock (nothing is called under it).
// m_task_id is atomic and may be read without the lock. One thread at a time calls Run and
// Join for a given task.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TaskManager;
class TaskContext;

class Task {
public:
    enum State { RUN = 0, PAUSE = 1, STOP = 2 };

    // Starts no thread: state STOP, id -1. Both pointers are kept and never read.
    Task(TaskManager* owner, TaskContext* ctx);
    virtual ~Task();

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    virtual int Init();    // 0
    virtual int Pause();   // state PAUSE; 0
    virtual int Resume();  // state RUN; 0
    virtual int Stop();    // state STOP; 0
    virtual int SetAbort(bool abort);  // the base keeps no abort flag; 0
    virtual void DoTask();             // the thread's body; the base does nothing

    // Starts the thread: 0, or -1 when a thread was started and not yet joined, or when it
    // cannot be created (state STOP then).
    int Run();
    // Waits for the thread to end: 0, or -1 when no thread was started or the join fails.
    int Join();
    State GetState();
    // The task's number while its thread exists (set before the thread starts), else -1.
    int GetId() const { return m_task_id.load(); }

protected:
    static void* Exec(void* task);
    // Sleeps sec seconds while the state is RUN: 0 after the whole time (at once for 0), -1
    // as soon as the state is not RUN (at once when it is not RUN on entry).
    int Wait(unsigned int sec);
    // The same in milliseconds.
    int WaitMs(uint64_t ms);
    // Sleeps up to ms while the state is PAUSE: over at once when it is not PAUSE on entry,
    // and as soon as a resume or stop changes it.
    void WaitWhilePaused(uint64_t ms);
    // Derived tasks set the state directly when their own Stop does more than the base's.
    void SetState(State state);

    TaskManager* m_owner;
    TaskContext* m_ctx;
    State m_state;
    std::mutex m_state_mutex;
    std::condition_variable m_state_changed;  // signalled by SetState
    pthread_t m_tid;
    std::atomic<int> m_task_id;

private:
    void LockState() { m_state_mutex.lock(); }
    void UnlockState() { m_state_mutex.unlock(); }
    static int CreateTaskId();

    static int task_count;  // the next task number, under CreateTaskId's mutex
};
