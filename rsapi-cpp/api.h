// The delta engine's entry points: readers that stream a file (or rebuild one from a basis and
// a patch) chunk by chunk, and the handlers that each build one output from that stream in the
// same pass: a copy, the content hash (MD4 as 32 hex digits), a signature file, and a delta file
// against an older version's signature.
//
// A reader owns its handlers and drives them: begin once, then update and wait per chunk, then
// end once, also after a failure. Handlers return 0 or -1; readers return 0 or one of
// FileReader's codes. Failures print one line each on standard error ("api (<line>): ...",
// plus the file layer's own "xio" lines); nothing here logs through the logger.
// Threads: a reader and its handlers are used by one thread; the abort flag may be set by any
// thread and is looked at between chunks, commands and pieces.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rsapi-cpp/md4.h"
#include "rsapi-cpp/rsconstant.h"
#include "rsapi-cpp/xio.h"
#include "ustring/ustring.h"

// Writes the stream to a file, which its caller flushes before use: the write-back to the disk
// is started as the file grows, so that the flush finds little left to do.
struct CopyHandler {
    explicit CopyHandler(const ustring& path);
    CopyHandler(const CopyHandler&) = delete;
    CopyHandler& operator=(const CopyHandler&) = delete;

    int begin();
    int update(const void* bytes, size_t n);
    int wait();
    int end();

    ustring file;
    fd_t fd;
    fd_aio_t aio;
    size_t pending = 0;  // bytes of the write in flight, all of which must land
    uint64_t written = 0;  // bytes written so far
    uint64_t kicked = 0;   // of them, those whose write-back to the disk has been started
};

// Computes the stream's content hash.
struct MD4HashHandler {
    MD4HashHandler();

    void setResultString(ustring* s) { result_string = s; }
    ustring getResult() const;

    int begin();
    int update(const void* bytes, size_t n);
    int wait() { return 0; }
    int end();

    MD4Context mdfour;
    uint8_t result[16];
    ustring* result_string = nullptr;  // not owned
};

// Writes the stream's signature file: a header, then one record per block of block_size bytes.
struct SignatureHandler {
    // With a descriptor (open for writing, at the start of the empty file at path), the
    // records are written through it instead of opening the path again; it is the handler's
    // to close from then on.
    explicit SignatureHandler(const ustring& path, int handed = -1);
    ~SignatureHandler();
    SignatureHandler(const SignatureHandler&) = delete;
    SignatureHandler& operator=(const SignatureHandler&) = delete;

    void setBlockSize(size_t n) {
        if (n != 0) block_size = n;
    }
    void setHashSize(size_t n) {
        if (n >= 1 && n <= 16) hash_size = n;
    }
    // Room that the records of one update of n bytes can need.
    size_t getSignatureSize(size_t n) const { return (n / block_size + 2) * (hash_size + 4); }

    int begin();
    int update(const void* bytes, size_t n);
    int wait();
    int end();

    void updateBlock(const uint8_t* block, size_t n);
    // Appends the record of a block whose strong sum (MD4 digest) is known.
    void putRecord(const uint8_t* block, size_t n, const uint8_t digest[16]);

    ustring file;
    int handed = -1;  // taken over by begin
    fd_t fd;
    fd_aio_t aio;
    size_t block_size = 2048;
    size_t hash_size = 8;
    uint8_t* write_buffer = nullptr;
    size_t write_buffer_size = 0;
    size_t write_buffer_capacity = 0;
    uint8_t* read_buffer = nullptr;  // 2 x block_size bytes
    size_t read_buffer_size = 0;
    static constexpr size_t kHeaderSize = 12;
    bool header_pending = false;  // the header waits in write_buffer for the first records
};

// One entry of the delta handler's lookup table.
struct DeltaBlock {
    uint32_t weaksum;
    size_t index;
};

// Loads an older version's signature and writes the delta that turns that version into the
// stream. The stream is scanned for runs equal to basis blocks at any byte offset with the weak
// rolling checksum, confirmed by MD4; consecutive basis blocks extend one copy command. The
// lookup table is sorted by weak sum, then strong sum, so blocks sharing a weak sum cost a
// search, not a walk. A signature with a block size of 0 or above 1 MiB, or a strong length
// outside 1..16, is refused.
//
// Between updates the window covers exactly the carried bytes (fewer than block_size); no
// literal bytes are pending, but a match may be open. A small bit filter keyed on the whole weak
// checksum (three bits in one 64-bit word, about 32 bits per basis block) skips the table search
// at most positions of unmatched content; it only ever says "maybe", so it never changes which
// blocks match.
struct DeltaHandler {
    DeltaHandler(const ustring& delta_path, const ustring& signature_path);
    ~DeltaHandler();
    DeltaHandler(const DeltaHandler&) = delete;
    DeltaHandler& operator=(const DeltaHandler&) = delete;

    int begin();
    int update(const void* bytes, size_t n);
    int wait();
    int end();

    int loadSignature();
    int loadHeader(fd_t f);
    int loadBody(fd_t f);
    int matchBlock(const uint8_t* p);
    const uint8_t* strongSum(const uint8_t* p);
    int findMatch(const uint8_t* p);
    int extendMatch(const uint8_t* p);
    int clearMatch();
    int clearMismatch(const uint8_t* p);
    int appendWriteBuffer(const void* bytes, size_t n);
    bool mayMatch(uint32_t weak) const;
    unsigned filterShift() const { return 64 - (filter_bits_log2 - 6); }
    void releaseTables();

    ustring delta_file;
    ustring signature_file;
    fd_t fd;
    fd_aio_t aio;
    size_t block_size = 0;
    size_t hash_size = 0;
    std::vector<uint8_t> sig_body;
    std::vector<DeltaBlock> sig_stat;
    size_t sig_block_count = 0;
    std::vector<uint64_t> filter;  // the pre-filter's words
    unsigned filter_bits_log2 = 0;  // log2 of the filter's size in bits
    uint8_t* read_buffer = nullptr;
    size_t read_buffer_size = 0;
    size_t read_buffer_capacity = 0;
    uint8_t* write_buffer = nullptr;
    size_t write_buffer_size = 0;
    size_t write_buffer_capacity = 0;
    std::vector<size_t> match_possibility;  // at most one entry
    size_t match_start = 0;
    size_t match_count = 0;
    const uint8_t* mismatch_start = nullptr;
    RSRollingChecksum checksum;
    // The strong sums of digest_count windows one block apart from digest_at on, within one
    // update (strongSum).
    static constexpr size_t kAhead = 8;
    const uint8_t* digest_at = nullptr;
    size_t digest_count = 0;
    uint8_t digests[kAhead][16];
};

class FileReader {
public:
    enum {
        ERROR_ARGUMENT = -1,      // a path is missing
        ERROR_SYSTEM_CALL = -2,   // a file cannot be opened, read, sought or written; no memory
        ERROR_HANDLER_CALL = -3,  // a handler failed
        ERROR_ABORT = -4,         // the abort flag was set
        ERROR_FILE_FORMAT = -5,   // the patch is not a valid delta file
    };

    // Readers stream a file in chunks of this size (a small file in one smaller chunk), and
    // look at the abort flag before each chunk.
    static constexpr size_t kChunkSize = 4 * 1048576;

    FileReader();
    virtual ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    virtual int readFile() = 0;

    // The caller's flag, which must outlive readFile; a non-zero value stops the pass.
    void setAbortFlag(const std::atomic<int>* flag) { abort_flag = flag; }
    void setCopyHandler(const ustring& path);
    // The content hash goes into *result, which must outlive readFile.
    void setMD4HashHandler(ustring& result);
    // handed: as SignatureHandler's.
    void setSignatureHandler(const ustring& path, size_t block_size, size_t hash_size,
                             int handed = -1);
    void setDeltaHandler(const ustring& delta_path, const ustring& signature_path);

protected:
    int begin();
    int update(const void* bytes, size_t n);
    int wait();
    int end();  // settles a chunk still in work first
    // Hands a chunk to the handlers after the previous one is done (update, with the previous
    // chunk's wait first): the caller may fill another buffer meanwhile, and must keep this one
    // unchanged until the next feed or settle has returned. ERROR_HANDLER_CALL, or
    // ERROR_ABORT when the flag was set while the previous chunk was worked on.
    int feed(const void* bytes, size_t n);
    int settle();  // waits for the chunk in work, if any
    bool aborted() const { return abort_flag != nullptr && abort_flag->load() != 0; }

    const std::atomic<int>* abort_flag = nullptr;
    std::unique_ptr<CopyHandler> copy_handler;
    std::unique_ptr<MD4HashHandler> md4_hash_handler;
    std::unique_ptr<SignatureHandler> signature_handler;
    std::unique_ptr<DeltaHandler> delta_handler;

private:
    // The helpers that run the handlers' updates of large chunks; declared after the handlers,
    // so they are joined before the handlers go.
    fd_job_t delta_job;
    fd_job_t signature_job;
    fd_job_t md4_job;
    bool in_flight = false;  // a chunk was fed and not yet waited for
};

// Streams one existing file.
class SimpleFileReader : public FileReader {
public:
    ~SimpleFileReader() override;
    // With a read-only descriptor of the file at path (at its start), the file is read through
    // it instead of being opened again; it is the reader's to close from then on, unless
    // `lent`: then it stays the caller's, left at the file's end by readFile. `known`: the
    // descriptor's stat, when the caller has just taken it.
    void setFile(const ustring& path, int handed = -1, bool lent = false,
                 const struct stat* known = nullptr);
    void setCopyFile(const ustring& path) { setCopyHandler(path); }
    void setHashString(ustring& result) { setMD4HashHandler(result); }
    void setSignature(const ustring& path, size_t block_size, size_t hash_size, int handed = -1) {
        setSignatureHandler(path, block_size, hash_size, handed);
    }
    void setDelta(const ustring& delta_path, const ustring& signature_path) {
        setDeltaHandler(delta_path, signature_path);
    }
    int readFile() override;

private:
    ustring file;
    int handed_file = -1;
    bool handed_lent = false;
    bool handed_known = false;
    struct stat handed_stat {};
};

// Streams bytes that its caller hands over chunk by chunk (a download as it arrives) to the
// handlers: start once, push per chunk, finish once, also after a failure. A pushed chunk stays
// the caller's, unchanged until the next push or finish has returned: the handlers work on it
// meanwhile, so the caller can fill another buffer. Results as readFile's; readFile itself has
// nothing to read and gives ERROR_ARGUMENT.
class StreamReader : public FileReader {
public:
    void setHashString(ustring& result) { setMD4HashHandler(result); }
    void setSignature(const ustring& path, size_t block_size, size_t hash_size, int handed = -1) {
        setSignatureHandler(path, block_size, hash_size, handed);
    }
    int readFile() override { return ERROR_ARGUMENT; }
    int start();
    int push(const void* bytes, size_t n);
    int finish();
};

// One decoded patch command.
struct PatchCommand {
    uint64_t start = 0;  // literal: patch offset of its bytes; copy: basis offset
    uint64_t length = 0;
    bool is_literal = false;

    void setLiteral(uint64_t s, uint64_t n) {
        start = s;
        length = n;
        is_literal = true;
    }
    void setCopy(uint64_t s, uint64_t n) {
        start = s;
        length = n;
        is_literal = false;
    }
    bool isLiteral() const { return is_literal; }
    bool isCopy() const { return !is_literal; }
};

struct DeltaFileReaderImpl;

// Rebuilds the new version of a file from a basis and a patch, streaming it to the handlers.
class DeltaFileReader : public FileReader {
public:
    DeltaFileReader();
    ~DeltaFileReader() override;

    void setFile(const ustring& patch_path, const ustring& basis_path);
    void setNewFile(const ustring& path) { setCopyHandler(path); }
    void setHashString(ustring& result) { setMD4HashHandler(result); }
    void setSignature(const ustring& path, size_t block_size, size_t hash_size) {
        setSignatureHandler(path, block_size, hash_size);
    }
    // Also writes a delta that rebuilds the basis from the new file.
    void setReverseDeltaFile(const ustring& path);
    // Also hashes the basis as it stands, whole and in order, in the same pass: the bytes the
    // copies read as they are read (on a helper, beside the other handlers), the bytes no copy
    // reads by themselves. *result gets the content hash only when the pass succeeds and the
    // basis's fstat at its end equals the one taken when it was opened (the same file, size,
    // modification and change times), else it is emptied; *opened gets that first stat, so
    // that a caller can tell whether the file it looks at later is still the one hashed.
    // Both must outlive readFile.
    void setBasisHash(ustring& result, struct stat& opened);
    // The most bytes the rebuilt file may have (none by default): a patch that would write more
    // fails the pass with ERROR_SYSTEM_CALL before its first byte past the limit.
    void setSizeLimit(uint64_t bytes);
    int readFile() override;

private:
    int validateInput();
    int readPatchCommand(PatchCommand* command);
    int doPatchCommand(const PatchCommand& command);
    // Feeds the filled chunk (if any) to the handlers and makes the other buffer current,
    // allocated when `more` bytes are to come.
    int nextChunk(bool more);
    int writeReverseDelta(uint8_t* buffer, size_t buffer_size);
    // The basis hash (setBasisHash): the copied bytes at buffer, read from basis offset
    // `from`, join it in order; the bytes before them that are not yet in it are read for it
    // first.
    int hashBasis(const uint8_t* buffer, uint64_t from, size_t n);
    // Hashes the basis bytes up to `until` that no copy has read: the pieces of the chunk
    // being filled first (after the helper is done with the last chunk's), then the rest read
    // from the file.
    int hashBasisUpTo(uint64_t until);
    // The pieces of the chunk handed to the handlers go to the helper; `wait_only`: only waits
    // for the helper's last job.
    int handBasisPieces(bool wait_only);
    // After the last command: the tail, the end's stat, and the result.
    int finishBasisHash(bool ok);

    std::unique_ptr<DeltaFileReaderImpl> impl;
};
