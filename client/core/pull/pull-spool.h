// PullSpool: one pull's change list, kept out of memory while the pullers work through it.
//
// A server's change list has no bound (an initial sync of a large view lists every item), and
// as decoded objects it costs some kilobytes a change. The pullers let the stream hand each
// element of "event_list" here as it is decoded (PStream::SetElementSink); the spool writes it
// in a compact form of its own to an unnamed file in the session's database folder and keeps
// only what the list as a whole must answer: how many changes it holds, whether their sync ids
// never go down, and the last removal of each removed path. The pullers then read the changes
// back in order, a bounded batch at a time.
//
// The file is made with O_TMPFILE (or under a temporary name that is removed at once), mode
// 0600, so nothing is left behind by a crash; it is never flushed to disk: a change list is
// pulled again from the stored cursor after a restart. Where no file can be made the compact
// form stays in memory, still far smaller than the decoded list.
//
// Record form (native byte order, never leaves the process): per change a 32-bit length, then
// one value: 'N' null; 'I' u64; 'S' u32 length, bytes; 'A' u32 count, values; 'M' u32 count,
// (u32 length, key bytes, value) pairs. A binary value is refused (Append -1): a change list
// holds none.
//
// Thread-safety: none; one puller's thread owns a spool.
// Results: 0 on success, -1 on failure unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/object.h"
#include "ustring/ustring.h"

class PullSpool {
public:
    PullSpool() = default;
    ~PullSpool();
    PullSpool(const PullSpool&) = delete;
    PullSpool& operator=(const PullSpool&) = delete;

    // Forgets the last list and starts an empty one in the first of `folders` that takes a
    // file (in memory when none does). Always 0.
    int Reset(const std::vector<ustring>& folders);
    // Adds one change at the end: 0, or -1 for a value it cannot keep (a binary value) or a
    // failed write.
    int Append(const PObject& change);
    // Makes what was appended readable from the first change on: 0 or -1.
    int Rewind();
    // The next change in list order: 1 with `change` filled, 0 after the last, -1 on failure.
    int Next(PObject& change);

    size_t Count() const { return m_count; }
    // Whether no change's "sync_id" is below that of a change before it.
    bool Ordered() const { return m_ordered; }
    // Whether a change after the index-th (counted from 0) removes `path` again, or a folder
    // above it (which takes the path along). The session root and paths that name no place
    // in the folder are never counted as removed.
    bool RemovedLater(const ustring& path, size_t index) const;
    // Whether a change after the index-th puts another version of the file `path` (neither a
    // removal nor a folder). Same paths as RemovedLater.
    bool ReplacedLater(const ustring& path, size_t index) const;
    // Whether the list is kept in a file (false: in memory).
    bool InFile() const { return m_fd >= 0; }

private:
    int Flush();
    int Fill(size_t want);  // reads until `want` bytes are buffered; 0 or -1 (short)

    int m_fd = -1;
    std::string m_buf;    // unwritten records, or (reading) what was read and not yet taken
    size_t m_pos = 0;     // reading: the first byte of m_buf not yet taken
    bool m_reading = false;
    bool m_eof = false;
    size_t m_count = 0;
    bool m_ordered = true;
    uint64_t m_last_sync_id = 0;
    std::unordered_map<std::string, size_t> m_last_removal;  // path -> index
    std::unordered_map<std::string, size_t> m_last_file;     // path -> index of its last put
};
