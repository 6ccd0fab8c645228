/*
 * Moves bytes between files and memory through retrying reads and appends, ring buffers, and two
 * kinds of helper thread: one for large appends, one for arbitrary jobs. Both helpers hold one
 * task at a time: the submitter sets queued under the mutex, the worker does the task unlocked,
 * stores the result and clears queued, and one condition variable announces both changes. The
 * buffered layer puts one ring per direction over a descriptor. Its write ring reaches the file
 * only when a write does not fit or on a flush, so fd_bio_flush has to come before unloading.
 */
#include "rsapi-cpp/xio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

// Prints the failure line and leaves errno as the failing call set it, for the caller's own line.
#define XIO_FAIL(call, err)                                                              \
    do {                                                                                 \
        int xio_err_ = (err);                                                            \
        std::fprintf(stderr, "xio (%d): " call ": Error Code %d\n", __LINE__, xio_err_); \
        errno = xio_err_;                                                                \
    } while (0)

namespace {

// Null selects the system's own open.
std::atomic<xio_open_fn> g_open{nullptr};

int OpenPath(const char* path, int flags, mode_t mode) {
    // Loaded once, so the test and the call use the same pointer even if another thread replaces
    // it in between.
    xio_open_fn fn = g_open.load();
    return fn ? fn(path, flags, mode) : ::open(path, flags, mode);
}

constexpr size_t kDefaultRing = 8192;
// Writes up to this size are cheaper done at once than handed to the helper thread.
constexpr size_t kInlineWrite = 64 * 1024;
// Files up to this size are read whole by the first read (the readers' smallest chunk): a
// larger read-ahead gains them nothing, so they are not advised of it.
constexpr off_t kAdviseAbove = 64 * 1024;

// Writes all n bytes at the end of the file (the handle is opened for appending), retrying
// interrupted and partial writes. Returns n, or -1 with *err set.
int64_t WriteAll(int handle, const void* buffer, size_t n, int* err) {
    // For n = 0 the loop is skipped and the result is 0, with *err left alone.
    const char* p = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(handle, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return -1;
        }
        if (w == 0) {  // no progress and no error: would loop for ever
            *err = EIO;
            return -1;
        }
        done += size_t(w);
    }
    return int64_t(n);
}

// Body of the append thread, which stays alive between appends until the destructor sets stopping.
void HelperLoop(fd_aio_t* aio) {
    std::unique_lock<std::mutex> lock(aio->mutex);
    for (;;) {
        aio->cond.wait(lock, [aio] { return aio->queued || aio->stopping; });
        if (aio->queued) {
            // The job is copied under the lock and written without it, so fd_aio_busy can answer
            // while the write is in progress.
            int handle = aio->file;
            const void* buffer = aio->job_buffer;
            size_t n = aio->job_size;
            lock.unlock();
            int err = 0;
            int64_t r = WriteAll(handle, buffer, n, &err);
            lock.lock();
            aio->result = r;
            aio->error = err;
            // Cleared after result and error are stored and under the same lock, because this is
            // the flag fd_aio_wait tests.
            aio->queued = false;
            aio->cond.notify_all();
            continue;
        }
        // queued is tested before stopping, so an append handed over before destruction is still
        // written.
        return;  // stopping, nothing queued
    }
}

}  // namespace

// ---- rings

buffer_t::buffer_t(size_t cap) {
    // A capacity of 0 is replaced, so the modulo operations on the ring never divide by zero.
    capacity = cap == 0 ? kDefaultRing : cap;
    data = std::malloc(capacity);
    if (data == nullptr) {
        XIO_FAIL("malloc", errno);
        throw std::bad_alloc();
    }
}

buffer_t::~buffer_t() { std::free(data); }

bool buffer_is_full(const buffer_t* b) { return b->size == b->capacity; }
size_t buffer_left(const buffer_t* b) { return b->capacity - b->size; }
size_t buffer_size(const buffer_t* b) { return b->size; }

void buffer_clear(buffer_t* b) {
    b->size = 0;
    b->head = 0;
}

// Only grows, and only an empty ring, since held bytes are not carried over. The new block is
// obtained before the old one is freed, so a failed allocation leaves the ring usable.
int buffer_resize(buffer_t* b, size_t cap) {
    if (b->capacity >= cap) return 0;
    if (b->size != 0) return -1;
    void* d = std::malloc(cap);
    if (d == nullptr) return -1;
    std::free(b->data);
    b->data = d;
    b->capacity = cap;
    b->head = 0;
    return 0;
}

// Stores as much as fits and returns that count, which may be less than n.
size_t buffer_copy_in(buffer_t* b, const void* src, size_t n) {
    size_t count = std::min(n, b->capacity - b->size);
    char* d = static_cast<char*>(b->data);
    const char* s = static_cast<const char*>(src);
    size_t tail = (b->head + b->size) % b->capacity;  // first free index
    // With capacity 8, head 6 and size 1, tail is 7: of 4 new bytes one goes to index 7 and three
    // to indexes 0 to 2.
    size_t first = std::min(count, b->capacity - tail);
    std::memcpy(d + tail, s, first);
    std::memcpy(d, s + first, count - first);
    b->size += count;
    return count;
}

size_t buffer_copy_out(buffer_t* b, void* dst, size_t n) {
    size_t count = std::min(n, b->size);
    const char* d = static_cast<const char*>(b->data);
    char* o = static_cast<char*>(dst);
    size_t first = std::min(count, b->capacity - b->head);
    std::memcpy(o, d + b->head, first);
    std::memcpy(o + first, d, count - first);
    b->head = (b->head + count) % b->capacity;
    b->size -= count;
    // An empty ring starts again at index 0, so the next fill is one unbroken run.
    if (b->size == 0) b->head = 0;
    return count;
}

// Makes at most one read. It returns 0 for new bytes, for end of file and for a full ring alike;
// the caller tells them apart by the ring's size.
int buffer_read_fd(buffer_t* b, fd_t fd) {
    if (buffer_is_full(b)) return 0;
    char* d = static_cast<char*>(b->data);
    size_t start;
    if (b->head + b->size < b->capacity) {
        // Held bytes neither wrap nor reach the end: move them to the front so that the free
        // space is one run behind them.
        if (b->head != 0) {
            std::memmove(d, d + b->head, b->size);
            b->head = 0;
        }
        start = b->size;
    } else {
        // With capacity 8, head 5 and size 5, the held bytes are at 5 to 7 and 0 to 1, so start is
        // 2 and the 3 free bytes end just before head.
        start = b->head + b->size - b->capacity;  // free run lies between their end and head
    }
    int64_t r = fd_read(fd.handle, d + start, b->capacity - b->size);
    if (r < 0) return -1;
    b->size += size_t(r);
    return 0;
}

int buffer_write_fd(buffer_t* b, fd_t fd) {
    if (b->size == 0) return 0;
    const char* d = static_cast<const char*>(b->data);
    // With capacity 8, head 6 and size 5, the first piece is 2 bytes and the second, from index 0,
    // is 3.
    size_t first = std::min(b->size, b->capacity - b->head);
    if (fd_write(fd.handle, d + b->head, first) < 0) return -1;
    if (first < b->size && fd_write(fd.handle, d, b->size - first) < 0) {
        // The first piece is out already; keep only what is still unwritten.
        b->head = 0;
        b->size -= first;
        return -1;
    }
    buffer_clear(b);
    return 0;
}

// ---- handles

void xio_set_open(xio_open_fn fn) { g_open.store(fn); }

bool fd_is_open(fd_t fd) { return fd.handle != INVALID_HANDLE_VALUE; }

namespace {
// Also handed to F_SETFL, which ignores the access mode and creation flags; what matters there is
// that O_NONBLOCK is absent and so gets switched off.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
}

int fd_open_read(const ustring& path, fd_t* fd, uint64_t* size) {
    // Opened without blocking and without following a link, so that a FIFO or a device in the
    // file's place can neither hang the open nor be read as content; only a regular file is
    // kept, and its reads block as usual.
    int h;
    do {
        h = OpenPath(path.c_str_utf8(), kReadFlags | O_NONBLOCK, 0);
    } while (h < 0 && errno == EINTR);
    if (h < 0) {
        XIO_FAIL("CreateFile", errno);
        return -1;
    }
    return fd_adopt_read(h, fd, size);
}

// Accepts an already open descriptor if it is a regular file. A caller that has its stat passes it
// as known and saves the fstat. On failure h is closed only if owned, and *fd and *size are not
// written.
int fd_adopt_read(int h, fd_t* fd, uint64_t* size, bool owned, const struct stat* known) {
    struct stat st;
    int err = 0;
    if (known != nullptr)
        st = *known;
    else if (::fstat(h, &st) != 0)
        err = errno;
    if (err == 0 && !S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (err == 0 && ::fcntl(h, F_SETFL, kReadFlags) != 0)  // blocking from now on
        err = errno;
    if (err != 0) {
        // Closed before the report, because XIO_FAIL sets errno last and close could otherwise
        // overwrite it.
        if (owned) ::close(h);
        XIO_FAIL("CreateFile", err);
        return -1;
    }
    // Length 0 means up to the end of the file. This is only a hint, so its result is ignored.
    if (st.st_size > kAdviseAbove) (void)::posix_fadvise(h, 0, 0, POSIX_FADV_SEQUENTIAL);
    fd->handle = h;
    if (size) *size = uint64_t(st.st_size);
    return 0;
}

int fd_open_write(const ustring& path, fd_t* fd) {
    // Every write of this layer appends, so the handle is opened for appending.
    int h;
    do {
        // An existing file is emptied, so the first append lands at offset 0; 0600 applies only to
        // a file created here.
        h = OpenPath(path.c_str_utf8(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                     0600);
    } while (h < 0 && errno == EINTR);
    if (h < 0) {
        XIO_FAIL("CreateFile", errno);
        return -1;
    }
    fd->handle = h;
    return 0;
}

void fd_close(fd_t* fd) {
    if (!fd_is_open(*fd)) return;
    ::close(fd->handle);
    // Makes a second fd_close on the same fd_t do nothing; other copies of the fd_t keep the old
    // number.
    fd->handle = INVALID_HANDLE_VALUE;
}

// May return fewer bytes than asked; 0 means end of file when n is not 0.
int64_t fd_read(int handle, void* buffer, size_t n) {
    if (n > size_t(std::numeric_limits<ssize_t>::max())) n = size_t(std::numeric_limits<ssize_t>::max());
    for (;;) {
        ssize_t r = ::read(handle, buffer, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        XIO_FAIL("ReadFile", errno);
        return -1;
    }
}

int fd_seek(fd_t fd, uint64_t offset) {
    // off_t is signed, so a larger offset would not survive the cast below.
    if (offset > uint64_t(std::numeric_limits<off_t>::max())) {
        XIO_FAIL("SetFilePointer", EOVERFLOW);
        return -1;
    }
    if (::lseek(fd.handle, off_t(offset), SEEK_SET) < 0) {
        XIO_FAIL("SetFilePointer", errno);
        return -1;
    }
    return 0;
}

int fd_stat(fd_t fd, uint64_t* size) {
    struct stat st;
    if (::fstat(fd.handle, &st) != 0) {
        XIO_FAIL("GetFileInformationByHandle", errno);
        return -1;
    }
    *size = uint64_t(st.st_size);
    return 0;
}

int fd_sync(fd_t fd) {
    if (!fd_is_open(fd)) return -1;
    if (::fsync(fd.handle) != 0) {
        XIO_FAIL("FlushFileBuffers", errno);
        return -1;
    }
    return 0;
}

// Asks the kernel to begin writing out dirty pages and ignores failure. It does not make data
// durable; that takes fd_sync.
void fd_start_writeback(fd_t fd, uint64_t offset, uint64_t n) {
    if (!fd_is_open(fd) || offset > uint64_t(std::numeric_limits<off_t>::max()) ||
        n > uint64_t(std::numeric_limits<off_t>::max()))
        return;
    (void)::sync_file_range(fd.handle, off_t(offset), off_t(n), SYNC_FILE_RANGE_WRITE);
}

// ---- appends

namespace {
// Read by both helper kinds, with different effects: fd_aio_write fails with EAGAIN, while
// fd_job_start runs the job in the caller. A worker already running is not affected.
std::atomic<bool> g_fail_helper_start{false};
}

void fd_aio_fail_helper_start_for_test(bool fail) { g_fail_helper_start = fail; }

fd_aio_t::fd_aio_t() = default;

fd_aio_t::~fd_aio_t() {
    if (worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the mutex, so the helper cannot miss it between testing its condition and
            // going to sleep.
            stopping = true;
        }
        cond.notify_all();
        worker.join();
    }
}

// Does not wait for an earlier append, so fd_aio_wait comes before the next call. The helper reads
// straight from the caller's buffer, which must stay valid and unchanged until then.
int fd_aio_write(fd_aio_t* aio, int handle, const void* buffer, size_t n) {
    std::unique_lock<std::mutex> lock(aio->mutex);
    aio->file = handle;
    // Keeps a failure from being printed twice: failures found here are printed here, the helper's
    // by the first fd_aio_wait.
    aio->reported = false;
    // 65536 bytes are still written in the calling thread; 65537 go to the helper if use_helper is
    // set.
    if (n <= kInlineWrite || !aio->use_helper) {
        aio->result = WriteAll(handle, buffer, n, &aio->error);
        if (aio->result < 0) {
            aio->reported = true;
            XIO_FAIL("WriteFile", aio->error);
            return -1;
        }
        return 0;
    }
    // Started by the first large append and kept for later ones. The new thread first takes the
    // mutex held here, so it cannot see a half-filled job.
    if (!aio->worker.joinable()) {
        int err = 0;
        if (g_fail_helper_start.load())
            err = EAGAIN;
        else
            try {
                aio->worker = std::thread(HelperLoop, aio);
            } catch (const std::system_error& e) {
                err = e.code().value();
            }
        if (err != 0) {
            // Stored as well as returned, so a following fd_aio_wait also gives -1.
            aio->result = -1;
            aio->error = err;
            aio->reported = true;
            XIO_FAIL("WriteFile", err);
            return -1;
        }
    }
    aio->job_buffer = buffer;
    aio->job_size = n;
    aio->result = 0;
    aio->error = 0;
    aio->queued = true;
    lock.unlock();
    aio->cond.notify_all();
    return 0;
}

// Gives the outcome of the latest append, inline or handed over. Calling it again repeats the same
// answer without printing again.
int64_t fd_aio_wait(fd_aio_t* aio) {
    std::unique_lock<std::mutex> lock(aio->mutex);
    aio->cond.wait(lock, [aio] { return !aio->queued; });
    if (aio->result < 0) {
        if (!aio->reported) XIO_FAIL("GetOverlappedResult", aio->error);
        aio->reported = true;
        return -1;
    }
    return aio->result;
}

bool fd_aio_busy(fd_aio_t* aio) {
    std::lock_guard<std::mutex> lock(aio->mutex);
    return aio->queued;
}

// ---- jobs

namespace {

void JobLoop(fd_job_t* j) {
    std::unique_lock<std::mutex> lock(j->mutex);
    for (;;) {
        j->cond.wait(lock, [j] { return j->queued || j->stopping; });
        if (!j->queued) return;  // stopping, nothing queued
        // fn is destroyed at the end of this iteration, with the lock held again, so whatever the
        // job captured is released before a waiter can go on.
        std::function<int()> fn = std::move(j->job);
        lock.unlock();
        // A job must not throw: an exception leaving the thread function ends the process.
        const int r = fn();
        lock.lock();
        j->result = r;
        j->queued = false;
        j->cond.notify_all();
    }
}

}  // namespace

fd_job_t::fd_job_t() = default;

fd_job_t::~fd_job_t() {
    if (!worker.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    cond.notify_all();
    worker.join();
}

// Waits for the job before it, whose result is overwritten if nobody collected it. If no thread
// can be started, fn runs here and the call returns once it is done.
void fd_job_start(fd_job_t* j, std::function<int()> fn) {
    std::unique_lock<std::mutex> lock(j->mutex);
    j->cond.wait(lock, [j] { return !j->queued; });
    // Tried again at each start while there is no worker, so one failure does not rule out a
    // thread for later jobs.
    if (!j->worker.joinable() && !g_fail_helper_start.load()) {
        try {
            j->worker = std::thread(JobLoop, j);
        } catch (const std::system_error&) {
            // No thread left: the job runs here below.
        }
    }
    j->started = true;
    if (!j->worker.joinable()) {
        lock.unlock();
        const int r = fn();
        lock.lock();
        j->result = r;
        return;
    }
    j->job = std::move(fn);
    j->queued = true;
    lock.unlock();
    j->cond.notify_all();
}

int fd_job_wait(fd_job_t* j) {
    std::unique_lock<std::mutex> lock(j->mutex);
    j->cond.wait(lock, [j] { return !j->queued; });
    if (!j->started) return 0;
    // A result is handed out once; a further wait without a new start returns 0.
    j->started = false;
    return j->result;
}

int64_t fd_write(int handle, const void* buffer, size_t n) {
    // A synchronous append needs no helper thread: the write is done at once.
    int err = 0;
    // WriteAll finishes the whole buffer or fails, so a result that is not negative equals n.
    int64_t r = WriteAll(handle, buffer, n, &err);
    if (r < 0) {
        XIO_FAIL("WriteFile", err);
        XIO_FAIL("fd_aio_write", err);
        return -1;
    }
    return r;
}

// ---- buffered reader and writer

fd_bio_t::~fd_bio_t() { fd_bio_unload(this); }

int fd_bio_load(fd_bio_t* bio, fd_t fd, size_t capacity) {
    bio->fd = fd;
    // Both new rings exist before the old ones are deleted, so a failed allocation leaves the old
    // rings in place. Bytes still held in the old rings are dropped on success.
    buffer_t* r = new buffer_t(capacity);
    buffer_t* w;
    try {
        w = new buffer_t(capacity);
    } catch (...) {
        delete r;
        throw;
    }
    delete bio->r_buffer;
    delete bio->w_buffer;
    bio->r_buffer = r;
    bio->w_buffer = w;
    return 0;
}

void fd_bio_unload(fd_bio_t* bio) {
    delete bio->r_buffer;
    delete bio->w_buffer;
    // Nulled so that the destructor can run after an explicit unload. The descriptor is not closed
    // here.
    bio->r_buffer = nullptr;
    bio->w_buffer = nullptr;
}

int fd_bio_read(fd_bio_t* bio, void* dst, size_t n) {
    buffer_t* r = bio->r_buffer;
    // At most one refill, and only if the ring cannot serve the request; what is still missing is
    // then read straight into dst.
    if (n > buffer_size(r) && buffer_read_fd(r, bio->fd) < 0) return -1;
    size_t got = buffer_copy_out(r, dst, n);
    char* o = static_cast<char*>(dst);
    while (got < n) {
        int64_t k = fd_read(bio->fd.handle, o + got, n - got);
        // The call delivers exactly n bytes or fails, so end of file before that is an error too.
        if (k <= 0) return -1;
        got += size_t(k);
    }
    return 0;
}

int fd_bio_write(fd_bio_t* bio, const void* src, size_t n) {
    buffer_t* w = bio->w_buffer;
    if (n <= buffer_left(w)) {
        buffer_copy_in(w, src, n);
        return 0;
    }
    // Held bytes go out first to keep the order, then src bypasses the ring. With 8000 of 8192
    // bytes held, a write of 500 does not fit in the 192 left and takes this path.
    if (buffer_write_fd(w, bio->fd) < 0) return -1;
    return fd_write(bio->fd.handle, src, n) == int64_t(n) ? 0 : -1;
}

// Hands the bytes to the kernel only; fd_sync is what forces them to storage.
int fd_bio_flush(fd_bio_t* bio) { return buffer_write_fd(bio->w_buffer, bio->fd); }
