// PStream: see stream.h.
#include "protocol/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "include/error-code.h"
#include "lib/channel.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "lib/tmp_name_gen.h"

namespace {

// One component for every log call, its threshold remembered (never destroyed: static objects
// of other units may send at exit).
const LogComponent& Comp() {
    static const LogComponent* comp = new LogComponent("stream");
    return *comp;
}

constexpr uint8_t TAG_NULL = 0x00;
constexpr uint8_t TAG_INTEGER = 0x01;
constexpr uint8_t TAG_STRING = 0x10;
constexpr uint8_t TAG_BINARY = 0x30;
constexpr uint8_t TAG_END = 0x40;
constexpr uint8_t TAG_ARRAY = 0x41;
constexpr uint8_t TAG_MAP = 0x42;

constexpr uint64_t kProgressStep = 104857600;  // one INFO line per 100 MiB of a binary value
// A plain connection sends file content of at least kSendFileFrom bytes straight from the file,
// in steps of kSendStep bytes (each a progress figure and a look at the abort flag).
constexpr uint64_t kSendFileFrom = 1048576;
constexpr size_t kSendStep = 262144;
// A file up to this size is read by one read of a chunk.
constexpr off_t kAdviseAbove = static_cast<off_t>(PStream::kChunkSize);
// The write-back of a received file that is flushed afterwards is started every this many bytes.
constexpr uint64_t kWriteBehindStep = 8 * 1048576;
// A received value of at least this many bytes is written to its file on a thread of its own.
constexpr uint64_t kWriterThreadFrom = 1048576;
// The most bytes of adjacent pieces that such a thread writes with one call.
constexpr size_t kWriterPieceMax = 262144;
// A received value is read in pieces of up to this size: each goes to its file (or the writer)
// while it is still in the processors' caches.
constexpr size_t kRecvPiece = 262144;
constexpr size_t kMaxString = 65535;           // the 16-bit length field
constexpr size_t kMaxIndent = 11;              // the trace indents at most 22 blanks
// Attempts at a fresh name when a temporary name is already taken.
constexpr int kNameAttempts = 16;


using SE = PStream::StreamError;

// The trace of every value sent and received, built only while "stream" writes debug lines:
// the masking test and the arguments cost nothing otherwise.
bool Tracing() {
    return Logger::MayLog(Logger::L_DEBUG) && Comp().Admits(Logger::L_DEBUG) &&
           Logger::IsLogged(Logger::L_DEBUG, Comp());
}
#define STREAM_TRACE(...)                                                    \
    do {                                                                     \
        if (Tracing()) Logger::LogMsg(Logger::L_DEBUG, Comp(), __VA_ARGS__); \
    } while (0)

SE ChannelFailed(int rc) {
    VLOG(Logger::L_WARNING, Comp(), "[WARNING] stream(%d): Channel: %d\n", rc);
    return SE::ERR_IO;
}

// Opens a regular file without following a link and without blocking on a FIFO or device:
// non-blocking for the open, refused by fstat unless regular, then blocking again for the
// transfer. With cut set the file is emptied once it is known to be a regular file. Returns
// a descriptor or -1 after an ERROR line.
int OpenRegular(const ustring& path, int flags, bool cut) {
    flags |= O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd;
    do {
        fd = OpenHeld(path.c_str_utf8(), flags | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): CreateFile(\"%s\"): Error code %d\n",
             path.c_str_utf8(), errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): %s is not a regular file\n",
             path.c_str_utf8());
        close(fd);
        return -1;
    }
    // Blocking again: the flags it was opened with.
    if (fcntl(fd, F_SETFL, flags) != 0 || (cut && ftruncate(fd, 0) != 0)) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): CreateFile(\"%s\"): Error code %d\n",
             path.c_str_utf8(), errno);
        close(fd);
        return -1;
    }
    // A small file is sent by one read; read-ahead advice would gain it nothing.
    if ((flags & O_ACCMODE) != O_RDONLY || st.st_size > kAdviseAbove)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// The stream's file opener. The first letter of the mode chooses: "r" an existing file for
// reading, "w" create or cut to 0, "a" open or create for appending. A symbolic link is never
// followed, and only a regular file is taken: a FIFO, socket or device at the path would block
// the transfer or have effects of its own, so it is opened non-blocking, looked at and refused
// before a byte moves (and before anything is cut). Returns a descriptor or -1 after an ERROR
// line.
int xfopen(const ustring& path, const char* mode) {
    int flags;
    switch (mode[0]) {
        case 'r': flags = O_RDONLY; break;
        case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
        case 'w': flags = O_WRONLY | O_CREAT; break;
        default: flags = O_RDWR | O_CREAT; break;
    }
    const bool cut = mode[0] != 'r' && mode[0] != 'a';
    return OpenRegular(path, flags, cut);
}

// Writes all n bytes unless the file refuses; returns the bytes the system accepted and
// sets err to the errno of the refusal (0 when all went).
size_t WriteAll(int fd, const char* buf, size_t n, int& err) {
    size_t done = 0;
    err = 0;
    while (done < n) {
        ssize_t w = write(fd, buf + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (w == 0) {
            err = EIO;
            break;
        }
        done += static_cast<size_t>(w);
    }
    return done;
}

SE WriteFailure(int err) {
    return (err == ENOSPC || err == EDQUOT) ? SE::ERR_DISKFULL : SE::ERR_SYS;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // Closes now and reports a failed close (the last chance to hear of lost writes).
    int Close() {
        int rc = 0;
        if (fd >= 0 && close(fd) != 0 && errno != EINTR) rc = errno;
        fd = -1;
        return rc;
    }
};

// Writes a received value's chunks to its file. With write_behind the file's write-back to the
// disk is started every kWriteBehindStep bytes, so that the caller's flush (which is what makes
// the content durable; this is advice only) finds little left to do.
class ChunkWriter {
public:
    ChunkWriter(int fd, uint64_t base, bool write_behind) : fd(fd), base(base), write_behind(write_behind) {}

    // Writes n bytes of buf: 0, or the errno that stopped the write.
    int Put(const char* buf, size_t n) {
        int err = 0;
        written += WriteAll(fd, buf, n, err);
        if (err != 0) return err;
        if (write_behind && written - kicked >= kWriteBehindStep) {
            (void)sync_file_range(fd, static_cast<off_t>(base + kicked), static_cast<off_t>(written - kicked),
                                  SYNC_FILE_RANGE_WRITE);
            kicked = written;
        }
        return 0;
    }
    // Bytes the file system accepted.
    uint64_t Written() const { return written; }

private:
    const int fd;
    const uint64_t base;  // the file offset of the value's first byte
    const bool write_behind;
    uint64_t written = 0;
    uint64_t kicked = 0;  // bytes whose write-back has been started
};

// Writes the pieces of a large value on a thread of its own while the next ones arrive: the
// copy from the socket and the copy into the page cache then run side by side instead of one
// after the other. A handed piece stays unchanged until Drain has returned. After a failed
// write the rest of what is handed over is dropped; Drain tells.
class WriterThread {
public:
    explicit WriterThread(ChunkWriter& writer) : writer(writer), thread([this] { Run(); }) {}
    ~WriterThread() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        work.notify_one();
        thread.join();
    }
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    void Put(const char* bytes, size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A piece that follows the last one waiting is written with it.
            if (!queue.empty() && queue.back().first + queue.back().second == bytes &&
                queue.back().second + n <= kWriterPieceMax) {
                queue.back().second += n;
                return;
            }
            queue.emplace_back(bytes, n);
        }
        work.notify_one();
    }
    // 0, or the errno of a failed write so far.
    int Error() {
        std::lock_guard<std::mutex> lock(mutex);
        return err;
    }
    // Waits until everything handed over is written (or dropped after a failure): 0 or the
    // errno. The writer's counts are the caller's to read then.
    int Drain() {
        std::unique_lock<std::mutex> lock(mutex);
        idle.wait(lock, [this] { return queue.empty() && !busy; });
        return err;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) return;  // stopping
            const std::pair<const char*, size_t> piece = queue.front();
            queue.pop_front();
            if (err == 0) {
                busy = true;
                lock.unlock();
                const int e = writer.Put(piece.first, piece.second);
                lock.lock();
                busy = false;
                if (e != 0) err = e;
            }
            if (queue.empty()) idle.notify_all();
        }
    }

    ChunkWriter& writer;
    std::mutex mutex;
    std::condition_variable work, idle;
    std::deque<std::pair<const char*, size_t>> queue;
    bool busy = false;
    bool stopping = false;
    int err = 0;
    std::thread thread;  // last: it starts once the rest is ready
};

void CollectPaths(const PObject& v, std::set<ustring>& out, size_t level) {
    if (level > PStream::kMaxDepth + 1) return;
    if (v.isBinary()) {
        if (!v.asBinary().empty()) out.insert(v.asBinary().path);
    } else if (v.isMap()) {
        for (const auto& [key, member] : v.asMap()) CollectPaths(member, out, level + 1);
    } else if (v.isArray()) {
        for (const PObject& element : v.asArray()) CollectPaths(element, out, level + 1);
    }
}

}  // namespace

template <>
int PStream::GetType<ustring>() const {
    return PObject::TYPE_STRING;
}
template <>
int PStream::GetType<uint64_t>() const {
    return PObject::TYPE_INTEGER;
}
template <>
int PStream::GetType<PObject::binary_type>() const {
    return PObject::TYPE_BINARY;
}
template <>
int PStream::GetType<PObject::map>() const {
    return PObject::TYPE_MAP;
}
template <>
int PStream::GetType<PObject::vector>() const {
    return PObject::TYPE_ARRAY;
}
template <>
uint8_t PStream::GetTag<ustring>() const {
    return TAG_STRING;
}
template <>
uint8_t PStream::GetTag<uint64_t>() const {
    return TAG_INTEGER;
}
template <>
uint8_t PStream::GetTag<PObject::binary_type>() const {
    return TAG_BINARY;
}
template <>
uint8_t PStream::GetTag<PObject::map>() const {
    return TAG_MAP;
}
template <>
uint8_t PStream::GetTag<PObject::vector>() const {
    return TAG_ARRAY;
}

PStream::PStream() : total_size(0), total_sent(0), indent(0), depth(0) {}

PStream::~PStream() = default;

void PStream::GetVersion(unsigned& major, unsigned& minor, unsigned& build) {
    major = 1;
    minor = 0;
    build = 0;
}

void PStream::SetDefaultRecvLocation(const ustring& folder) { recv_path = folder; }

void PStream::GetStatus(ustring& path, uint64_t& done, uint64_t& total) {
    std::lock_guard<std::mutex> lock(status_lock);
    path = GetHistory();
    done = total_sent;
    total = total_size;
}

void PStream::UpdateStatus(uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> lock(status_lock);
    total_sent = done;
    total_size = total;
}

// The first key stands twice: the sync engine compares the path with "file.file.data".
ustring PStream::GetHistory() {
    ustring path;
    if (history.empty()) return path;
    path = history.front();
    for (const char* key : history) {
        path += ".";
        path += key;
    }
    return path;
}

void PStream::DumpHistory() {
    ustring path;
    {
        std::lock_guard<std::mutex> lock(status_lock);
        path = GetHistory();
    }
    // Logged after the lock is released, so the logger's lock is never taken under it.
    VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): Error stack: %s\n", path.c_str_utf8());
}

void PStream::ClearHistory() {
    {
        std::lock_guard<std::mutex> lock(status_lock);
        history.clear();
        total_size = 0;
        total_sent = 0;
    }
    indent = 0;
    depth = 0;
}

void PStream::PushKey(const char* key) {
    std::lock_guard<std::mutex> lock(status_lock);
    history.push_back(key);
}

void PStream::PopKey() {
    std::lock_guard<std::mutex> lock(status_lock);
    if (!history.empty()) history.pop_back();
}

const char* PStream::Indent() const {
    static const char kBlanks[] = "                      ";  // 22 blanks
    size_t level = indent < kMaxIndent ? indent : kMaxIndent;
    return kBlanks + (2 * kMaxIndent - 2 * level);
}

bool PStream::SecretInTransfer() {
    // history is only changed by this (the transferring) thread; reading it here is safe.
    // Everything below a secret key is secret: a token may be a map or a list of maps.
    for (const char* key : history) {
        if (PObject::IsSecretKey(ustring(key))) return true;
    }
    return false;
}

// ---- sending ----

int PStream::Send(Channel& ch, const PObject& v) {
    SE rc = SendObject(ch, v);
    if (rc != SE::ERR_OK) {
        DumpHistory();
    } else {
        int frc = ch.FlushWrite(0);
        if (frc < 0) rc = ChannelFailed(frc);
    }
    // The rest of a message that failed half-way must never lead the next one.
    if (rc != SE::ERR_OK) ch.RefuseSends();
    ClearHistory();
    return static_cast<int>(rc);
}

SE PStream::SendObject(Channel& ch, const PObject& v) {
    if (v.isNull()) return SendNull(ch);
    if (v.isInteger()) return Send(ch, v.asUInt64());
    if (v.isString()) return Send(ch, *static_cast<const ustring*>(v.data));
    if (v.isMap()) return Send(ch, v.asMap());
    if (v.isArray()) return Send(ch, v.asArray());
    if (v.isBinary()) return Send(ch, v.asBinary());
    return SE::ERR_SYS;
}

SE PStream::SendNull(Channel& ch) {
    UpdateStatus(0, 0);
    int rc = ch.WriteByte(TAG_NULL);
    if (rc == 0) rc = ch.WriteByte(0);
    if (rc < 0) return ChannelFailed(rc);
    STREAM_TRACE("%snull\n", Indent());
    return SE::ERR_OK;
}

SE PStream::Send(Channel& ch, uint64_t n) {
    UpdateStatus(0, 0);
    unsigned width = n < (1ULL << 8) ? 1 : n < (1ULL << 16) ? 2 : n < (1ULL << 32) ? 4 : 8;
    char buf[10];
    buf[0] = static_cast<char>(TAG_INTEGER);
    buf[1] = static_cast<char>(width);
    for (unsigned i = 0; i < width; ++i) {
        buf[2 + i] = static_cast<char>(n >> (8 * (width - 1 - i)));
    }
    int rc = ch.Write(buf, 2 + width);
    if (rc < 0) return ChannelFailed(rc);
    if (Tracing()) {
        if (SecretInTransfer()) {
            Logger::LogMsg(Logger::L_DEBUG, Comp(), "%s********\n", Indent());
        } else {
            Logger::LogMsg(Logger::L_DEBUG, Comp(), "%s%" PRIu64 "\n", Indent(), n);
        }
    }
    return SE::ERR_OK;
}

SE PStream::Send(Channel& ch, const ustring& s) { return SendText(ch, s.c_str_utf8(), s.length()); }

SE PStream::SendText(Channel& ch, const char* text, size_t len) {
    UpdateStatus(0, 0);
    if (len > kMaxString) {
        // The 16-bit length field cannot say it; refuse before anything of it is written.
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): string of %zu bytes is too long to send\n",
             len);
        return SE::ERR_INPUT;
    }
    int rc = ch.WriteByte(TAG_STRING);
    if (rc == 0) rc = ch.WriteInt16(static_cast<unsigned short>(len));
    if (rc == 0 && len > 0) rc = ch.Write(text, static_cast<unsigned>(len));
    if (rc < 0) return ChannelFailed(rc);
    STREAM_TRACE("%s\"%s\"\n", Indent(), SecretInTransfer() ? "********" : text);
    return SE::ERR_OK;
}

SE PStream::Send(Channel& ch, const PObject::vector& a) {
    int rc = ch.WriteByte(TAG_ARRAY);
    if (rc < 0) return ChannelFailed(rc);
    STREAM_TRACE("%s[\n", Indent());
    ++indent;
    for (const PObject& element : a) {
        SE e = SendObject(ch, element);
        if (e != SE::ERR_OK) return e;
    }
    --indent;
    rc = ch.WriteByte(TAG_END);
    if (rc < 0) return ChannelFailed(rc);
    STREAM_TRACE("%s]\n", Indent());
    return SE::ERR_OK;
}

SE PStream::Send(Channel& ch, const PObject::map& m) {
    int rc = ch.WriteByte(TAG_MAP);
    if (rc < 0) return ChannelFailed(rc);
    STREAM_TRACE("%s{\n", Indent());
    ++indent;
    for (const auto& [key, value] : m) {
        // "_" makes a member travel first; the wire carries the key without it.
        const size_t strip = key.length() > 0 && key[0] == '_' ? 1 : 0;
        const char* wire_key = key.c_str_utf8() + strip;
        SE e = SendText(ch, wire_key, key.length() - strip);
        if (e != SE::ERR_OK) return e;
        PushKey(wire_key);
        e = SendObject(ch, value);
        if (e != SE::ERR_OK) return e;
        PopKey();
    }
    --indent;
    rc = ch.WriteByte(TAG_END);
    if (rc < 0) return ChannelFailed(rc);
    STREAM_TRACE("%s}\n", Indent());
    return SE::ERR_OK;
}

void PStream::LendFile(const ustring& path, int fd, const struct stat& seen) {
    lent_path = path;
    lent_fd = fd;
    lent_seen = seen;
}

void PStream::ClearLentFile() {
    lent_path.clear();
    lent_fd = -1;
}

int PStream::LentFor(const ustring& path) const {
    if (lent_fd < 0 || path != lent_path) return -1;
    struct stat now;
    if (fstat(lent_fd, &now) != 0 || !S_ISREG(now.st_mode)) return -1;
    const bool same = now.st_dev == lent_seen.st_dev && now.st_ino == lent_seen.st_ino &&
                      now.st_size == lent_seen.st_size &&
                      now.st_mtim.tv_sec == lent_seen.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == lent_seen.st_mtim.tv_nsec &&
                      now.st_ctim.tv_sec == lent_seen.st_ctim.tv_sec &&
                      now.st_ctim.tv_nsec == lent_seen.st_ctim.tv_nsec;
    return same ? lent_fd : -1;
}

SE PStream::Send(Channel& ch, const PObject::binary_type& b) {
    int rc = ch.WriteByte(TAG_BINARY);
    if (rc == 0) rc = ch.WriteInt64(b.length);
    if (rc < 0) return ChannelFailed(rc);

    std::unique_ptr<char[]> buf(new (std::nothrow) char[kChunkSize]);
    if (!buf) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): malloc error\n");
        return SE::ERR_SYS;
    }
    Fd opened;
    const int lent = LentFor(b.path);
    if (lent < 0) opened.fd = xfopen(b.path, "rb");
    const int file = lent >= 0 ? lent : opened.fd;
    if (file < 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): fopen error\n");
        return SE::ERR_SYS;
    }
    // Every read names its offset, so the file's own position is never used.
    if (b.offset > static_cast<uint64_t>(INT64_MAX)) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): fseek error\n");
        return SE::ERR_SYS;
    }
    UpdateStatus(0, b.length);
    uint64_t count = 0;
    // A large value on a plain connection goes from the file's pages to the socket without a
    // copy of its own, in steps that keep the progress and the abort checks going. A smaller one
    // goes through the write ring, where it waits for the message's one flush.
    const bool direct = b.length >= kSendFileFrom && ch.CanSendFile();
    while (direct && count < b.length) {
        uint64_t due = b.length - count;
        size_t sent = 0;
        rc = ch.SendFile(file, b.offset + count, due < kSendStep ? static_cast<size_t>(due) : kSendStep, sent);
        count += sent;
        if (rc == ERR_SYS) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): fread error\n");
            return SE::ERR_SYS;
        }
        if (rc < 0) return ChannelFailed(rc);
        if (sent == 0) break;  // the file ended early
        if (count % kProgressStep == 0) {
            VLOG(Logger::L_INFO, Comp(),
                 "[INFO] stream(%d): sending %s ... (%" PRIu64 " / %" PRIu64 ")\n",
                 b.path.c_str_utf8(), count, b.length);
        }
        UpdateStatus(count, b.length);
    }
    while (!direct && count < b.length) {
        uint64_t due = b.length - count;
        size_t want = due < kChunkSize ? static_cast<size_t>(due) : kChunkSize;
        ssize_t n = pread(file, buf.get(), want, static_cast<off_t>(b.offset + count));
        if (n < 0) {
            if (errno == EINTR) continue;
            VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): fread error\n");
            return SE::ERR_SYS;
        }
        if (n == 0) break;  // the file ended early
        rc = ch.Write(buf.get(), static_cast<unsigned>(n));
        if (rc < 0) return ChannelFailed(rc);
        count += static_cast<uint64_t>(n);
        if (count % kProgressStep == 0) {
            VLOG(Logger::L_INFO, Comp(),
                 "[INFO] stream(%d): sending %s ... (%" PRIu64 " / %" PRIu64 ")\n",
                 b.path.c_str_utf8(), count, b.length);
        }
        UpdateStatus(count, b.length);
    }
    if (count != b.length) {
        // What went to the channel stays there: this connection cannot carry another message.
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): file length is incorrect.\n");
        return SE::ERR_STREAM;
    }
    STREAM_TRACE("%sbinary, %" PRIu64 " bytes\n", Indent(), b.length);
    return SE::ERR_OK;
}

// ---- receiving ----

void PStream::SetElementSink(const ustring& key, ElementSink s) {
    sink_key = key;
    sink = std::move(s);
}

void PStream::ClearElementSink() {
    sink_key.clear();
    sink = nullptr;
}

int PStream::Recv(Channel& ch, PObject& v) {
    created_files.clear();
    depth = 0;
    top_key = nullptr;
    SE rc = RecvObject(ch, v);
    if (rc != SE::ERR_OK) DumpHistory();
    if (!created_files.empty()) DropOrphans(v);
    created_files.clear();
    ClearHistory();
    return static_cast<int>(rc);
}

void PStream::DropOrphans(const PObject& v) {
    std::set<ustring> named;
    CollectPaths(v, named, 0);
    for (const ustring& path : created_files) {
        if (named.count(path)) continue;
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] stream(%d): removing unreferenced file %s\n",
             path.c_str_utf8());
        const HeldPath held(path);
        if (held.ok()) unlink(held.c_str());
    }
}

SE PStream::RecvTag(Channel& ch, uint8_t& tag) {
    unsigned char t = 0;
    int rc = ch.ReadByte(&t);
    if (rc < 0) return ChannelFailed(rc);
    tag = t;
    return SE::ERR_OK;
}

SE PStream::RecvObject(Channel& ch, PObject& v) {
    uint8_t tag = 0;
    SE rc = RecvTag(ch, tag);
    if (rc != SE::ERR_OK) return rc;
    return RecvDispatch(ch, tag, v);
}

SE PStream::Skip(Channel&, uint8_t) { return SE::ERR_STREAM; }

SE PStream::RecvDispatch(Channel& ch, uint8_t tag, PObject& v) {
    switch (tag) {
        // Decoded straight into the member's own value. A value of another kind becomes an
        // empty one of this kind first; the text or number itself changes only on success.
        case TAG_STRING: {
            if (!v.isString()) v = ustring();
            return Recv(ch, *static_cast<ustring*>(v.data));
        }
        case TAG_INTEGER: {
            if (!v.isInteger()) v = static_cast<uint64_t>(0);
            return Recv(ch, *static_cast<uint64_t*>(v.data));
        }
        case TAG_MAP:
        case TAG_ARRAY: {
            if (depth >= kMaxDepth) {
                VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): nesting deeper than %zu levels\n",
                     kMaxDepth);
                return SE::ERR_STREAM;
            }
            ++depth;
            SE rc = tag == TAG_MAP ? Recv(ch, v.asMap()) : Recv(ch, v.asArray());
            --depth;
            return rc;
        }
        case TAG_BINARY: return Recv(ch, v.asBinary());
        case TAG_NULL: {
            unsigned char len = 0;
            int rc = ch.ReadByte(&len);
            if (rc < 0) return ChannelFailed(rc);
            if (len != 0) {
                VLOG(Logger::L_ERR, Comp(),
                     "[ERROR] stream(%d): expect length 0, but we've got %u\n",
                     static_cast<unsigned>(len));
                return SE::ERR_STREAM;
            }
            v.clear();
            UpdateStatus(0, 0);
            STREAM_TRACE("%snull\n", Indent());
            return SE::ERR_OK;
        }
        default: return SE::ERR_STREAM;
    }
}

SE PStream::Recv(Channel& ch, uint64_t& n) {
    UpdateStatus(0, 0);
    unsigned char width = 0;
    int rc = ch.ReadByte(&width);
    if (rc < 0) return ChannelFailed(rc);
    if (width > 8) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): integer width %u is above 8\n",
             static_cast<unsigned>(width));
        return SE::ERR_STREAM;
    }
    unsigned char buf[8];
    if (width > 0) {
        rc = ch.Read(reinterpret_cast<char*>(buf), width);
        if (rc < 0) return ChannelFailed(rc);
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | buf[i];
    n = value;
    if (Tracing()) {
        if (SecretInTransfer()) {
            Logger::LogMsg(Logger::L_DEBUG, Comp(), "%s********\n", Indent());
        } else {
            Logger::LogMsg(Logger::L_DEBUG, Comp(), "%s%" PRIu64 "\n", Indent(), n);
        }
    }
    return SE::ERR_OK;
}

SE PStream::Recv(Channel& ch, ustring& s) {
    UpdateStatus(0, 0);
    unsigned short len = 0;
    int rc = ch.ReadInt16(&len);
    if (rc < 0) return ChannelFailed(rc);
    char bytes[kMaxString + 1];
    if (len > 0) {
        rc = ch.Read(bytes, len);
        if (rc < 0) return ChannelFailed(rc);
    }
    bytes[len] = '\0';
    s = bytes;  // a NUL ends the text
    STREAM_TRACE("%s\"%s\"\n", Indent(), SecretInTransfer() ? "********" : s.c_str_utf8());
    return SE::ERR_OK;
}

SE PStream::Recv(Channel& ch, PObject::vector& a) {
    // The top-level map's member is one container down from it.
    const bool sinking = sink && depth == 2 && top_key != nullptr && *top_key == sink_key;
    STREAM_TRACE("%s[\n", Indent());
    ++indent;
    for (;;) {
        uint8_t tag = 0;
        SE rc = RecvTag(ch, tag);
        if (rc != SE::ERR_OK) return rc;
        if (tag == TAG_END) break;
        PObject element;
        rc = RecvDispatch(ch, tag, element);
        if (sinking && rc == SE::ERR_OK) {
            if (sink(element) < 0) return SE::ERR_SYS;
            continue;
        }
        // A partly decoded element is kept too, so the files it names stay reachable.
        if (rc == SE::ERR_OK || !element.isNull()) {
            a.emplace_back();
            a.back().swap(element);
        }
        if (rc != SE::ERR_OK) return rc;
    }
    --indent;
    STREAM_TRACE("%s]\n", Indent());
    return SE::ERR_OK;
}

SE PStream::Recv(Channel& ch, PObject::map& m) {
    STREAM_TRACE("%s{\n", Indent());
    ++indent;
    for (;;) {
        uint8_t tag = 0;
        SE rc = RecvTag(ch, tag);
        if (rc != SE::ERR_OK) return rc;
        if (tag == TAG_END) break;
        if (tag != TAG_STRING) {
            VLOG(Logger::L_ERR, Comp(),
                 "[ERROR] stream(%d): PStream: expect string, but get tag %u\n",
                 static_cast<unsigned>(tag));
            return SE::ERR_STREAM;
        }
        ustring received;
        rc = Recv(ch, received);
        if (rc != SE::ERR_OK) return rc;
        // The member's own key is the one remembered: the received text moves into the map.
        auto member = m.try_emplace(std::move(received)).first;
        const ustring& key = member->first;
        PushKey(key.c_str_utf8());
        if (depth == 1) top_key = &key;
        rc = RecvObject(ch, member->second);
        if (depth == 1) top_key = nullptr;
        if (rc != SE::ERR_OK) return rc;
        PopKey();
    }
    --indent;
    STREAM_TRACE("%s}\n", Indent());
    return SE::ERR_OK;
}

SE PStream::Recv(Channel& ch, PObject::binary_type& b) {
    unsigned long long wire_len = 0;
    if (ch.ReadInt64(&wire_len) < 0) return SE::ERR_IO;
    const uint64_t n = wire_len;

    bool fresh = b.path.empty();
    if (!fresh) {
        VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] stream(%d): store binary to %s, offset %" PRIu64 "\n",
             b.path.c_str_utf8(), b.offset);
    }
    uint64_t start = fresh ? 0 : b.offset;
    // A file cannot grow beyond what off_t counts; such a length is not a real value.
    if (start > static_cast<uint64_t>(INT64_MAX) || n > static_cast<uint64_t>(INT64_MAX) - start) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): binary length %" PRIu64 " cannot be right\n",
             n);
        return SE::ERR_STREAM;
    }

    // One buffer of up to kRecvChunkSize bytes, no larger than the value (two for a value of
    // several chunks, see below).
    const size_t chunk = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(n, kRecvChunkSize)));
    std::unique_ptr<char[]> bufs[2];
    bufs[0].reset(new (std::nothrow) char[chunk]);
    if (!bufs[0]) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): malloc error\n");
        return SE::ERR_SYS;
    }

    Fd file;
    if (fresh) {
        // Only ever inside the receive folder: with none set, the name would land at the
        // file-system root, so the value is refused.
        ustring folder = recv_path;
        folder.rtrim("/");
        if (folder.empty()) {
            VLOG(Logger::L_ERR, Comp(),
                 "[ERROR] stream(%d): no receive folder for a binary value of %" PRIu64 " bytes\n",
                 n);
            return SE::ERR_SYS;
        }
        bool made = false;
        for (int attempt = 0; attempt < kNameAttempts && file.fd < 0; ++attempt) {
            ustring name = TmpNameGen::getInstance()->getTmpName(folder);
            if (name.empty()) return SE::ERR_SYS;
            int fd;
            do {
                fd = OpenHeld(name.c_str_utf8(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0 && errno == ENOENT && !made) {
                // A receive folder that is missing (new, or deleted meanwhile) is made once,
                // by itself: a missing folder above it still fails the value.
                made = true;
                const HeldPath held(folder);
                if (!held.ok()) {
                    errno = held.error();
                } else if (mkdir(held.c_str(), 0700) == 0 || errno == EEXIST) {
                    --attempt;
                    continue;
                }
            }
            if (fd >= 0) {
                file.fd = fd;
                b.path = name;
                b.offset = 0;
                b.length = 0;
                created_files.push_back(name);
            } else if (errno != EEXIST) {
                VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): CreateFile(\"%s\"): Error code %d\n",
                     name.c_str_utf8(), errno);
                return SE::ERR_SYS;
            }
        }
        if (file.fd < 0) return SE::ERR_SYS;
    } else if (b.offset == 0) {
        file.fd = xfopen(b.path, "wb");
    } else if (b.offset == b.length) {
        file.fd = xfopen(b.path, "ab");
    } else {
        // Resume elsewhere: cut (or extend) the file to the offset, then append.
        int fd = OpenRegular(b.path, O_WRONLY | O_APPEND, false);
        if (fd < 0) return SE::ERR_SYS;
        file.fd = fd;
        if (ftruncate(fd, static_cast<off_t>(b.offset)) != 0) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): SetEndOfFile: Error code %d\n", errno);
            return SE::ERR_SYS;
        }
    }
    if (file.fd < 0) return SE::ERR_SYS;

    const uint64_t base = b.offset;
    RecvObserver* observer = recv_observer;
    if (observer != nullptr && !observer->Begin(b.path, base, n)) observer = nullptr;
    // An observer may work on a chunk until the next one is handed over: a value of several
    // chunks then takes turns between two buffers.
    if (observer != nullptr && n > chunk) {
        bufs[1].reset(new (std::nothrow) char[chunk]);
        if (!bufs[1]) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): malloc error\n");
            observer->End(false);
            return SE::ERR_SYS;
        }
    }
    UpdateStatus(0, n);
    uint64_t count = 0;  // bytes the file system has accepted
    SE result = SE::ERR_OK;
    ChunkWriter writer(file.fd, base, observer != nullptr && observer->WriteBehind());
    std::unique_ptr<WriterThread> behind;
    if (n >= kWriterThreadFrom) {
        try {
            behind = std::make_unique<WriterThread>(writer);
        } catch (const std::system_error&) {
            // No thread to spare: this thread writes as well.
        }
    }
    for (int k = 0; count < n; k = bufs[1] ? k ^ 1 : 0) {
        char* buf = bufs[k].get();
        uint64_t due = n - count;
        size_t want = due < chunk ? static_cast<size_t>(due) : chunk;
        // The chunk arrives in pieces of up to kRecvPiece bytes, each counted in the progress and
        // handed to the file at once, while it is still in the processors' caches: a copy
        // into the page cache from a whole chunk that has gone cold costs about twice as much.
        // What arrived before a cut is kept, so that a resumed transfer need not fetch it
        // again.
        size_t filled = 0;
        int rc = 0;
        int err = 0;
        while (filled < want && rc == 0) {
            unsigned got = 0;
            rc = ch.Read(buf + filled, static_cast<unsigned>(std::min(want - filled, kRecvPiece)), got);
            if (got > 0) {
                if (behind) {
                    behind->Put(buf + filled, got);
                    err = behind->Error();
                } else {
                    err = writer.Put(buf + filled, got);
                }
            }
            filled += got;
            if (err != 0) break;
            if (rc == 0) UpdateStatus(count + filled, n);
        }
        // The chunk is the file's before the observer sees it or the buffer is filled again.
        if (behind) {
            const int drained = behind->Drain();
            if (err == 0) err = drained;
        }
        count = writer.Written();
        if (rc < 0 && err == 0) {
            result = ChannelFailed(rc);
            break;
        }
        if (err != 0) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): write to %s failed: %s\n",
                 b.path.c_str_utf8(), strerror(err));
            result = WriteFailure(err);
            break;
        }
        if (observer != nullptr) observer->Update(buf, want);
        if (count % kProgressStep == 0) {
            VLOG(Logger::L_INFO, Comp(),
                 "[INFO] stream(%d): receiving %s ... (%" PRIu64 " / %" PRIu64 ")\n",
                 b.path.c_str_utf8(), count, n);
        }
    }
    behind.reset();
    const bool whole = result == SE::ERR_OK && count == n;
    if (observer != nullptr) observer->End(whole);
    if (observer != nullptr && whole && observer->KeepFile(file.fd)) file.fd = -1;
    int cerr = file.Close();
    if (cerr != 0 && result == SE::ERR_OK) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] stream(%d): closing %s failed: %s\n",
             b.path.c_str_utf8(), strerror(cerr));
        result = WriteFailure(cerr);
    }
    b.offset = base + count;
    b.length = base + count;
    STREAM_TRACE("%sbinary has been stored at '%s' with length %" PRIu64 "\n", Indent(),
                 b.path.c_str_utf8(), b.length);
    return result;
}
