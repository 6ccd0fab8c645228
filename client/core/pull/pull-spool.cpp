/*
 * Packs decoded change objects into length-prefixed records and reads them back one at a time.
 * Reset tries to open an unnamed file, Append encodes into a buffer that Flush writes out, Rewind
 * switches to reading, and Next decodes what Fill loads on demand. One buffer serves both phases,
 * so after Rewind Append is refused until the next Reset. Append also builds two path indexes,
 * from which RemovedLater and ReplacedLater answer without reading the list again. Without a file,
 * the buffer itself keeps the whole list.
 */
#include "client/core/pull/pull-spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/log.h"
#include "lib/safe-path.h"
#include "lib/utility.h"

namespace {

constexpr const char* kComp = "syncer_debug";
constexpr size_t kBufferSize = 64 * 1024;
// Nesting of the values a spool takes, as deep as the stream decodes.
constexpr int kMaxDepth = 64;

void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void PutU64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void PutText(std::string& out, const ustring& s) {
    PutU32(out, static_cast<uint32_t>(s.length()));
    out.append(s.c_str_utf8(), s.length());
}

// Writes a tag byte and then the value, calling itself for the elements of arrays and maps. On
// false, out may hold half a value, so Append cuts it back to its old size.
bool Encode(const PObject& v, std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    if (v.isNull()) {
        out += 'N';
    } else if (v.isInteger()) {
        out += 'I';
        PutU64(out, v.asUInt64());
    } else if (v.isString()) {
        out += 'S';
        PutText(out, v.asString());
    } else if (v.isArray()) {
        out += 'A';
        PutU32(out, static_cast<uint32_t>(v.asArray().size()));
        for (const PObject& e : v.asArray())
            if (!Encode(e, out, depth + 1)) return false;
    } else if (v.isMap()) {
        out += 'M';
        PutU32(out, static_cast<uint32_t>(v.asMap().size()));
        for (const auto& [key, value] : v.asMap()) {
            PutText(out, key);
            if (!Encode(value, out, depth + 1)) return false;
        }
    } else {
        return false;  // a binary value
    }
    return true;
}

// Reads one value from [p, end) into v; false when the bytes end early or make no value.
struct Reader {
    const char* p;
    const char* end;

    bool U32(uint32_t& v) {
        if (end - p < static_cast<ptrdiff_t>(sizeof v)) return false;
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        return true;
    }
    bool Text(ustring& s) {
        uint32_t n = 0;
        if (!U32(n) || end - p < static_cast<ptrdiff_t>(n)) return false;
        s = ustring(std::string(p, n));
        p += n;
        return true;
    }
    // Mirrors Encode and moves p past what it took. A count is not believed in advance: elements
    // are added one by one, so a count too large for the bytes left fails when they run out,
    // without a large allocation first.
    bool Value(PObject& v, int depth) {
        if (depth > kMaxDepth || p >= end) return false;
        const char tag = *p++;
        switch (tag) {
            case 'N':
                v.clear();
                return true;
            case 'I': {
                uint64_t n = 0;
                if (end - p < static_cast<ptrdiff_t>(sizeof n)) return false;
                std::memcpy(&n, p, sizeof n);
                p += sizeof n;
                v = n;
                return true;
            }
            case 'S': {
                ustring s;
                if (!Text(s)) return false;
                v = s;
                return true;
            }
            case 'A': {
                uint32_t n = 0;
                if (!U32(n)) return false;
                PObject::vector& a = v.asArray();
                a.clear();
                for (uint32_t i = 0; i < n; ++i) {
                    a.emplace_back();
                    if (!Value(a.back(), depth + 1)) return false;
                }
                return true;
            }
            case 'M': {
                uint32_t n = 0;
                if (!U32(n)) return false;
                PObject::map& m = v.asMap();
                m.clear();
                for (uint32_t i = 0; i < n; ++i) {
                    ustring key;
                    // The key must be read before m[key] is evaluated; || guarantees that order
                    // and makes no entry when the key is cut short.
                    if (!Text(key) || !Value(m[key], depth + 1)) return false;
                }
                return true;
            }
            default:
                return false;
        }
    }
};

// An unnamed file in `folder`: O_TMPFILE where the file system has it, else a temporary name
// that is removed at once. -1 when neither can be made.
int OpenUnnamed(const ustring& folder) {
    int fd = open(folder.c_str_utf8(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    TempFile tmp(folder);
    if (tmp.create() != 0) return -1;
    // The open descriptor keeps the file usable after its name is removed; O_NOFOLLOW makes the
    // open fail if the name has become a link.
    fd = open(tmp.getPath().c_str_utf8(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    tmp.remove();
    return fd;
}

}  // namespace

PullSpool::~PullSpool() {
    if (m_fd >= 0) close(m_fd);
}

int PullSpool::Reset(const std::vector<ustring>& folders) {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    for (const ustring& folder : folders) {
        if (folder.empty()) continue;
        m_fd = OpenUnnamed(folder);
        if (m_fd >= 0) break;
    }
    if (m_fd < 0) {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] syncer(%d): no file for the change list (%d), it is kept in memory\n",
             errno);
    }
    // Swapping with an empty string gives back the memory of a long list, which clear() need not
    // do; likewise for the maps below.
    std::string().swap(m_buf);
    m_pos = 0;
    m_reading = false;
    m_eof = false;
    m_count = 0;
    m_ordered = true;
    m_last_sync_id = 0;
    std::unordered_map<std::string, size_t>().swap(m_last_removal);
    std::unordered_map<std::string, size_t>().swap(m_last_file);
    return 0;
}

int PullSpool::Append(const PObject& change) {
    if (m_reading) return -1;
    const size_t at = m_buf.size();
    // Holds the place for the length, which is known only after encoding. An integer value, for
    // example, takes 1 tag byte and 8 data bytes, so 9 is patched in here and the record is 13
    // bytes long.
    PutU32(m_buf, 0);
    if (!Encode(change, m_buf, 0)) {
        m_buf.resize(at);
        return -1;
    }
    const uint32_t len = static_cast<uint32_t>(m_buf.size() - at - sizeof(uint32_t));
    std::memcpy(&m_buf[at], &len, sizeof len);

    const uint64_t sync_id = change["sync_id"].asUInt64();
    if (m_count > 0 && sync_id < m_last_sync_id) m_ordered = false;
    m_last_sync_id = sync_id;
    const ustring path = change["path"].asString();
    // Each path keeps the index of its latest change of that kind, as a later one overwrites an
    // earlier one.
    if (path != "/" && IsValidSessionPath(path)) {
        if (change["is_removed"].asBool())
            m_last_removal[path.c_str_utf8()] = m_count;
        else if (!change["is_dir"].asBool())
            m_last_file[path.c_str_utf8()] = m_count;
    }
    ++m_count;
    return m_fd >= 0 && m_buf.size() >= kBufferSize ? Flush() : 0;
}

int PullSpool::Flush() {
    size_t done = 0;
    while (done < m_buf.size()) {
        const ssize_t n = write(m_fd, m_buf.data() + done, m_buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] syncer(%d): change list file write: %d\n", errno);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    m_buf.clear();
    return 0;
}

int PullSpool::Rewind() {
    if (m_fd >= 0) {
        // On a second Rewind the buffer holds bytes read from the file, and flushing them would
        // write them a second time.
        if (!m_reading && Flush() != 0) return -1;
        if (lseek(m_fd, 0, SEEK_SET) != 0) return -1;
        m_buf.clear();
        m_eof = false;
    }
    m_pos = 0;
    m_reading = true;
    return 0;
}

int PullSpool::Fill(size_t want) {
    if (m_buf.size() - m_pos >= want) return 0;
    if (m_fd < 0 || m_eof) return -1;
    // Drops the bytes already taken, so the buffer does not grow with the file. Positions move
    // here, so pointers into m_buf must be taken after Fill, as Next does.
    m_buf.erase(0, m_pos);
    m_pos = 0;
    while (m_buf.size() < want) {
        const size_t have = m_buf.size();
        m_buf.resize(have + std::max(kBufferSize, want - have));
        const ssize_t n = read(m_fd, &m_buf[have], m_buf.size() - have);
        if (n < 0 && errno == EINTR) {
            m_buf.resize(have);
            continue;
        }
        m_buf.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n <= 0) {
            m_eof = true;
            return -1;
        }
    }
    return 0;
}

int PullSpool::Next(PObject& change) {
    if (!m_reading) return -1;
    // With no bytes left the list ended between two records; 1 to 3 leftover bytes are a cut-off
    // length and count as a failure.
    if (Fill(sizeof(uint32_t)) != 0) return m_buf.size() == m_pos ? 0 : -1;
    uint32_t len = 0;
    std::memcpy(&len, m_buf.data() + m_pos, sizeof len);
    // The length prefix is not taken yet, so it is counted in; m_pos moves on only after the whole
    // record has decoded.
    if (Fill(sizeof len + len) != 0) return -1;
    Reader r{m_buf.data() + m_pos + sizeof len, m_buf.data() + m_pos + sizeof len + len};
    change.clear();
    if (!r.Value(change, 0) || r.p != r.end) return -1;
    m_pos += sizeof len + len;
    return 1;
}

bool PullSpool::RemovedLater(const ustring& path, size_t index) const {
    if (m_last_removal.empty()) return false;
    // A folder's removal takes along everything below it: the path and each folder above it.
    std::string at(path.c_str_utf8(), path.length());
    // For "/a/b/c.txt" this looks up "/a/b/c.txt", "/a/b" and "/a", then stops at the leading
    // slash. The stored index must be greater than the given one, so a removal never counts for
    // itself or for changes after it.
    for (;;) {
        const auto it = m_last_removal.find(at);
        if (it != m_last_removal.end() && it->second > index) return true;
        const size_t slash = at.rfind('/');
        if (slash == 0 || slash == std::string::npos) return false;
        at.resize(slash);
    }
}

bool PullSpool::ReplacedLater(const ustring& path, size_t index) const {
    const auto it = m_last_file.find(path.c_str_utf8());
    return it != m_last_file.end() && it->second > index;
}
