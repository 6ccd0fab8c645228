#include "rsapi-cpp/api.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#define API_FAIL(...) std::fprintf(stderr, "api (%d): " __VA_ARGS__)

namespace {

// The stream's chunk: large enough that the hand-over of each chunk to the handlers' helpers
// (whose wake-up takes a while on a busy machine) costs little against the work on it.
constexpr size_t kChunk = FileReader::kChunkSize;
constexpr size_t kRing = 1048576;  // the patch's and the reverse delta's buffered file rings
// A file's first chunk buffer is no larger than the file needs (a small file, a small patch).
size_t ChunkFor(uint64_t bytes) {
    return bytes >= kChunk ? kChunk : size_t(std::max<uint64_t>(bytes + 1, 65536));
}
// Chunks from this size on are worked on by the handlers in parallel (FileReader::update).
constexpr size_t kParallelChunk = 512 * 1024;
// A copy's write-back to the disk is started every this many bytes.
constexpr uint64_t kWriteBehindStep = 8 * 1048576;
// Signature blocks whose strong sums are computed in one call (md4_digest_many).
constexpr size_t kSideBySide = 64;
// The largest block size a loaded signature may have. The delta handler holds up to a block of
// the stream beside each chunk, so a larger one would let a signature file decide how much
// memory a pass takes (a block size of 2^31 would hold a whole 1 GiB input).
constexpr size_t kMaxBlockSize = 1048576;

// Grows a malloc'd block to at least `need` bytes. On failure the block is freed and its
// capacity becomes 0, so a later call starts afresh.
bool GrowBlock(uint8_t** data, size_t* capacity, size_t need, bool geometric) {
    if (*capacity >= need) return true;
    size_t cap = need;
    if (geometric && *capacity * 2 > cap) cap = *capacity * 2;
    void* p = std::realloc(*data, cap);
    if (p == nullptr) {
        std::free(*data);
        *data = nullptr;
        *capacity = 0;
        return false;
    }
    *data = static_cast<uint8_t*>(p);
    *capacity = cap;
    return true;
}

// A synchronous append that must store every byte.
bool WriteExactly(fd_t fd, const void* bytes, size_t n) { return fd_write(fd.handle, bytes, n) == int64_t(n); }

// Reads exactly n bytes from a plain file at its current position (a signature header or
// body); a read may return fewer bytes than asked for, e.g. above 2 GiB.
int64_t ReadFully(fd_t fd, void* buffer, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < n) {
        int64_t r = fd_read(fd.handle, p + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return int64_t(got);
}

uint64_t GetBE(const uint8_t* p, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// The pre-filter: a Bloom filter of 64-bit words. The weak checksum times one odd constant picks
// a word by its high bits; that product times a second constant picks three bits of the word by
// its high bits (one product alone leaves the two choices too alike: weak sums cluster, and the
// filter then answers "maybe" three times as often). A test costs two multiplies and one load.
// `shift` is 64 - log2 of the number of words.
inline void FilterProbe(uint32_t w, unsigned shift, uint64_t* word, uint64_t* mask) {
    const uint64_t h = uint64_t(w) * 0x9E3779B97F4A7C15ull;
    const uint64_t g = h * 0xC2B2AE3D27D4EB4Full;
    *word = h >> shift;
    *mask = (uint64_t(1) << (g >> 58)) | (uint64_t(1) << ((g >> 52) & 63)) | (uint64_t(1) << ((g >> 46) & 63));
}
inline bool FilterTest(const uint64_t* words, unsigned shift, uint32_t w) {
    uint64_t word, mask;
    FilterProbe(w, shift, &word, &mask);
    return (words[word] & mask) == mask;
}

}  // namespace

// ---- CopyHandler

CopyHandler::CopyHandler(const ustring& path) : file(path) {}

int CopyHandler::begin() { return fd_open_write(file, &fd); }

int CopyHandler::update(const void* bytes, size_t n) {
    pending = n;
    return fd_aio_write(&aio, fd.handle, bytes, n);
}

int CopyHandler::wait() {
    if (pending == 0) return 0;
    size_t expected = pending;
    pending = 0;
    if (fd_aio_wait(&aio) != int64_t(expected)) return -1;
    // A copy is flushed before it takes its place: its write-back starts as it is written.
    written += expected;
    if (written - kicked >= kWriteBehindStep) {
        fd_start_writeback(fd, kicked, written - kicked);
        kicked = written;
    }
    return 0;
}

int CopyHandler::end() {
    if (fd_aio_busy(&aio)) fd_aio_wait(&aio);
    pending = 0;
    fd_close(&fd);
    file.clear();
    return 0;
}

// ---- MD4HashHandler

MD4HashHandler::MD4HashHandler() {
    std::memset(result, 0, sizeof result);
    md4_init(&mdfour);
}

ustring MD4HashHandler::getResult() const { return ustring(md4_hex(result)); }

int MD4HashHandler::begin() {
    md4_init(&mdfour);
    return 0;
}

int MD4HashHandler::update(const void* bytes, size_t n) {
    md4_update(&mdfour, bytes, n);
    return 0;
}

int MD4HashHandler::end() {
    md4_final(&mdfour, result);
    if (result_string != nullptr) *result_string = ustring(md4_hex(result));
    return 0;
}

// ---- SignatureHandler

SignatureHandler::SignatureHandler(const ustring& path, int handed) : file(path), handed(handed) {}

SignatureHandler::~SignatureHandler() {
    if (handed >= 0) ::close(handed);
    std::free(write_buffer);
    std::free(read_buffer);
}

int SignatureHandler::begin() {
    std::free(read_buffer);
    read_buffer = static_cast<uint8_t*>(std::malloc(2 * block_size));
    if (read_buffer == nullptr) return -1;
    read_buffer_size = 0;
    if (handed >= 0) {
        fd_close(&fd);
        fd.handle = handed;
        handed = -1;
    } else if (fd_open_write(file, &fd) < 0) {
        return -1;
    }
    // The header goes out with the first records (a small file's whole signature is one
    // write), or alone at the end when there are none.
    if (!GrowBlock(&write_buffer, &write_buffer_capacity, kHeaderSize, false)) return -1;
    rs_put_u32(write_buffer, RSConstant::MAGIC_SIGNATURE);
    rs_put_u32(write_buffer + 4, uint32_t(block_size));
    rs_put_u32(write_buffer + 8, uint32_t(hash_size));
    write_buffer_size = kHeaderSize;
    header_pending = true;
    return 0;
}

void SignatureHandler::updateBlock(const uint8_t* block, size_t n) {
    uint8_t digest[16];
    md4_digest(block, n, digest);
    putRecord(block, n, digest);
}

void SignatureHandler::putRecord(const uint8_t* block, size_t n, const uint8_t digest[16]) {
    RSRollingChecksum sum;
    sum.update(block, n);
    uint8_t* out = write_buffer + write_buffer_size;
    rs_put_u32(out, sum.digest());
    std::memcpy(out + 4, digest, hash_size);
    write_buffer_size += 4 + hash_size;
}

int SignatureHandler::update(const void* bytes, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (!GrowBlock(&write_buffer, &write_buffer_capacity, write_buffer_size + getSignatureSize(n),
                   false)) {
        write_buffer_size = 0;
        header_pending = false;
        return -1;
    }
    if (read_buffer_size != 0) {
        size_t take = std::min(n, block_size - read_buffer_size);
        std::memcpy(read_buffer + read_buffer_size, p, take);
        read_buffer_size += take;
        p += take;
        n -= take;
        if (read_buffer_size == block_size) {
            updateBlock(read_buffer, block_size);
            read_buffer_size = 0;
        }
    }
    // Whole blocks, their strong sums side by side in groups.
    while (n >= block_size) {
        uint8_t digests[kSideBySide][16];
        const size_t count = std::min(n / block_size, kSideBySide);
        md4_digest_many(p, block_size, count, block_size, &digests[0][0]);
        for (size_t i = 0; i < count; ++i) {
            putRecord(p, block_size, digests[i]);
            p += block_size;
            n -= block_size;
        }
    }
    if (n != 0) {
        std::memcpy(read_buffer + read_buffer_size, p, n);
        read_buffer_size += n;
    }
    if (write_buffer_size == (header_pending ? kHeaderSize : 0)) return 0;  // no record yet
    header_pending = false;
    return fd_aio_write(&aio, fd.handle, write_buffer, write_buffer_size);
}

int SignatureHandler::wait() {
    // A header still held back means that no write is in flight.
    if (write_buffer_size == 0 || header_pending) return 0;
    size_t expected = write_buffer_size;
    write_buffer_size = 0;
    return fd_aio_wait(&aio) == int64_t(expected) ? 0 : -1;
}

int SignatureHandler::end() {
    if (fd_aio_busy(&aio)) fd_aio_wait(&aio);
    // Whatever an update handed to the write above is gone; a header held back stays.
    if (!header_pending) write_buffer_size = 0;
    int rc = 0;
    if (fd_is_open(fd) && read_buffer_size != 0) {
        if (GrowBlock(&write_buffer, &write_buffer_capacity, write_buffer_size + hash_size + 4,
                      false)) {
            updateBlock(read_buffer, read_buffer_size);
        } else {
            write_buffer_size = 0;
            rc = -1;
        }
    }
    if (rc == 0 && fd_is_open(fd) && write_buffer_size != 0 &&
        (fd_aio_write(&aio, fd.handle, write_buffer, write_buffer_size) < 0 ||
         fd_aio_wait(&aio) != int64_t(write_buffer_size)))
        rc = -1;
    header_pending = false;
    write_buffer_size = 0;
    read_buffer_size = 0;
    fd_close(&fd);
    return rc;
}

// ---- DeltaHandler

DeltaHandler::DeltaHandler(const ustring& delta_path, const ustring& signature_path)
    : delta_file(delta_path), signature_file(signature_path) {}

DeltaHandler::~DeltaHandler() {
    std::free(read_buffer);
    std::free(write_buffer);
}

void DeltaHandler::releaseTables() {
    std::vector<uint8_t>().swap(sig_body);
    std::vector<DeltaBlock>().swap(sig_stat);
    std::vector<uint64_t>().swap(filter);
    sig_block_count = 0;
}

int DeltaHandler::begin() {
    if (!GrowBlock(&write_buffer, &write_buffer_capacity, 500, false) ||
        !GrowBlock(&read_buffer, &read_buffer_capacity, 500, false))
        return -1;
    if (loadSignature() < 0) return -1;
    if (fd_open_write(delta_file, &fd) < 0) return -1;
    uint8_t magic[4];
    rs_put_u32(magic, RSConstant::MAGIC_DELTA);
    return WriteExactly(fd, magic, 4) ? 0 : -1;
}

int DeltaHandler::loadSignature() {
    fd_t f;
    if (fd_open_read(signature_file, &f) < 0) return -1;
    int rc = loadHeader(f);
    if (rc == 0) rc = loadBody(f);
    fd_close(&f);
    return rc;
}

int DeltaHandler::loadHeader(fd_t f) {
    uint8_t header[12];
    if (ReadFully(f, header, sizeof header) != int64_t(sizeof header)) return -1;
    uint32_t magic = rs_get_u32(header);
    block_size = rs_get_u32(header + 4);
    hash_size = rs_get_u32(header + 8);
    if (magic != RSConstant::MAGIC_SIGNATURE) {
        API_FAIL("invalid signature header\n", __LINE__);
        return -1;
    }
    if (block_size == 0 || block_size > kMaxBlockSize) {
        API_FAIL("invalid signature block size\n", __LINE__);
        return -1;
    }
    if (hash_size < 1 || hash_size > 16) {
        API_FAIL("invalid signature hash size\n", __LINE__);
        return -1;
    }
    return 0;
}

int DeltaHandler::loadBody(fd_t f) {
    uint64_t length = 0;
    if (fd_stat(f, &length) < 0) {
        API_FAIL("fd_stat: Error Code %d\n", __LINE__, errno);
        return -1;
    }
    uint64_t body = length > 12 ? length - 12 : 0;
    if (body > SIZE_MAX / 2) return -1;  // cannot be held in memory
    size_t record = hash_size + 4;
    try {
        sig_body.resize(size_t(body));
        int64_t got = ReadFully(f, sig_body.data(), sig_body.size());
        if (got != int64_t(body)) {
            if (got >= 0) errno = EIO;  // shorter than its length said
            API_FAIL("fd_read: Error Code %d\n", __LINE__, errno);
            releaseTables();
            return -1;
        }
        sig_block_count = size_t(body) / record;  // a cut-off last record is ignored
        sig_stat.resize(sig_block_count);
        for (size_t i = 0; i < sig_block_count; ++i)
            sig_stat[i] = DeltaBlock{rs_get_u32(&sig_body[i * record]), i};
        // Equal weak sums are ordered by strong sum, so that a search finds the strong sum in
        // logarithmic time even when many blocks share one weak sum; equal pairs stay in block
        // order, so the first block with both sums is the one a match takes.
        const uint8_t* body = sig_body.data();
        std::sort(sig_stat.begin(), sig_stat.end(), [body, record, this](const DeltaBlock& x, const DeltaBlock& y) {
            if (x.weaksum != y.weaksum) return x.weaksum < y.weaksum;
            int c = std::memcmp(body + x.index * record + 4, body + y.index * record + 4, hash_size);
            return c != 0 ? c < 0 : x.index < y.index;
        });
        // About 32 filter bits per basis block (a false "maybe" at about one position in a
        // thousand), in a power of two of words, at least eight.
        filter_bits_log2 = 9;
        while (filter_bits_log2 < 40 && (uint64_t(1) << filter_bits_log2) < uint64_t(sig_block_count) * 32)
            ++filter_bits_log2;
        filter.assign(size_t(1) << (filter_bits_log2 - 6), 0);
        const unsigned shift = filterShift();
        for (const DeltaBlock& e : sig_stat) {
            uint64_t word, mask;
            FilterProbe(e.weaksum, shift, &word, &mask);
            filter[word] |= mask;
        }
    } catch (const std::bad_alloc&) {
        releaseTables();
        return -1;
    }
    return 0;
}

inline bool DeltaHandler::mayMatch(uint32_t weak) const {
    return FilterTest(filter.data(), filterShift(), weak);
}

int DeltaHandler::appendWriteBuffer(const void* bytes, size_t n) {
    // Grown geometrically: alternating matches and literals would otherwise realloc per command.
    if (!GrowBlock(&write_buffer, &write_buffer_capacity, write_buffer_size + n, true)) {
        write_buffer_size = 0;
        return -1;
    }
    std::memcpy(write_buffer + write_buffer_size, bytes, n);
    write_buffer_size += n;
    return 0;
}

int DeltaHandler::clearMatch() {
    if (match_count == 0) return 0;
    uint8_t cmd[17];
    size_t len = RSConstant::encodeCopy(uint64_t(match_start) * block_size, uint64_t(match_count) * block_size, cmd);
    match_count = 0;
    match_start = 0;
    match_possibility.clear();
    return appendWriteBuffer(cmd, len);
}

int DeltaHandler::clearMismatch(const uint8_t* p) {
    if (mismatch_start == nullptr) return 0;
    size_t n = size_t(p - mismatch_start);
    const uint8_t* from = mismatch_start;
    mismatch_start = nullptr;
    uint8_t cmd[9];
    size_t len = RSConstant::encodeLiteral(n, cmd);
    // One growth for header and bytes together.
    if (!GrowBlock(&write_buffer, &write_buffer_capacity, write_buffer_size + len + n, true)) {
        write_buffer_size = 0;
        return -1;
    }
    if (appendWriteBuffer(cmd, len) < 0) return -1;
    return appendWriteBuffer(from, n);
}

const uint8_t* DeltaHandler::strongSum(const uint8_t* p) {
    // A window whose strong sum is asked for has just matched on its weak sum, and is mostly
    // the start of a run of matching blocks: the sums of the blocks that follow it are computed
    // with it, side by side, where the processor does that for the price of about two.
    if (digest_at != nullptr && p >= digest_at && size_t(p - digest_at) % block_size == 0) {
        const size_t k = size_t(p - digest_at) / block_size;
        if (k < digest_count) return digests[k];
    }
    const uint8_t* end = read_buffer + read_buffer_size;
    size_t count = md4_side_by_side() > 1 ? std::min<size_t>(size_t(end - p) / block_size, kAhead) : 1;
    if (count == 0) count = 1;
    md4_digest_many(p, block_size, count, block_size, &digests[0][0]);
    digest_at = p;
    digest_count = count;
    return digests[0];
}

int DeltaHandler::findMatch(const uint8_t* p) {
    match_possibility.clear();
    match_start = 0;
    match_count = 0;
    uint32_t weak = checksum.digest();
    if (sig_block_count == 0 || !mayMatch(weak)) return 0;
    auto it = std::lower_bound(sig_stat.begin(), sig_stat.end(), weak,
                               [](const DeltaBlock& e, uint32_t w) { return e.weaksum < w; });
    if (it == sig_stat.end() || it->weaksum != weak) return 0;
    // Among the entries with this weak sum (sorted by strong sum, then block number), the
    // first whose strong sum is not below the window's.
    const uint8_t* strong = strongSum(p);
    const uint8_t* body = sig_body.data();
    const size_t record = hash_size + 4, n = hash_size;
    it = std::lower_bound(it, sig_stat.end(), weak, [&](const DeltaBlock& e, uint32_t w) {
        return e.weaksum < w || (e.weaksum == w && std::memcmp(body + e.index * record + 4, strong, n) < 0);
    });
    if (it == sig_stat.end() || it->weaksum != weak || std::memcmp(body + it->index * record + 4, strong, n) != 0)
        return 0;
    match_possibility.push_back(it->index);
    checksum.clear();
    match_start = it->index;
    match_count = 1;
    return 1;
}

int DeltaHandler::extendMatch(const uint8_t* p) {
    uint32_t weak = checksum.digest();
    size_t record = hash_size + 4;
    auto keep = match_possibility.begin();
    for (size_t c : match_possibility) {
        size_t next = c + match_count;
        if (next >= sig_block_count) continue;
        const uint8_t* rec = &sig_body[next * record];
        if (rs_get_u32(rec) != weak) continue;
        // Kept for findMatch at the same position when the match ends here.
        if (std::memcmp(rec + 4, strongSum(p), hash_size) != 0) continue;
        *keep++ = c;
    }
    match_possibility.erase(keep, match_possibility.end());
    if (match_possibility.empty()) return 0;
    checksum.clear();
    match_start = match_possibility.front();
    ++match_count;
    return 1;
}

int DeltaHandler::matchBlock(const uint8_t* p) {
    if (match_count != 0) {
        if (extendMatch(p)) return 1;
        if (clearMatch() < 0) return -1;
    }
    if (findMatch(p) == 0) {
        if (mismatch_start == nullptr) mismatch_start = p;
        return 0;
    }
    return clearMismatch(p) < 0 ? -1 : 1;
}

int DeltaHandler::update(const void* bytes, size_t n) {
    digest_at = nullptr;  // the buffer may move or change below
    if (!GrowBlock(&read_buffer, &read_buffer_capacity, read_buffer_size + n, false)) {
        read_buffer_size = 0;
        return -1;
    }
    std::memcpy(read_buffer + read_buffer_size, bytes, n);
    const size_t carried = read_buffer_size;
    read_buffer_size += n;
    if (read_buffer_size < block_size) {
        checksum.update(read_buffer + carried, n);
        return 0;
    }
    const uint8_t* p = read_buffer;
    size_t size = read_buffer_size;
    checksum.update(read_buffer + carried, block_size - checksum.count);
    for (;;) {
        if (match_count == 0) {
            // Unmatched content: slide the window while the filter rules every position out,
            // without the general path's bookkeeping.
            uint32_t a = checksum.a, b = checksum.b;
            const uint32_t count = uint32_t(block_size);
            const uint64_t* bits = filter.data();
            const unsigned shift = filterShift();
            const uint8_t* const entry = p;
            bool filter_hit = false;
            for (;;) {
                if (FilterTest(bits, shift, (a & 0xFFFF) | (b << 16))) {
                    filter_hit = true;
                    break;
                }
                uint32_t out = uint32_t(p[0]) + RSRollingChecksum::CHAR_OFFSET;
                ++p;
                --size;
                a -= out;
                b -= count * out;
                if (size < block_size) break;
                a += uint32_t(p[block_size - 1]) + RSRollingChecksum::CHAR_OFFSET;
                b += a;
            }
            // Every position passed over was a miss; the first of them starts the literal.
            if (p != entry && mismatch_start == nullptr) mismatch_start = entry;
            checksum.a = a;
            checksum.b = b;
            checksum.count = filter_hit ? block_size : block_size - 1;
            if (!filter_hit) break;
        }
        int m = matchBlock(p);
        if (m < 0) {
            write_buffer_size = 0;
            mismatch_start = nullptr;
            return -1;
        }
        if (m == 0) {
            checksum.roll_out(p[0]);
            ++p;
            --size;
            if (size < block_size) break;
            checksum.roll_in(p[block_size - 1]);
        } else {
            p += block_size;
            size -= block_size;
            if (size < block_size) {
                checksum.update(p, size);
                break;
            }
            checksum.update(p, block_size);
        }
    }
    if (clearMismatch(p) < 0) return -1;
    std::memmove(read_buffer, p, size);
    read_buffer_size = size;
    if (write_buffer_size == 0) return 0;
    return fd_aio_write(&aio, fd.handle, write_buffer, write_buffer_size);
}

int DeltaHandler::wait() {
    if (write_buffer_size == 0) return 0;
    size_t expected = write_buffer_size;
    write_buffer_size = 0;
    return fd_aio_wait(&aio) == int64_t(expected) ? 0 : -1;
}

int DeltaHandler::end() {
    digest_at = nullptr;
    if (fd_aio_busy(&aio)) fd_aio_wait(&aio);
    write_buffer_size = 0;  // whatever was there was handed to the write above
    mismatch_start = nullptr;
    int rc = 0;
    if (fd_is_open(fd)) {
        if (match_count != 0) {
            if (clearMatch() < 0) {
                rc = -1;
            } else if (!WriteExactly(fd, write_buffer, write_buffer_size)) {
                API_FAIL("fd_write: Error Code %d\n", __LINE__, errno);
                rc = -1;
            }
            write_buffer_size = 0;
        }
        if (rc == 0 && read_buffer_size != 0) {
            // The tail, shorter than a block, is never compared with the basis.
            uint8_t cmd[9];
            size_t len = RSConstant::encodeLiteral(read_buffer_size, cmd);
            if (!WriteExactly(fd, cmd, len)) {
                API_FAIL("fd_write: Error Code %d\n", __LINE__, errno);
                rc = -1;
            } else if (!WriteExactly(fd, read_buffer, read_buffer_size)) {
                API_FAIL("fd_write: Error Code %d\n", __LINE__, errno);
                rc = -1;
            }
        }
        if (rc == 0) {
            uint8_t end_cmd = RSConstant::OP_END;
            if (!WriteExactly(fd, &end_cmd, 1)) {
                API_FAIL("fd_write_int: Error Code %d\n", __LINE__, errno);
                rc = -1;
            }
        }
    }
    read_buffer_size = 0;
    match_count = 0;
    match_start = 0;
    match_possibility.clear();
    checksum.clear();
    releaseTables();
    std::free(read_buffer);
    std::free(write_buffer);
    read_buffer = write_buffer = nullptr;
    read_buffer_capacity = write_buffer_capacity = 0;
    fd_close(&fd);
    return rc;
}

// ---- FileReader

FileReader::FileReader() = default;
FileReader::~FileReader() = default;

void FileReader::setCopyHandler(const ustring& path) { copy_handler = std::make_unique<CopyHandler>(path); }

void FileReader::setMD4HashHandler(ustring& result) {
    md4_hash_handler = std::make_unique<MD4HashHandler>();
    md4_hash_handler->result_string = &result;
}

void FileReader::setSignatureHandler(const ustring& path, size_t block_size, size_t hash_size,
                                     int handed) {
    signature_handler = std::make_unique<SignatureHandler>(path, handed);
    signature_handler->setBlockSize(block_size);
    signature_handler->setHashSize(hash_size);
}

void FileReader::setDeltaHandler(const ustring& delta_path, const ustring& signature_path) {
    delta_handler = std::make_unique<DeltaHandler>(delta_path, signature_path);
}

// Each step goes to every handler that is set, in the order copy, delta, signature, hash, even
// after an earlier one failed. A large chunk is worked on by every handler at once: the copy's
// write on its own helper, and the delta, the signature and the hash each as a job on a helper
// of the reader's, so a pass costs about its slowest handler's time, not the sum of them all,
// and the reader meanwhile fetches the next chunk (feed). A small chunk is handled at once on
// the caller's thread: a small file never starts a thread.
#define FOR_EACH_HANDLER(call)                                      \
    int rc = 0;                                                     \
    if (copy_handler && copy_handler->call < 0) rc = -1;            \
    if (delta_handler && delta_handler->call < 0) rc = -1;          \
    if (signature_handler && signature_handler->call < 0) rc = -1;  \
    if (md4_hash_handler && md4_hash_handler->call < 0) rc = -1;    \
    return rc < 0 ? ERROR_HANDLER_CALL : 0

int FileReader::begin() {
    // The copy's write overlaps the other handlers and the next read; the delta's and the
    // signature's writes are done at once by whoever runs their update, a job for large chunks.
    if (copy_handler) copy_handler->aio.use_helper = true;
    if (delta_handler) delta_handler->aio.use_helper = false;
    if (signature_handler) signature_handler->aio.use_helper = false;
    FOR_EACH_HANDLER(begin());
}

int FileReader::update(const void* bytes, size_t n) {
    int rc = 0;
    if (copy_handler && copy_handler->update(bytes, n) < 0) rc = -1;
    const bool parallel = n >= kParallelChunk;
    auto run = [&](auto* handler, fd_job_t& job) {
        if (handler == nullptr) return;
        if (parallel)
            fd_job_start(&job, [handler, bytes, n] { return handler->update(bytes, n); });
        else if (handler->update(bytes, n) < 0)
            rc = -1;
    };
    run(delta_handler.get(), delta_job);
    run(signature_handler.get(), signature_job);
    run(md4_hash_handler.get(), md4_job);
    return rc < 0 ? ERROR_HANDLER_CALL : 0;
}

int FileReader::wait() {
    // A job's result is its handler's update result; 0 when the chunk was handled at once.
    int rc = 0;
    if (fd_job_wait(&delta_job) < 0) rc = -1;
    if (fd_job_wait(&signature_job) < 0) rc = -1;
    if (fd_job_wait(&md4_job) < 0) rc = -1;
    if (copy_handler && copy_handler->wait() < 0) rc = -1;
    if (delta_handler && delta_handler->wait() < 0) rc = -1;
    if (signature_handler && signature_handler->wait() < 0) rc = -1;
    if (md4_hash_handler && md4_hash_handler->wait() < 0) rc = -1;
    return rc < 0 ? ERROR_HANDLER_CALL : 0;
}

int FileReader::end() {
    settle();
    FOR_EACH_HANDLER(end());
}

int FileReader::feed(const void* bytes, size_t n) {
    if (in_flight) {
        in_flight = false;
        if (wait() < 0) return ERROR_HANDLER_CALL;
        // Looked at once more after the wait, so a flag set meanwhile stops the pass before
        // this chunk, as it would without the read-ahead.
        if (aborted()) return ERROR_ABORT;
    }
    in_flight = true;  // waited for even when a handler failed to take it
    return update(bytes, n);
}

int FileReader::settle() {
    if (!in_flight) return 0;
    in_flight = false;
    return wait();
}

#undef FOR_EACH_HANDLER

// ---- SimpleFileReader

SimpleFileReader::~SimpleFileReader() {
    if (handed_file >= 0 && !handed_lent) ::close(handed_file);
}

void SimpleFileReader::setFile(const ustring& path, int handed, bool lent,
                               const struct stat* known) {
    if (handed_file >= 0 && !handed_lent) ::close(handed_file);
    file = path;
    handed_file = handed;
    handed_lent = lent;
    handed_known = handed >= 0 && known != nullptr;
    if (handed_known) handed_stat = *known;
}

int SimpleFileReader::readFile() {
    if (file.empty()) return ERROR_ARGUMENT;
    int rc = begin() < 0 ? ERROR_HANDLER_CALL : 0;
    fd_t in;
    // Two chunk buffers: the handlers work on one while the next chunk is read into the other.
    // The second is allocated only once a first full chunk shows that the file goes on.
    uint8_t* buffers[2] = {nullptr, nullptr};
    size_t chunk = kChunk;
    uint64_t size = 0;
    bool lent = false;  // `in` stays the caller's
    if (rc == 0) {
        const int handed = std::exchange(handed_file, -1);
        lent = handed >= 0 && std::exchange(handed_lent, false);
        const bool known = std::exchange(handed_known, false);
        if ((handed >= 0 ? fd_adopt_read(handed, &in, &size, !lent, known ? &handed_stat : nullptr)
                         : fd_open_read(file, &in, &size)) < 0)
            rc = ERROR_SYSTEM_CALL;
    }
    if (rc == 0) chunk = ChunkFor(size);
    if (rc == 0 && (buffers[0] = static_cast<uint8_t*>(std::malloc(chunk))) == nullptr) rc = ERROR_SYSTEM_CALL;
    for (int k = 0; rc == 0; k ^= 1) {
        if (aborted()) {
            rc = ERROR_ABORT;
            break;
        }
        if (buffers[k] == nullptr && (buffers[k] = static_cast<uint8_t*>(std::malloc(chunk))) == nullptr) {
            rc = ERROR_SYSTEM_CALL;
            break;
        }
        int64_t n = fd_read(in.handle, buffers[k], chunk);
        if (n < 0) {
            rc = ERROR_SYSTEM_CALL;
            break;
        }
        if (n == 0) break;
        rc = feed(buffers[k], size_t(n));
    }
    if (settle() < 0 && rc == 0) rc = ERROR_HANDLER_CALL;
    // The handlers finish any write still in flight before the buffers go.
    if (end() < 0 && rc == 0) rc = ERROR_HANDLER_CALL;
    if (!lent) fd_close(&in);
    std::free(buffers[0]);
    std::free(buffers[1]);
    return rc;
}

// ---- StreamReader

int StreamReader::start() { return begin() < 0 ? ERROR_HANDLER_CALL : 0; }

int StreamReader::push(const void* bytes, size_t n) {
    if (aborted()) return ERROR_ABORT;
    return feed(bytes, n);
}

int StreamReader::finish() {
    int rc = settle() < 0 ? ERROR_HANDLER_CALL : 0;
    if (end() < 0 && rc == 0) rc = ERROR_HANDLER_CALL;
    return rc;
}

// ---- DeltaFileReader

namespace {

// A range of the basis that the patch copied, and where its bytes begin in the new file.
struct Block {
    uint64_t start;
    uint64_t length;
    uint64_t new_start;
    uint64_t end() const { return start + length; }
};

Block Cut(const Block& b, uint64_t from, uint64_t to) { return Block{from, to - from, b.new_start + (from - b.start)}; }

}  // namespace

struct DeltaFileReaderImpl {
    ustring patch_file;
    ustring basis_file;
    ustring rpatch_file;
    fd_t patch_fd;
    fd_bio_t patch_bio;
    uint64_t patch_offset = 0;
    fd_t basis_fd;
    fd_t rpatch_fd;
    fd_bio_t rpatch_bio;
    uint64_t new_offset = 0;          // bytes of the new file produced so far
    uint64_t size_limit = UINT64_MAX;  // the most the new file may grow to
    std::map<uint64_t, Block> blocks;  // copied basis ranges by start, never overlapping
    // The new file's bytes go to the handlers in chunks of `chunk` bytes (kChunk, or less when
    // the size limit says the file is small), two buffers taking turns: commands fill
    // chunks[current] while the handlers work on the other one.
    size_t chunk = kChunk;
    uint8_t* chunks[2] = {nullptr, nullptr};
    int current = 0;
    size_t filled = 0;  // bytes held in chunks[current]
    // The basis hash, when asked for (null otherwise): every basis byte below basis_hashed
    // is in basis_md4 or in a piece on its way there, in the order of the file.
    ustring* basis_hash = nullptr;
    struct stat* basis_opened = nullptr;
    MD4Context basis_md4;
    uint64_t basis_hashed = 0;
    struct Piece {
        const uint8_t* bytes;
        size_t n;
    };
    std::vector<Piece> basis_pieces;   // of chunks[current], in basis order
    std::vector<Piece> basis_in_job;   // of the chunk the handlers have, on basis_job
    uint8_t* basis_scratch = nullptr;  // for the bytes no copy reads
    fd_job_t basis_job;

    void insertSameBlock(Block nb);
};

namespace {

constexpr size_t kBasisScratch = 1048576;

// The same file, unchanged in size and times, by two fstat results.
bool SameState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// Keeps every basis byte in at most one range: where the new range overlaps a kept one, the
// overlapping bytes stay with the longer of the two (the kept one when they are equal).
void DeltaFileReaderImpl::insertSameBlock(Block nb) {
    if (nb.length == 0) return;
    std::vector<Block> pieces{nb};  // what is left of the new range
    std::vector<Block> trimmed;     // remains of kept ranges that lost bytes to it
    auto it = blocks.upper_bound(nb.start);
    if (it != blocks.begin() && std::prev(it)->second.end() > nb.start) --it;
    while (it != blocks.end() && it->first < nb.end()) {
        Block e = it->second;
        if (nb.length > e.length) {
            it = blocks.erase(it);
            if (e.start < nb.start) trimmed.push_back(Cut(e, e.start, nb.start));
            if (e.end() > nb.end()) trimmed.push_back(Cut(e, nb.end(), e.end()));
        } else {
            std::vector<Block> rest;
            for (const Block& p : pieces) {
                if (p.end() <= e.start || p.start >= e.end()) {
                    rest.push_back(p);
                    continue;
                }
                if (p.start < e.start) rest.push_back(Cut(p, p.start, e.start));
                if (p.end() > e.end()) rest.push_back(Cut(p, e.end(), p.end()));
            }
            pieces.swap(rest);
            ++it;
        }
    }
    for (const Block& b : trimmed) blocks.emplace(b.start, b);
    for (const Block& b : pieces) blocks.emplace(b.start, b);
}

DeltaFileReader::DeltaFileReader() : impl(std::make_unique<DeltaFileReaderImpl>()) {}

DeltaFileReader::~DeltaFileReader() {
    fd_close(&impl->patch_fd);
    fd_close(&impl->basis_fd);
    fd_close(&impl->rpatch_fd);
}

void DeltaFileReader::setFile(const ustring& patch_path, const ustring& basis_path) {
    impl->patch_file = patch_path;
    impl->basis_file = basis_path;
}

void DeltaFileReader::setReverseDeltaFile(const ustring& path) { impl->rpatch_file = path; }

void DeltaFileReader::setSizeLimit(uint64_t bytes) { impl->size_limit = bytes; }

void DeltaFileReader::setBasisHash(ustring& result, struct stat& opened) {
    impl->basis_hash = &result;
    impl->basis_opened = &opened;
    result.clear();
    md4_init(&impl->basis_md4);
    impl->basis_hashed = 0;
}

int DeltaFileReader::handBasisPieces(bool wait_only) {
    DeltaFileReaderImpl& d = *impl;
    if (d.basis_hash == nullptr) return 0;
    fd_job_wait(&d.basis_job);
    d.basis_in_job.clear();
    if (wait_only || d.basis_pieces.empty()) return 0;
    size_t bytes = 0;
    for (const auto& piece : d.basis_pieces) bytes += piece.n;
    if (bytes < kParallelChunk) {
        // A small chunk is hashed at once: a small file never starts a thread.
        for (const auto& piece : d.basis_pieces) md4_update(&d.basis_md4, piece.bytes, piece.n);
        d.basis_pieces.clear();
        return 0;
    }
    d.basis_in_job.swap(d.basis_pieces);
    fd_job_start(&d.basis_job, [&d] {
        for (const auto& piece : d.basis_in_job) md4_update(&d.basis_md4, piece.bytes, piece.n);
        return 0;
    });
    return 0;
}

int DeltaFileReader::hashBasisUpTo(uint64_t until) {
    DeltaFileReaderImpl& d = *impl;
    handBasisPieces(true);
    for (const auto& piece : d.basis_pieces) md4_update(&d.basis_md4, piece.bytes, piece.n);
    d.basis_pieces.clear();
    if (until <= d.basis_hashed) return 0;
    if (d.basis_scratch == nullptr &&
        (d.basis_scratch = static_cast<uint8_t*>(std::malloc(kBasisScratch))) == nullptr)
        return ERROR_SYSTEM_CALL;
    while (d.basis_hashed < until) {
        if (aborted()) return ERROR_ABORT;
        const size_t piece = size_t(std::min<uint64_t>(until - d.basis_hashed, kBasisScratch));
        const ssize_t r = ::pread(d.basis_fd.handle, d.basis_scratch, piece, off_t(d.basis_hashed));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            API_FAIL("pread: Error Code %d\n", __LINE__, r < 0 ? errno : 0);
            return ERROR_SYSTEM_CALL;
        }
        md4_update(&d.basis_md4, d.basis_scratch, size_t(r));
        d.basis_hashed += uint64_t(r);
    }
    return 0;
}

int DeltaFileReader::hashBasis(const uint8_t* buffer, uint64_t from, size_t n) {
    DeltaFileReaderImpl& d = *impl;
    const uint64_t to = from + n;
    if (d.basis_hash == nullptr || to <= d.basis_hashed) return 0;  // hashed already
    if (from > d.basis_hashed) {
        const int r = hashBasisUpTo(from);
        if (r != 0) return r;
    }
    const size_t skip = size_t(d.basis_hashed - from);
    d.basis_pieces.push_back({buffer + skip, n - skip});
    d.basis_hashed = to;
    return 0;
}

int DeltaFileReader::finishBasisHash(bool ok) {
    DeltaFileReaderImpl& d = *impl;
    if (d.basis_hash == nullptr) return 0;
    int rc = 0;
    struct stat now;
    if (ok && ::fstat(d.basis_fd.handle, &now) != 0) {
        API_FAIL("fstat: Error Code %d\n", __LINE__, errno);
        ok = false;
    }
    if (ok) rc = hashBasisUpTo(uint64_t(now.st_size));
    handBasisPieces(true);
    d.basis_pieces.clear();
    std::free(d.basis_scratch);
    d.basis_scratch = nullptr;
    uint8_t digest[16];
    md4_final(&d.basis_md4, digest);
    if (ok && rc == 0 && SameState(*d.basis_opened, now))
        *d.basis_hash = ustring(md4_hex(digest));
    else
        d.basis_hash->clear();
    return rc;
}

int DeltaFileReader::validateInput() {
    if (fd_open_read(impl->patch_file, &impl->patch_fd) < 0) {
        API_FAIL("fd_open_read: Error Code %d\n", __LINE__, errno);
        return ERROR_SYSTEM_CALL;
    }
    if (fd_open_read(impl->basis_file, &impl->basis_fd) < 0) {
        API_FAIL("fd_open_read: Error Code %d\n", __LINE__, errno);
        return ERROR_SYSTEM_CALL;
    }
    if (impl->basis_hash != nullptr && ::fstat(impl->basis_fd.handle, impl->basis_opened) != 0) {
        API_FAIL("fstat: Error Code %d\n", __LINE__, errno);
        return ERROR_SYSTEM_CALL;
    }
    try {
        fd_bio_load(&impl->patch_bio, impl->patch_fd, kRing);
    } catch (const std::bad_alloc&) {
        return ERROR_SYSTEM_CALL;
    }
    uint8_t magic[4];
    if (fd_bio_read(&impl->patch_bio, magic, 4) < 0) {
        API_FAIL("fd_bio_read<int>: Error Code %d\n", __LINE__, errno);
        return ERROR_SYSTEM_CALL;
    }
    impl->patch_offset += 4;
    uint32_t value = rs_get_u32(magic);
    if (value != RSConstant::MAGIC_DELTA) {
        API_FAIL("invalid patch file (%x)\n", __LINE__, value);
        return ERROR_FILE_FORMAT;
    }
    return 0;
}

int DeltaFileReader::readPatchCommand(PatchCommand* command) {
    uint8_t byte;
    if (fd_bio_read(&impl->patch_bio, &byte, 1) < 0) {
        API_FAIL("expect command byte\n", __LINE__);
        return ERROR_SYSTEM_CALL;
    }
    impl->patch_offset += 1;
    const RSConstant::CmdInfo& info = RSConstant::getInfo(byte);
    uint8_t raw[8];
    uint64_t param1 = 0, param2 = 0;
    if (info.len_1 != 0) {
        if (fd_bio_read(&impl->patch_bio, raw, info.len_1) < 0) {
            API_FAIL("expect parameter 1 with %u bytes\n", __LINE__, unsigned(info.len_1));
            return ERROR_SYSTEM_CALL;
        }
        impl->patch_offset += info.len_1;
        param1 = GetBE(raw, info.len_1);
    }
    if (info.len_2 != 0) {
        if (fd_bio_read(&impl->patch_bio, raw, info.len_2) < 0) {
            API_FAIL("expect parameter 2 with %u bytes\n", __LINE__, unsigned(info.len_2));
            return ERROR_SYSTEM_CALL;
        }
        impl->patch_offset += info.len_2;
        param2 = GetBE(raw, info.len_2);
    }
    switch (info.type) {
    case RSConstant::KIND_LITERAL:
        command->setLiteral(impl->patch_offset, info.immediate != 0 ? info.immediate : param1);
        return 1;
    case RSConstant::KIND_COPY:
        command->setCopy(param1, param2);
        return 1;
    case RSConstant::KIND_END:
        return 0;
    default:
        API_FAIL("unexpected kind: %u\n", __LINE__, unsigned(info.type));
        return ERROR_FILE_FORMAT;
    }
}

int DeltaFileReader::nextChunk(bool more) {
    DeltaFileReaderImpl& d = *impl;
    if (d.filled != 0) {
        const int r = feed(d.chunks[d.current], d.filled);
        // The other buffer is filled next: the helper is done with its pieces first.
        handBasisPieces(false);
        d.current ^= 1;
        d.filled = 0;
        if (r < 0) return r;
    }
    if (more && d.chunks[d.current] == nullptr &&
        (d.chunks[d.current] = static_cast<uint8_t*>(std::malloc(d.chunk))) == nullptr)
        return ERROR_SYSTEM_CALL;
    return 0;
}

int DeltaFileReader::doPatchCommand(const PatchCommand& command) {
    DeltaFileReaderImpl& d = *impl;
    if (command.isCopy() && fd_seek(d.basis_fd, command.start) < 0) {
        API_FAIL("fd_seek: Error Code %d\n", __LINE__, errno);
        API_FAIL("fd_seek: offset = %llu\n", __LINE__, (unsigned long long)command.start);
        return ERROR_SYSTEM_CALL;
    }
    // Streamed piece by piece into the chunk being filled: a length from the patch never
    // decides an allocation, and short commands add up to full chunks for the handlers.
    uint64_t left = command.length;
    while (left != 0) {
        if (aborted()) return ERROR_ABORT;
        if (d.filled == d.chunk) {
            const int r = nextChunk(true);
            if (r != 0) return r;
        }
        uint8_t* buffer = d.chunks[d.current] + d.filled;
        size_t piece = size_t(std::min<uint64_t>(left, d.chunk - d.filled));
        if (command.isLiteral()) {
            if (fd_bio_read(&d.patch_bio, buffer, piece) < 0) {
                API_FAIL("fd_bio_read: Error Code %d\n", __LINE__, errno);
                API_FAIL("fd_bio_read: offset = %llu, length = %u\n", __LINE__,
                         (unsigned long long)d.patch_offset, unsigned(piece));
                return ERROR_SYSTEM_CALL;
            }
            d.patch_offset += piece;
        } else {
            size_t got = 0;
            int64_t r = 0;
            while (got < piece && (r = fd_read(d.basis_fd.handle, buffer + got, piece - got)) > 0)
                got += size_t(r);
            if (got != piece) {
                // A copy reaching past the end of the basis lands here.
                int err = r < 0 ? errno : 0;
                API_FAIL("fd_read: Error Code %d\n", __LINE__, err);
                API_FAIL("fd_read: length = %u, return code = %d\n", __LINE__, unsigned(piece),
                         int(r < 0 ? r : int64_t(got)));
                return ERROR_SYSTEM_CALL;
            }
            const int h = hashBasis(buffer, command.start + (command.length - left), piece);
            if (h != 0) return h;
        }
        d.filled += piece;
        left -= piece;
    }
    return 0;
}

int DeltaFileReader::writeReverseDelta(uint8_t* buffer, size_t buffer_size) {
    DeltaFileReaderImpl& d = *impl;
    uint64_t basis_size = 0;
    if (fd_stat(d.basis_fd, &basis_size) < 0) {
        API_FAIL("fd_stat: Error Code %d\n", __LINE__, errno);
        return ERROR_SYSTEM_CALL;
    }
    if (fd_open_write(d.rpatch_file, &d.rpatch_fd) < 0) {
        API_FAIL("fd_open_write: Error Code %d\n", __LINE__, errno);
        return ERROR_SYSTEM_CALL;
    }
    int rc = 0;
    try {
        fd_bio_load(&d.rpatch_bio, d.rpatch_fd, kRing);
    } catch (const std::bad_alloc&) {
        rc = ERROR_SYSTEM_CALL;
    }
    auto put = [&](const void* bytes, size_t n) {
        if (fd_bio_write(&d.rpatch_bio, bytes, n) < 0) {
            API_FAIL("fd_bio_write: Error Code %d\n", __LINE__, errno);
            return false;
        }
        return true;
    };
    // A literal of the basis bytes [from, to), read in pieces of at most the buffer's size.
    auto literal = [&](uint64_t from, uint64_t to) -> int {
        uint8_t cmd[9];
        if (!put(cmd, RSConstant::encodeLiteral(to - from, cmd))) return ERROR_SYSTEM_CALL;
        if (fd_seek(d.basis_fd, from) < 0) {
            API_FAIL("fd_seek: Error Code %d\n", __LINE__, errno);
            return ERROR_SYSTEM_CALL;
        }
        while (from < to) {
            if (aborted()) return ERROR_ABORT;
            size_t piece = size_t(std::min<uint64_t>(to - from, buffer_size));
            if (ReadFully(d.basis_fd, buffer, piece) != int64_t(piece)) {
                API_FAIL("fd_read: Error Code %d\n", __LINE__, errno);
                return ERROR_SYSTEM_CALL;
            }
            if (!put(buffer, piece)) return ERROR_SYSTEM_CALL;
            from += piece;
        }
        return 0;
    };
    if (rc == 0) {
        uint8_t magic[4];
        rs_put_u32(magic, RSConstant::MAGIC_DELTA);
        if (fd_bio_write(&d.rpatch_bio, magic, 4) < 0) {
            API_FAIL("fd_bio_write_int<uint32_t>: Error Code %d\n", __LINE__, errno);
            rc = ERROR_SYSTEM_CALL;
        }
    }
    uint64_t pos = 0;
    for (auto it = d.blocks.begin(); rc == 0 && it != d.blocks.end(); ++it) {
        const Block& b = it->second;
        if (b.start > pos) rc = literal(pos, b.start);
        if (rc != 0) break;
        uint8_t cmd[17];
        if (!put(cmd, RSConstant::encodeCopy(b.new_start, b.length, cmd))) rc = ERROR_SYSTEM_CALL;
        pos = b.end();
    }
    if (rc == 0 && basis_size > pos) rc = literal(pos, basis_size);
    if (rc == 0) {
        uint8_t end_cmd = RSConstant::OP_END;
        if (!put(&end_cmd, 1)) rc = ERROR_SYSTEM_CALL;
    }
    if (d.rpatch_bio.w_buffer != nullptr && fd_bio_flush(&d.rpatch_bio) < 0) {
        if (rc == 0) API_FAIL("fd_bio_write: Error Code %d\n", __LINE__, errno);
        if (rc == 0) rc = ERROR_SYSTEM_CALL;
    }
    fd_bio_unload(&d.rpatch_bio);
    fd_close(&d.rpatch_fd);
    return rc;
}

int DeltaFileReader::readFile() {
    DeltaFileReaderImpl& d = *impl;
    if (d.basis_file.empty() || d.patch_file.empty()) {
        API_FAIL("invalid arguments (basis_file = '%s', patch_file = '%s'\n", __LINE__, d.basis_file.c_str_utf8(),
                 d.patch_file.c_str_utf8());
        return ERROR_ARGUMENT;
    }
    int rc = begin() < 0 ? ERROR_HANDLER_CALL : 0;
    if (rc == 0) rc = validateInput();
    d.chunk = ChunkFor(d.size_limit);
    if (rc == 0) rc = nextChunk(true);
    const bool reverse = !d.rpatch_file.empty();
    while (rc == 0) {
        if (aborted()) {
            rc = ERROR_ABORT;
            break;
        }
        PatchCommand command;
        int r = readPatchCommand(&command);
        if (r <= 0) {
            rc = r;
            break;
        }
        // Checked before the command runs, so nothing past the limit is ever written.
        if (command.length > d.size_limit - d.new_offset) {
            API_FAIL("patch output beyond the limit of %llu bytes\n", __LINE__, (unsigned long long)d.size_limit);
            rc = ERROR_SYSTEM_CALL;
            break;
        }
        rc = doPatchCommand(command);
        if (rc == 0 && reverse && command.isCopy()) {
            try {
                d.insertSameBlock(Block{command.start, command.length, d.new_offset});
            } catch (const std::bad_alloc&) {
                rc = ERROR_SYSTEM_CALL;
            }
        }
        d.new_offset += command.length;
    }
    // The bytes of the last, partly filled chunk go out on every path, as far as they came.
    const int last = nextChunk(false);
    if (rc == 0) rc = last;
    if (settle() < 0 && rc == 0) rc = ERROR_HANDLER_CALL;
    // Before the chunks go: the helper may still hash the last one.
    const int hashed = finishBasisHash(rc == 0);
    if (rc == 0) rc = hashed;
    if (rc == 0 && reverse) {
        rc = writeReverseDelta(d.chunks[0], d.chunk);
        if (rc != 0 && rc != ERROR_ABORT) rc = ERROR_SYSTEM_CALL;
    }
    if (end() < 0 && rc == 0) rc = ERROR_HANDLER_CALL;
    fd_bio_unload(&d.patch_bio);
    fd_close(&d.patch_fd);
    fd_close(&d.basis_fd);
    for (uint8_t*& chunk : d.chunks) {
        std::free(chunk);
        chunk = nullptr;
    }
    d.filled = 0;
    return rc;
}
