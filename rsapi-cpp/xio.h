// The delta engine's own small file layer: raw handles, byte rings, a buffered reader and
// writer over a handle, and append writes that complete in the background.
//
// Plain structures and free functions; results are 0 (or a byte count) on success, -1 on
// failure. Every failing system call prints one line "xio (<line>): <call>: Error Code <errno>"
// on standard error; nothing here logs through the logger.
// Ownership: whoever opens an fd_t closes it with fd_close; fd_bio_t and fd_aio_t never close
// the handle they work on. Threads: every object is used by one thread at a time; an fd_aio_t
// runs its writes on a helper thread of its own and hands the result back under its mutex.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/types.h>

#include "ustring/ustring.h"

constexpr int INVALID_HANDLE_VALUE = -1;

// How fd_open_read and fd_open_write open a path: open(2), unless the program installs its own
// (the daemon's resolves paths of a session beneath the session's held folder). Set once,
// before any file is opened; null restores open(2).
using xio_open_fn = int (*)(const char* path, int flags, mode_t mode);
void xio_set_open(xio_open_fn fn);

// One file handle; closed only by fd_close.
struct fd_t {
    int handle = INVALID_HANDLE_VALUE;
};

// One asynchronous append. At most one write is in flight per record; the caller keeps the
// buffer unchanged until fd_aio_wait has returned. Small writes, and every write of a record
// whose owner has nothing to do before it waits (use_helper false), are done at once on the
// calling thread: there a hand-over to another thread only adds its cost. Large ones go to the
// record's helper thread, started on first use and joined by the destructor (which lets a
// write in flight finish first); a helper that cannot start fails the write.
struct fd_aio_t {
    fd_aio_t();
    ~fd_aio_t();
    fd_aio_t(const fd_aio_t&) = delete;
    fd_aio_t& operator=(const fd_aio_t&) = delete;

    int file = INVALID_HANDLE_VALUE;  // handle of the write in flight (not owned)
    bool use_helper = true;           // large writes may overlap the caller's next work

    // Below: the hand-over between the caller and the helper thread, guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable cond;
    std::thread worker;
    const void* job_buffer = nullptr;
    size_t job_size = 0;
    bool queued = false;     // a write waits for or runs on the helper thread
    bool stopping = false;   // the destructor asks the helper to end
    int64_t result = 0;      // bytes written by the last write, or -1
    int error = 0;           // errno of the last failed write
    bool reported = false;   // the failure was already printed when the write started
};

// One job at a time on a helper thread of the record's own: a handler hashes one chunk there
// while the reader fetches the next and the other handlers work on the same chunk. The helper
// starts with the first job and is joined by the destructor (which lets a job in flight finish
// first); when it cannot start, the job runs at once on the caller's thread instead, so a pass
// only loses its overlap, never its result.
struct fd_job_t {
    fd_job_t();
    ~fd_job_t();
    fd_job_t(const fd_job_t&) = delete;
    fd_job_t& operator=(const fd_job_t&) = delete;

    // Below: the hand-over between the caller and the helper thread, guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable cond;
    std::thread worker;
    std::function<int()> job;
    bool queued = false;    // a job waits for or runs on the helper thread
    bool stopping = false;  // the destructor asks the helper to end
    bool started = false;   // a job was started and its result not yet taken by fd_job_wait
    int result = 0;         // the last job's result
};

// A byte ring of `capacity` bytes; the `size` held bytes start at `head` and may wrap.
struct buffer_t {
    explicit buffer_t(size_t capacity = 0);  // 0 means 8,192; throws std::bad_alloc
    ~buffer_t();
    buffer_t(const buffer_t&) = delete;
    buffer_t& operator=(const buffer_t&) = delete;

    void* data = nullptr;
    size_t capacity = 0;
    size_t size = 0;
    size_t head = 0;
};

// A buffered reader and writer over a handle it does not own.
struct fd_bio_t {
    fd_bio_t() = default;
    ~fd_bio_t();
    fd_bio_t(const fd_bio_t&) = delete;
    fd_bio_t& operator=(const fd_bio_t&) = delete;

    fd_t fd;
    buffer_t* w_buffer = nullptr;
    buffer_t* r_buffer = nullptr;
};

// Rings.
bool buffer_is_full(const buffer_t* b);
size_t buffer_left(const buffer_t* b);
size_t buffer_size(const buffer_t* b);
void buffer_clear(buffer_t* b);
int buffer_resize(buffer_t* b, size_t capacity);
size_t buffer_copy_in(buffer_t* b, const void* src, size_t n);
size_t buffer_copy_out(buffer_t* b, void* dst, size_t n);
int buffer_read_fd(buffer_t* b, fd_t fd);
int buffer_write_fd(buffer_t* b, fd_t fd);

// Handles. fd_open_read opens only a regular file, never through a symbolic link: anything
// else in its place (a FIFO, a socket, a device, a folder) fails at once without blocking.
// With size, the file's size at the open is given back too. fd_adopt_read takes over a
// read-only descriptor the caller opened (non-blocking, say): the same checks, and the handle
// is closed when they fail, unless `owned` is false (the caller keeps it either way). With
// `known`, the descriptor's stat the caller took just now stands for the one the checks take.
bool fd_is_open(fd_t fd);
int fd_open_read(const ustring& path, fd_t* fd, uint64_t* size = nullptr);
int fd_adopt_read(int handle, fd_t* fd, uint64_t* size = nullptr, bool owned = true,
                  const struct stat* known = nullptr);
int fd_open_write(const ustring& path, fd_t* fd);
void fd_close(fd_t* fd);
int64_t fd_read(int handle, void* buffer, size_t n);
int fd_seek(fd_t fd, uint64_t offset);
int fd_stat(fd_t fd, uint64_t* size);
int fd_sync(fd_t fd);
// Starts writing n bytes of the file from offset to the disk without waiting for them (advice
// for a file that is flushed later; nothing is printed, a failure changes nothing).
void fd_start_writeback(fd_t fd, uint64_t offset, uint64_t n);

// Appends. Every write stores all n bytes or fails: a short write is a failure.
int fd_aio_write(fd_aio_t* aio, int handle, const void* buffer, size_t n);
int64_t fd_aio_wait(fd_aio_t* aio);
bool fd_aio_busy(fd_aio_t* aio);  // whether a write started on the record is still unfinished
int64_t fd_write(int handle, const void* buffer, size_t n);
// Test seam: while set, a helper thread fails to start as if the system had no thread left.
void fd_aio_fail_helper_start_for_test(bool fail);

// Jobs. fd_job_start hands `fn` to the record's helper (waiting first for a job still in
// flight); fd_job_wait waits for the job and returns its result, 0 when none was started.
void fd_job_start(fd_job_t* job, std::function<int()> fn);
int fd_job_wait(fd_job_t* job);

// Buffered reader and writer.
int fd_bio_load(fd_bio_t* bio, fd_t fd, size_t capacity);
void fd_bio_unload(fd_bio_t* bio);
int fd_bio_read(fd_bio_t* bio, void* dst, size_t n);
int fd_bio_write(fd_bio_t* bio, const void* src, size_t n);
int fd_bio_flush(fd_bio_t* bio);
