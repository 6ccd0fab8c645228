// PStream: writes one PObject tree onto a Channel and reads one back, in a self-describing,
// tagged, big-endian form. Every value starts with a one-byte tag:
//
//   00 00                 null
//   01 W <W bytes>        unsigned integer, W = 1, 2, 4 or 8 when sent, 0..8 accepted
//   10 <len16> <bytes>    UTF-8 string (cut at a NUL when received)
//   30 <len64> <bytes>    binary value: a region of a local file, streamed from or to disk
//   41 <value>* 40        array
//   42 (<string> <value>)* 40   map; keys in byte order, a leading "_" dropped on the wire
//
// Sending puts the whole value into the channel's write buffer and flushes once at the end,
// so a request header written just before shares that flush. Receiving decodes into the
// target as bytes arrive and merges into what it already holds: a map keeps its members, an
// array keeps its elements, a binary keeps its path and resume position (offset, length).
// A received binary value without a path of its own is written to a new file under a
// temporary name inside the receive folder (SetDefaultRecvLocation); without a receive
// folder it is refused. A receive folder that is missing is made (mode 0700; its parent must
// exist). Received files are never opened through a symbolic link.
//
// Untrusted input: nesting deeper than kMaxDepth containers, integer widths above 8 and
// binary lengths beyond what a file can hold are refused with ERR_STREAM before anything is
// read into memory or written to disk; decoding never allocates more than a 64 KiB string
// per value beyond the tree it builds. After any failure the channel's position in the byte
// stream is unknown: the caller closes the connection. A failed Send also drops what it left
// in the channel's write ring and makes the channel refuse further sends until it is opened
// again, so no part of the failed message can lead the next one.
//
// Results: Send and Recv return 0 or a negative StreamError value (names shared with the
// daemon's ErrorCode, values not: the caller maps them).
//
// Thread-safety: the thread that runs Send or Recv owns the object for that time. GetStatus
// may be called from any thread at any time; status_lock guards the key stack and both
// progress totals and nothing else is locked under it.
//
// The level-7 trace (component "stream") prints every value, except those of the members
// that carry a login session, a password or a transfer token, which it masks at any depth:
// everything below such a member (keys, strings, numbers) prints as asterisks.
//
// A binary value's file must be a regular file reached without a symbolic link; a FIFO,
// socket or device at its path is refused at once (ERR_SYS), never opened for a transfer.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "protocol/object.h"
#include "ustring/ustring.h"

class Channel;

class PStream {
public:
    enum class StreamError : int {
        ERR_OK = 0,
        ERR_SYS = -1,       // a local resource failed (file, memory, no receive folder)
        ERR_IO = -2,        // a channel operation failed; the channel's code is logged
        ERR_TIMEOUT = -3,   // not returned
        ERR_DISKFULL = -4,  // no space left while writing a received binary value
        ERR_STREAM = -5,    // malformed input, or a binary file shorter than its region
        ERR_INPUT = -6,     // a value that cannot be encoded (a string over 65,535 bytes)
    };

    // Containers nested deeper than this are refused on receive.
    static constexpr size_t kMaxDepth = 64;
    // File content is read and sent in chunks of this size (the channel's buffer capacity).
    static constexpr size_t kChunkSize = 81920;
    // Received file content is gathered in chunks of up to this size, one buffer per value (two
    // while an observer follows it), and each chunk goes to the observer at once; it is written
    // to the file piece by piece as it arrives (for a large value by a thread of its own).
    static constexpr size_t kRecvChunkSize = 4 * 1048576;

    // Sees the content of a received binary value in the pass that stores it, so that the
    // caller can hash it without reading the file again. Called on the thread that runs Recv;
    // what the observer does with the bytes never changes what is received or its result.
    class RecvObserver {
    public:
        virtual ~RecvObserver() = default;
        // A binary value of `length` bytes is about to be stored in the file `path` from
        // `offset` on (0: a new or emptied file). False: this value is not followed.
        virtual bool Begin(const ustring& path, uint64_t offset, uint64_t length) = 0;
        // The next n bytes of a followed value, already handed to its file. They stay
        // unchanged until the next Update or End has returned.
        virtual void Update(const void* bytes, size_t n) = 0;
        // The followed value is over: complete when all its bytes were stored.
        virtual void End(bool complete) = 0;
        // A followed value's file is flushed by the caller once received: its write-back to
        // the disk is started as it arrives, so that the flush finds little left to do.
        virtual bool WriteBehind() const { return false; }
        // A followed value stored whole, its file still open for writing: true when the
        // observer keeps the descriptor (and closes it itself), so that the caller can set
        // the file's time and mode without opening it again. Called after End(true).
        virtual bool KeepFile(int /*fd*/) { return false; }
    };

    PStream();
    ~PStream();
    PStream(const PStream&) = delete;
    PStream& operator=(const PStream&) = delete;

    // Encodes v into the channel's write buffer, then flushes the channel.
    int Send(Channel& ch, const PObject& v);
    // Decodes one value into v (merging as described above); on failure v keeps what was
    // decoded so far, including partly received files, which its binary values name.
    int Recv(Channel& ch, PObject& v);
    void SetDefaultRecvLocation(const ustring& folder);
    // While lent, a binary value of the file `path` is sent from `fd`, a read-only descriptor
    // of it that stays the caller's (read at the value's own offsets, its file position
    // unused), instead of opening the path again: as long as the descriptor's file is still
    // the one of `seen` (a regular file, same device, inode, size, modification and change
    // times) when the value goes out. Otherwise, and for any other path, the path is opened.
    void LendFile(const ustring& path, int fd, const struct stat& seen);
    void ClearLentFile();
    // The observer of the binary values received from now on; null for none. Not owned: it
    // must outlive its use or be removed first.
    void SetRecvObserver(RecvObserver* observer) { recv_observer = observer; }
    // While set, the array that is the value of the top-level map member `key` of a received
    // value is not kept: each element, once decoded whole, goes to `sink` and the member stays
    // an empty array. A negative result of the sink ends the Recv with ERR_SYS. For replies
    // whose lists have no bound (a server's change list), so that they need not be held in
    // memory at once.
    using ElementSink = std::function<int(const PObject& element)>;
    void SetElementSink(const ustring& key, ElementSink sink);
    void ClearElementSink();
    // The key path of the value in transfer ("file.file.data" while the "data" member of the
    // "file" member is moving) and the bytes done of the binary value's total; "" and 0 of 0
    // between transfers.
    void GetStatus(ustring& path, uint64_t& done, uint64_t& total);
    static void GetVersion(unsigned& major, unsigned& minor, unsigned& build);

private:
    StreamError SendObject(Channel& ch, const PObject& v);
    StreamError SendNull(Channel& ch);
    StreamError Send(Channel& ch, uint64_t n);
    StreamError Send(Channel& ch, const ustring& s);
    StreamError SendText(Channel& ch, const char* text, size_t len);
    StreamError Send(Channel& ch, const PObject::binary_type& b);
    StreamError Send(Channel& ch, const PObject::vector& a);
    StreamError Send(Channel& ch, const PObject::map& m);

    StreamError RecvTag(Channel& ch, uint8_t& tag);
    StreamError RecvObject(Channel& ch, PObject& v);
    StreamError RecvDispatch(Channel& ch, uint8_t tag, PObject& v);
    StreamError Recv(Channel& ch, uint64_t& n);
    StreamError Recv(Channel& ch, ustring& s);
    StreamError Recv(Channel& ch, PObject::binary_type& b);
    StreamError Recv(Channel& ch, PObject::vector& a);
    StreamError Recv(Channel& ch, PObject::map& m);
    StreamError Skip(Channel& ch, uint8_t tag);

    void UpdateStatus(uint64_t done, uint64_t total);
    ustring GetHistory();  // caller holds status_lock
    void DumpHistory();
    void ClearHistory();
    // The text must stay in place until its PopKey or the ClearHistory that ends the transfer:
    // it is a key of the value being sent or received, or the part of one after its "_".
    void PushKey(const char* key);
    void PopKey();

    template <class T>
    int GetType() const;
    template <class T>
    uint8_t GetTag() const;

    // Trace helpers (level 7, component "stream").
    const char* Indent() const;
    bool SecretInTransfer();  // a key on the key stack names a secret
    // Removes files this Recv created that the target no longer names (a binary member
    // replaced by a later duplicate key), so a failed or odd message leaves no orphans.
    void DropOrphans(const PObject& v);
    // The lent descriptor to send the file `path` from, or -1 when the path is to be opened.
    int LentFor(const ustring& path) const;

    std::vector<const char*> history;  // keys of the open members, guarded by status_lock
    uint64_t total_size;           // guarded by status_lock
    uint64_t total_sent;           // guarded by status_lock
    std::mutex status_lock;
    size_t indent;
    ustring recv_path;
    size_t depth;                       // containers open in the current Recv
    const ustring* top_key = nullptr;   // the top-level member being received, if any
    ustring sink_key;
    ElementSink sink;
    std::vector<ustring> created_files;  // fresh files made by the current Recv
    RecvObserver* recv_observer = nullptr;
    ustring lent_path;
    int lent_fd = -1;
    struct stat lent_seen {};
};
