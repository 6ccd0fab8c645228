/* A preloaded probe for the durability test (test_durability.py): it records, in the order the
 * daemon's threads did them, every write to a regular file, every open of one for reading,
 * every fsync and fdatasync, every rename (the inode moved, its new path and that path's folder)
 * and every commit of a session's event database with the rows it changed. The test reads the
 * record afterwards and checks that no record was committed before what it claims was flushed.
 *
 *   W dev:ino                 a write to a regular file
 *   O dev:ino                 an open of a regular file for reading
 *   F dev:ino begun           a flush of a file or folder (fsync, fdatasync)
 *   R dev:ino dir-dev:dir-ino path     a rename: the item moved, the target's folder and path
 *   C id id ...               a commit of "event-db.sqlite": the eventinfo rows it changed
 *
 * A flush's line is written once it has returned; `begun` is the number of lines written before
 * it was called, so that it covers the writes among them only.
 *
 * The record goes to the file named by VELM_PROBE_LOG, one line per event. With
 * VELM_PROBE_FSYNC_DELAY_MS, every fsync first sleeps that long: flushes asked for meanwhile
 * pile up, as on a slow disk. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_log = -2; /* -2: not opened yet, -1: no log */
static unsigned long g_lines = 0; /* lines written, under g_lock */


static void note(const char* fmt, ...) {
    char line[PATH_MAX + 128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
    line[n++] = '\n';
    pthread_mutex_lock(&g_lock);
    if (g_log == -2) {
        const char* path = getenv("VELM_PROBE_LOG");
        static int (*real_open)(const char*, int, ...) = NULL;
        if (!real_open) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
        g_log = path ? real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }
    if (g_log >= 0) {
        static ssize_t (*real_write)(int, const void*, size_t) = NULL;
        if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
        real_write(g_log, line, (size_t)n);
        ++g_lines;
    }
    pthread_mutex_unlock(&g_lock);
}

static unsigned long lines_now(void) {
    pthread_mutex_lock(&g_lock);
    unsigned long n = g_lines;
    pthread_mutex_unlock(&g_lock);
    return n;
}

static int is_log(int fd) { return g_log >= 0 && fd == g_log; }

static void note_fd(char kind, int fd, int regular_only) {
    struct stat st;
    if (fd < 0 || is_log(fd) || fstat(fd, &st) != 0) return;
    if (regular_only && !S_ISREG(st.st_mode)) return;
    note("%c %llu:%llu", kind, (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
}

static void note_flush(int fd, unsigned long begun) {
    struct stat st;
    if (fd < 0 || is_log(fd) || fstat(fd, &st) != 0) return;
    note("F %llu:%llu %lu", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino, begun);
}

static void note_open(int fd, int flags) {
    if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY && !(flags & O_PATH)) note_fd('O', fd, 1);
}

/* ---- writes ---- */

ssize_t write(int fd, const void* buf, size_t n) {
    static ssize_t (*real)(int, const void*, size_t) = NULL;
    if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    ssize_t r = real(fd, buf, n);
    if (r > 0) note_fd('W', fd, 1);
    return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    static ssize_t (*real)(int, const void*, size_t, off_t) = NULL;
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    ssize_t r = real(fd, buf, n, off);
    if (r > 0) note_fd('W', fd, 1);
    return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
    static ssize_t (*real)(int, const void*, size_t, off_t) = NULL;
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    ssize_t r = real(fd, buf, n, off);
    if (r > 0) note_fd('W', fd, 1);
    return r;
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
    static ssize_t (*real)(int, const struct iovec*, int) = NULL;
    if (!real) real = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
    ssize_t r = real(fd, iov, cnt);
    if (r > 0) note_fd('W', fd, 1);
    return r;
}

/* ---- opens for reading ---- */

#define OPEN_WRAPPER(name)                                                          \
    int name(const char* path, int flags, ...) {                                    \
        static int (*real)(const char*, int, ...) = NULL;                           \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);  \
        va_list ap;                                                                 \
        va_start(ap, flags);                                                        \
        mode_t mode = (mode_t)va_arg(ap, int);                                      \
        va_end(ap);                                                                 \
        int fd = real(path, flags, mode);                                           \
        note_open(fd, flags);                                                       \
        return fd;                                                                  \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                                             \
    int name(int dir, const char* path, int flags, ...) {                                \
        static int (*real)(int, const char*, int, ...) = NULL;                           \
        if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name);  \
        va_list ap;                                                                      \
        va_start(ap, flags);                                                             \
        mode_t mode = (mode_t)va_arg(ap, int);                                           \
        va_end(ap);                                                                      \
        int fd = real(dir, path, flags, mode);                                           \
        note_open(fd, flags);                                                            \
        return fd;                                                                       \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

/* ---- flushes ---- */

int fsync(int fd) {
    static int (*real)(int) = NULL;
    static long delay_ms = -1;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (delay_ms < 0) {
        const char* d = getenv("VELM_PROBE_FSYNC_DELAY_MS");
        delay_ms = d ? atol(d) : 0;
    }
    unsigned long begun = lines_now();
    if (delay_ms > 0) usleep((useconds_t)(delay_ms * 1000));
    int r = real(fd);
    if (r == 0) note_flush(fd, begun);
    return r;
}

int fdatasync(int fd) {
    static int (*real)(int) = NULL;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    unsigned long begun = lines_now();
    int r = real(fd);
    if (r == 0) note_flush(fd, begun);
    return r;
}

/* ---- renames ---- */

/* The full path of `name` relative to the folder `dir` (AT_FDCWD: the working folder). */
static void resolve(int dir, const char* name, char* out, size_t size) {
    if (name[0] == '/') {
        snprintf(out, size, "%s", name);
        return;
    }
    char base[PATH_MAX] = ".";
    if (dir == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) strcpy(base, ".");
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        ssize_t n = readlink(link, base, sizeof base - 1);
        base[n > 0 ? n : 0] = '\0';
    }
    snprintf(out, size, "%s/%s", base, name);
}

static void note_rename(int from_dir, const char* from, int to_dir, const char* to,
                        int (*do_rename)(void*), void* arg, int* result) {
    struct stat moved, folder;
    char source[PATH_MAX], target[PATH_MAX], parent[PATH_MAX];
    resolve(from_dir, from, source, sizeof source);
    resolve(to_dir, to, target, sizeof target);
    int known = lstat(source, &moved) == 0;
    *result = do_rename(arg);
    if (*result != 0 || !known) return;
    snprintf(parent, sizeof parent, "%s", target);
    char* slash = strrchr(parent, '/');
    if (slash && slash != parent) *slash = '\0';
    if (stat(parent, &folder) != 0) return;
    note("R %llu:%llu %llu:%llu %s", (unsigned long long)moved.st_dev,
         (unsigned long long)moved.st_ino, (unsigned long long)folder.st_dev,
         (unsigned long long)folder.st_ino, target);
}

struct rename_args {
    int from_dir, to_dir;
    const char *from, *to;
    unsigned flags;
    int kind; /* 0 rename, 1 renameat, 2 renameat2 */
};

static int run_rename(void* p) {
    struct rename_args* a = (struct rename_args*)p;
    if (a->kind == 0) {
        static int (*real)(const char*, const char*) = NULL;
        if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
        return real(a->from, a->to);
    }
    if (a->kind == 1) {
        static int (*real)(int, const char*, int, const char*) = NULL;
        if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
        return real(a->from_dir, a->from, a->to_dir, a->to);
    }
    static int (*real)(int, const char*, int, const char*, unsigned) = NULL;
    if (!real)
        real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    return real(a->from_dir, a->from, a->to_dir, a->to, a->flags);
}

int rename(const char* from, const char* to) {
    struct rename_args a = {AT_FDCWD, AT_FDCWD, from, to, 0, 0};
    int r;
    note_rename(AT_FDCWD, from, AT_FDCWD, to, run_rename, &a, &r);
    return r;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    struct rename_args a = {from_dir, to_dir, from, to, 0, 1};
    int r;
    note_rename(from_dir, from, to_dir, to, run_rename, &a, &r);
    return r;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    struct rename_args a = {from_dir, to_dir, from, to, flags, 2};
    int r;
    note_rename(from_dir, from, to_dir, to, run_rename, &a, &r);
    return r;
}

/* ---- commits of the event database ---- */

struct changes {
    long long ids[4096];
    int n;
};

static void on_update(void* arg, int op, const char* db, const char* table, sqlite3_int64 id) {
    (void)op;
    (void)db;
    struct changes* c = (struct changes*)arg;
    if (strcmp(table, "eventinfo") == 0 && c->n < 4096) c->ids[c->n++] = id;
}

static int on_commit(void* arg) {
    struct changes* c = (struct changes*)arg;
    char line[PATH_MAX];
    int len = snprintf(line, sizeof line, "C");
    for (int i = 0; i < c->n && len < (int)sizeof line - 24; ++i)
        len += snprintf(line + len, sizeof line - (size_t)len, " %lld", c->ids[i]);
    note("%s", line);
    c->n = 0;
    return 0;
}

static void on_rollback(void* arg) { ((struct changes*)arg)->n = 0; }

int sqlite3_open_v2(const char* name, sqlite3** db, int flags, const char* vfs) {
    static int (*real)(const char*, sqlite3**, int, const char*) = NULL;
    if (!real) real = (int (*)(const char*, sqlite3**, int, const char*))dlsym(RTLD_NEXT, "sqlite3_open_v2");
    int r = real(name, db, flags, vfs);
    size_t len = strlen(name), tail = strlen("event-db.sqlite");
    if (r == SQLITE_OK && len >= tail && strcmp(name + len - tail, "event-db.sqlite") == 0) {
        struct changes* c = (struct changes*)calloc(1, sizeof *c);  /* freed with the connection */
        if (c) {
            sqlite3_update_hook(*db, on_update, c);
            sqlite3_commit_hook(*db, on_commit, c);
            sqlite3_rollback_hook(*db, on_rollback, c);
        }
    }
    return r;
}

/* The hooks' record goes with its connection (the daemon sets no hooks of its own). */
static void drop_hooks(sqlite3* db) {
    if (!db) return;
    void* c = sqlite3_commit_hook(db, NULL, NULL);
    sqlite3_update_hook(db, NULL, NULL);
    sqlite3_rollback_hook(db, NULL, NULL);
    free(c);
}

int sqlite3_close(sqlite3* db) {
    static int (*real)(sqlite3*) = NULL;
    if (!real) real = (int (*)(sqlite3*))dlsym(RTLD_NEXT, "sqlite3_close");
    drop_hooks(db);
    return real(db);
}

int sqlite3_close_v2(sqlite3* db) {
    static int (*real)(sqlite3*) = NULL;
    if (!real) real = (int (*)(sqlite3*))dlsym(RTLD_NEXT, "sqlite3_close_v2");
    drop_hooks(db);
    return real(db);
}
