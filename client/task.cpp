#include "client/task.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "lib/log.h"

int Task::task_count = 0;

Task::Task(TaskManager* owner, TaskContext* ctx)
    : m_owner(owner), m_ctx(ctx), m_state(STOP), m_tid(), m_task_id(-1) {}

Task::~Task() {
    Task::Stop();
    // The thread would go on running DoTask on a destroyed object: stop here, loudly.
    if (m_task_id.load() >= 0) {
        VLOG(Logger::L_CRIT, "client_debug",
             "[CRIT] task(%d): task %d destroyed before its thread was joined\n",
             m_task_id.load());
        std::abort();
    }
}

int Task::Init() { return 0; }

int Task::Pause() {
    SetState(PAUSE);
    return 0;
}

int Task::Resume() {
    SetState(RUN);
    return 0;
}

int Task::Stop() {
    SetState(STOP);
    return 0;
}

int Task::SetAbort(bool) { return 0; }

void Task::DoTask() {}

int Task::Run() {
    std::lock_guard<std::mutex> guard(m_state_mutex);
    if (m_task_id.load() >= 0) return -1;
    m_state = RUN;
    // The number is set before the thread exists, so its first log lines carry it. A failed
    // start leaves a gap in the numbering, which only log lines show.
    m_task_id.store(CreateTaskId());
    if (pthread_create(&m_tid, nullptr, &Task::Exec, this) != 0) {
        m_task_id.store(-1);
        m_state = STOP;
        return -1;
    }
    return 0;
}

int Task::Join() {
    pthread_t tid;
    {
        std::lock_guard<std::mutex> guard(m_state_mutex);
        if (m_task_id.load() < 0) return -1;
        tid = m_tid;
    }
    // Not under the mutex: the thread takes it to set STOP on its way out.
    if (pthread_join(tid, nullptr) != 0) return -1;
    std::lock_guard<std::mutex> guard(m_state_mutex);
    m_task_id.store(-1);
    return 0;
}

Task::State Task::GetState() {
    std::lock_guard<std::mutex> guard(m_state_mutex);
    return m_state;
}

void Task::SetState(State state) {
    {
        std::lock_guard<std::mutex> guard(m_state_mutex);
        m_state = state;
    }
    m_state_changed.notify_all();
}

void* Task::Exec(void* arg) {
    Task* task = static_cast<Task*>(arg);
    try {
        task->DoTask();
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds through here; it must go on.
        task->SetState(STOP);
        throw;
    } catch (const std::exception& e) {
        VLOG(Logger::L_CRIT, "client_debug", "[CRIT] task(%d): task %d stopped: %s\n",
             task->GetId(), e.what());
    } catch (...) {
        VLOG(Logger::L_CRIT, "client_debug",
             "[CRIT] task(%d): task %d stopped: unknown exception\n", task->GetId());
    }
    task->SetState(STOP);
    // Return rather than pthread_exit, which unwinds the stack by force.
    return nullptr;
}

int Task::Wait(unsigned int sec) { return WaitMs(static_cast<uint64_t>(sec) * 1000); }

int Task::WaitMs(uint64_t ms) {
    if (ms == 0) return 0;
    std::unique_lock<std::mutex> lock(m_state_mutex);
    const bool changed = m_state_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                                  [this] { return m_state != RUN; });
    return changed ? -1 : 0;
}

void Task::WaitWhilePaused(uint64_t ms) {
    std::unique_lock<std::mutex> lock(m_state_mutex);
    m_state_changed.wait_for(lock, std::chrono::milliseconds(ms),
                             [this] { return m_state != PAUSE; });
}

int Task::CreateTaskId() {
    static std::mutex id_mutex;
    std::lock_guard<std::mutex> guard(id_mutex);
    return task_count++;
}
