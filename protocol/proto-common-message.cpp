// Messages and records of the sectioned protocol form; see proto-common-message.h.
#include "protocol/proto-common-message.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "include/error-code.h"
#include "lib/log.h"
#include "protocol/object.h"
#include "protocol/proto-common-section.h"
#include "protocol/proto-common.h"
#include "protocol/stream.h"

namespace {

const char kComp[] = "proto_common_debug";

// Closes a FILE* opened here on every way out.
struct FileCloser {
    // The result of fclose is dropped, which suits files that are only read. Received files go
    // through CloseReceived instead, where a failed close matters.
    void operator()(FILE* f) const {
        if (f != nullptr) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The size of an open file from its status; -1 on failure.
int GetSizeFromFilePointer(FILE* f, uint64_t& size) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        // errno is saved first because the calls made for the log line may change it.
        int err = errno;
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): fstat: %s (%d)\n", strerror(err), err);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// Reply code of the second TLS request to an ErrorCode. The whole value is compared, so that a
// wide server number never aliases a small code by its low byte.
int MapResponseCode(uint64_t code, bool ok_is_success) {
    // ok_is_success is true for the section form, whose reply carries a code in every case. The
    // object form passes false: there a code is looked at only when an "error" member exists, so
    // even SPROTO_RES_OK ends as ERR_SYS.
    if (code == SPROTO_RES_OK && ok_is_success) return ERR_OK;
    if (code == SPROTO_RES_ERR) return ERR_SERVER;
    if (code == SPROTO_RES_UPGRADE) return ERR_VERSION;
    return ERR_SYS;
}

// "major.minor.build", each an unsigned decimal that fits 32 bits, and nothing else.
bool ParseVersion(const char* text, uint32_t& major, uint32_t& minor, uint32_t& build) {
    // The outputs are filled one after another, so a failure at the third number has already
    // changed the first two. The callers therefore parse into a local record and copy it on
    // success.
    uint32_t* parts[3] = {&major, &minor, &build};
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*p != '.') return false;
            ++p;
        }
        // At least one digit is required for each number, which refuses "", "7..1", signs and
        // blanks. Leading zeros pass: "007" is 7.
        if (*p < '0' || *p > '9') return false;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            // Tested after each digit, so v is at most 4294967295 before the next multiplication
            // and the 64-bit sum cannot overflow. 4294967295 is accepted, 4294967296 is not.
            if (v > UINT32_MAX) return false;
            ++p;
        }
        *parts[i] = static_cast<uint32_t>(v);
    }
    return *p == '\0';
}

// filter only selects the wording of the log line. Three 32-bit numbers take at most 10 digits
// each, so with two dots and the terminator 33 of the 64 bytes are used.
int FormatVersion(uint32_t major, uint32_t minor, uint32_t build, ustring& text, bool filter) {
    char buf[64];
    int n = snprintf(buf, sizeof(buf), "%u.%u.%u", major, minor, build);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) {
        int err = errno;
        if (filter) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFilterVersion: snprintf: %s (%d).\n",
                 strerror(err), err);
        } else {
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] proto-common(%d): WriteProtocolVersion: snprintf: %s (%d).\n", strerror(err),
                 err);
        }
        return ERR_SYS;
    }
    text = ustring(buf);
    return 0;
}

// Reads section id as a version text into its 32-byte buffer; 0, or the failure (not logged
// here beyond the section reader's own lines).
int ReadVersionText(Channel& ch, uint8_t id, std::string& text) {
    char buf[32];
    unsigned n = 0;
    int rc = ProtoReadSection(ch, id, buf, sizeof(buf), n);
    if (rc < 0) return rc;
    // The section need not be NUL-terminated, so the search for an end stays within the n bytes
    // received. If there is a NUL, the text ends before it.
    text.assign(buf, strnlen(buf, n));
    return 0;
}

// Reads the reply of the section form of the second TLS request into resp; 0 or the failure.
int ProtoReadSSLServiceResponse2(Channel& ch, SSLServiceResponse& resp) {
    uint16_t pkt_len = 0;
    uint8_t cmd = 0, version = 0;
    int rc = ProtoReadHeader(ch, pkt_len, cmd, version);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ProtoReadSSLServiceResponse2: bad header\n");
        return rc;
    }
    // The reply has to carry the command of the request. Anything else means the two sides are not
    // at the same point of the dialogue, so no section is read after it.
    if (cmd != SCMD_REQUEST_SSL_2) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoReadSSLServiceResponse2: Bad response. Expect command (%d) but got (%d)\n",
             static_cast<int>(SCMD_REQUEST_SSL_2), static_cast<int>(cmd));
        return ERR_PROTO;
    }
    rc = ProtoReadSection(ch, SPROTO_ID_RES, resp.response_code);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoReadSSLServiceResponse2: failed to recv response code. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    // An upgrade answer ends after its code, so reading an option here would wait for a section
    // that does not belong to it. The function still returns 0; the caller turns the code into
    // ERR_VERSION through MapResponseCode. After every other code, an error included, the option
    // section is expected.
    if (resp.response_code == SPROTO_RES_UPGRADE) {
        VLOG(Logger::L_INFO, kComp, "[INFO] proto-common(%d): Recv upgrade response\n");
    } else {
        rc = ProtoReadSection(ch, SPROTO_ID_SSL_RESPONSE_OPTION, resp.misc_response);
        if (rc < 0) {
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] proto-common(%d): ProtoReadSSLServiceResponse2: failed to recv misc option. %s.\n",
                 GetErrorString(rc));
            return rc;
        }
    }
    return 0;
}

// Sends one block: section 24 with its number, section 22 with its bytes, then a flush.
int SendBlock(Channel& ch, uint32_t k, const char* data, unsigned n) {
    // The number goes before the bytes because ReadFileBlocks reads the two sections in that order
    // for each block.
    int rc = ProtoWriteSection(ch, SPROTO_ID_DELTAID, k);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFile: Failed to send delta id. %s\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoWriteSection(ch, SPROTO_ID_DELTADATA, data, n);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFile: Failed to send delta data. %s\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ch.FlushWrite(0);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFile: Failed to send data. %s\n",
             GetErrorString(rc));
        return rc;
    }
    return 0;
}

// Both file senders: the whole file from offset on, in blocks of block_size bytes.
int WriteFileBlocks(Channel& ch, uint8_t type, FILE* f, uint64_t offset, unsigned block_size) {
    // Refused before the first section is written, so the channel is still untouched.
    if (f == nullptr) return ERR_INVAL;
    // The sequence on the wire is type, length, then pairs of block number and block data.
    // ReadFileBlocks expects the same one, so a change here needs the same change there.
    int rc = ProtoWriteSection(ch, SPROTO_ID_DELTATYPE, type);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFile: Failed to get delta type. %s\n",
             GetErrorString(rc));
        return rc;
    }
    // The length announced is that of the whole file even when sending starts at offset. The
    // receiver subtracts the offset it already has: for size 10 and offset 3 both sides count 7
    // bytes.
    uint64_t size = 0;
    if (GetSizeFromFilePointer(f, size) < 0) return ERR_SYS;
    rc = ProtoWriteSection(ch, SPROTO_ID_DELTALEN, size);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFile: Failed to send block count. %s\n",
             GetErrorString(rc));
        return rc;
    }
    // No block follows a length of 0, and the receiver's loop does not start for it. The flush is
    // still needed, because type and length have only been written so far.
    if (size == 0) return ch.FlushWrite(0);

    if (offset == 0) {
        // The caller's FILE may stand anywhere. rewind also clears its error flag, so the ferror
        // test below reports only failures of this transfer.
        rewind(f);
    } else if (offset > size) {
        // Type and length have been written by now, so a failure from here on leaves a started
        // transfer on the channel. An offset equal to the size is allowed: no block is sent and
        // the call succeeds.
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): WriteFile: offset %" PRIu64 " is larger than size %" PRIu64 " \n",
             offset, size);
        return ERR_SYS;
    } else if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFile: fail to seek to offset %" PRIu64 ", %s\n",
             offset, strerror(errno));
        return ERR_SYS;
    }

    auto start = std::chrono::steady_clock::now();
    // The nothrow form turns a lack of memory into a null pointer and so into an error code, as
    // with the other failures here, instead of an exception.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[block_size]);
    if (!buf) {
        VLOG(Logger::L_CRIT, kComp, "[CRIT] proto-common(%d): out of memory\n");
        return ERR_SYS;
    }

    // Only the announced size is sent: a receiver counts on it to find the end.
    uint64_t remaining = size - offset;
    // Counts the bytes of this call alone, which gives the speed; offset + sent is the position in
    // the whole file.
    uint64_t sent = 0;
    // Block numbers start at 0 at the offset, not at the start of the file. With 7 bytes left and
    // blocks of 4, block 0 has 4 bytes and block 1 has 3, and the loop ends at the short block.
    // With 8 bytes left both blocks are full, and the loop ends at the top when remaining is 0.
    for (uint32_t k = 0;; ++k) {
        if (remaining == 0) {
            VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteFile: End of file\n");
            break;
        }
        size_t want = remaining < block_size ? static_cast<size_t>(remaining) : block_size;
        size_t n = fread(buf.get(), 1, want, f);
        // fread returns less than asked only on an error or at the end of the file. Since want
        // never exceeds the announced rest, both cases mean that the promised bytes cannot be
        // delivered.
        if (n < want) {
            if (ferror(f)) {
                VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFile: fread: %s\n",
                     strerror(errno));
            } else {
                // The file shrank after its size was announced; the receiver would wait for
                // bytes that never come.
                VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFile: fread: %s\n",
                     "file ended before its announced size");
            }
            return ERR_SYS;
        }
        if (n < block_size) {
            VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteFile: Send %" PRIu64 " bytes\n",
                 static_cast<uint64_t>(n));
        }
        rc = SendBlock(ch, k, buf.get(), static_cast<unsigned>(n));
        if (rc < 0) return rc;
        sent += n;
        remaining -= n;

        // True for k = 1279, 2559, 3839 and so on, that is after every 1280 blocks, as k counts
        // from 0.
        if (k >= 1279 && (k - 1279) % 1280 == 0) {
            double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Transfers that have run for less than a second log no speed, which also keeps the
            // division below away from a tiny elapsed time. Example: 10485760 bytes in 2 seconds
            // are 81920 kilobits, shown as 40960 Kb/s.
            if (elapsed >= 1.0) {
                VLOG(Logger::L_INFO, kComp,
                     "[INFO] proto-common(%d): FileTransfer: %" PRIu64 "/%" PRIu64 " KB, speed: %lf Kb/s\n",
                     (offset + sent) / 1024, size / 1024,
                     static_cast<double>(sent) * 8 / 1024 / elapsed);
            }
        }
        // Only the last block can be shorter than block_size, since a short read has already
        // returned above.
        if (n < block_size) break;
    }
    // SendBlock flushes each block itself; this flush matters when offset equals size and only
    // type and length were written.
    rc = ch.FlushWrite(0);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFile: Failed to send data. %s\n",
             GetErrorString(rc));
    }
    return rc;
}

// Opens the file before anything is written, so a missing file leaves the channel untouched. The
// FILE is closed on return, whatever the result.
int WriteFileAtPath(Channel& ch, uint8_t type, const ustring& path, uint64_t offset,
                    unsigned block_size) {
    FilePtr f(fopen(path.c_str_utf8(), "rb"));
    if (!f) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFile: Failed to open file '%s'\n",
             path.c_str_utf8());
        return ERR_SYS;
    }
    return WriteFileBlocks(ch, type, f.get(), offset, block_size);
}

// Both receivers once the file is open and positioned at offset.
int ReadFileBlocks(Channel& ch, uint8_t& type, FILE* f, uint64_t offset, unsigned block_size,
                   bool report) {
    // type goes straight to the caller's variable, so it is set even if a later step fails.
    int rc = ProtoReadSection(ch, SPROTO_ID_DELTATYPE, type);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFile: Failed to get delta type. %s\n",
             GetErrorString(rc));
        return rc;
    }
    uint64_t size = 0;
    rc = ProtoReadSection(ch, SPROTO_ID_DELTALEN, size);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFile: Failed to get file length. %s\n",
             GetErrorString(rc));
        return rc;
    }
    // A local part longer than the whole file means the file changed on the other side; taking
    // no block and reporting success would leave a file the sender does not have.
    if (offset > size) {
        // An equal offset is accepted: the local part is already complete, the loop below does not
        // run and the result is 0.
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ReadFile: offset %" PRIu64 " is larger than size %" PRIu64 " \n",
             offset, size);
        return ERR_PROTO;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[block_size]);
    if (!buf) {
        VLOG(Logger::L_CRIT, kComp, "[CRIT] proto-common(%d): out of memory\n");
        return ERR_SYS;
    }
    // Counts the bytes taken in this call; offset + written is the length of the local file as far
    // as fwrite has accepted it.
    uint64_t written = 0;
    uint32_t next_report = 0;
    // The end is found by counting bytes against the announced size. There is no end marker, and
    // an empty block does not end the loop.
    while (offset + written < size) {
        // The number is used for the progress lines only; the data is written in the order of
        // arrival.
        uint32_t k = 0;
        rc = ProtoReadSection(ch, SPROTO_ID_DELTAID, k);
        if (rc < 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFile: Failed to get block id. %s\n",
                 GetErrorString(rc));
            return rc;
        }
        // A block never goes beyond the announced size: the file must not grow past it.
        uint64_t due = size - offset - written;
        // With size 10, offset 3 and blocks of 4, the first pass has 7 bytes due and a limit of 4,
        // the second has 3 due and a limit of 3.
        unsigned cap = due < block_size ? static_cast<unsigned>(due) : block_size;
        unsigned n = 0;
        rc = ProtoReadSection(ch, SPROTO_ID_DELTADATA, buf.get(), cap, n);
        if (rc < 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFile: Failed to get block data. %s\n",
                 GetErrorString(rc));
            return rc;
        }
        // fwrite may only have filled the stream's buffer, so a full disk can show up as late as
        // the close. That is why the callers finish with CloseReceived.
        if (n > 0 && fwrite(buf.get(), 1, n, f) != n) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFile: write: %s\n", strerror(errno));
            return ERR_SYS;
        }
        written += n;
        // Reports at block 0 and then at 1280, 2560 and so on, relying on the sender's consecutive
        // numbers.
        if (report && k == next_report) {
            VLOG(Logger::L_INFO, kComp, "[INFO] proto-common(%d): FileTransfer: %" PRIu64 "/%" PRIu64 " KB\n",
                 (offset + written) / 1024, size / 1024);
            next_report = k + 1280;
        }
    }
    return 0;
}

// Closes the received file; a failed close (the last buffered bytes not written) is ERR_SYS
// unless an earlier failure is reported.
int CloseReceived(FILE* f, int rc) {
    // The stream is gone after fclose even when it fails, so f must not be used again. The earlier
    // failure is kept because it is closer to the cause.
    if (fclose(f) != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFile: close: %s\n", strerror(errno));
        if (rc == 0) rc = ERR_SYS;
    }
    return rc;
}

}  // namespace

// ---- records ----

int ProtoWriteCommonAttributeBlock(Channel& ch, const CommonAttributeBlock& b) {
    int rc = ProtoWriteSection(ch, SPROTO_ID_FILETIME, b.mtime);
    // Callers see 0 or a negative failure; any other value of the section writer is folded into 0.
    return rc < 0 ? rc : 0;
}

int ProtoReadCommonAttributeBlock(Channel& ch, CommonAttributeBlock& b) {
    int rc = ProtoReadSection(ch, SPROTO_ID_FILETIME, b.mtime);
    return rc < 0 ? rc : 0;
}

// The id goes before the name, as ProtoReadView reads them.
int ProtoWriteView(Channel& ch, const View& v) {
    int rc = ProtoWriteSection(ch, SPROTO_ID_VIEW_ID, v.view_id);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteView: fail to send view id. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoWriteSection(ch, SPROTO_ID_VIEW_NAME, v.name);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteView: fail to send view name. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    return 0;
}

// Fields are filled as they arrive: if the name fails, v already holds the new id next to its old
// name. Use v only after a result of 0.
int ProtoReadView(Channel& ch, View& v) {
    int rc = ProtoReadSection(ch, SPROTO_ID_VIEW_ID, v.view_id);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadView: fail to recv view id. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoReadSection(ch, SPROTO_ID_VIEW_NAME, v.name);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadView: fail to recv view name. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    return 0;
}

// Failures are returned without a log line, unlike in the view and metadata records, so the caller
// has to report them.
int ProtoWriteObjectId(Channel& ch, const ObjectID& id) {
    int rc = ProtoWriteSection(ch, SPROTO_ID_SID, id.sync_id);
    if (rc < 0) return rc;
    rc = ProtoWriteSection(ch, SPROTO_ID_PATH, id.path);
    return rc < 0 ? rc : 0;
}

int ProtoReadObjectId(Channel& ch, ObjectID& id) {
    int rc = ProtoReadSection(ch, SPROTO_ID_SID, id.sync_id);
    if (rc < 0) return rc;
    rc = ProtoReadSection(ch, SPROTO_ID_PATH, id.path);
    return rc < 0 ? rc : 0;
}

// Size, time and hash must stay in this order, since ProtoReadObjectMetadata asks for the sections
// by id in the same sequence.
int ProtoWriteObjectMetadata(Channel& ch, const ObjectMetadata& m) {
    int rc = ProtoWriteSection(ch, SPROTO_ID_FILESIZE, m.size);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteObjectMetadata: Failed to send size. %s\n",
             GetErrorString(rc));
        return rc;
    }
    // The same section id also carries the time in CommonAttributeBlock; it is the position in the
    // record that tells them apart.
    rc = ProtoWriteSection(ch, SPROTO_ID_FILETIME, m.mtime);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): WriteObjectMetadata: Failed to send modified time. %s\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoWriteSection(ch, SPROTO_ID_FILEHASH, m.hash);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): WriteObjectMetadata: Failed to send file checksum. %s\n",
             GetErrorString(rc));
        return rc;
    }
    return 0;
}

// Like ProtoReadView this fills m step by step, so after a failure the record may mix new and old
// fields.
int ProtoReadObjectMetadata(Channel& ch, ObjectMetadata& m) {
    int rc = ProtoReadSection(ch, SPROTO_ID_FILESIZE, m.size);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadObjectMetadata: Failed to parse size. %s\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoReadSection(ch, SPROTO_ID_FILETIME, m.mtime);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ReadObjectMetadata: Failed to parse modified time. %s\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoReadSection(ch, SPROTO_ID_FILEHASH, m.hash);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ReadObjectMetadata: Failed to parse file hash. %s\n",
             GetErrorString(rc));
        return rc;
    }
    return 0;
}

// ---- versions ----

int ProtoWriteFilterVersion(Channel& ch, const FilterVersion& v) {
    ustring text;
    // A formatting failure is logged by FormatVersion itself, so it is passed on without a second
    // line.
    int rc = FormatVersion(v.major, v.minor, v.build, text, true);
    if (rc < 0) return rc;
    rc = ProtoWriteSection(ch, SPROTO_ID_FILTER_VERSION, text);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteFilterVersion: fail to send version. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    return 0;
}

// Uses the same text form as the filter version; only the section id and the log wording differ.
int ProtoWriteProtocolVersion(Channel& ch, const ProtocolVersion& v) {
    ustring text;
    int rc = FormatVersion(v.major, v.minor, v.build, text, false);
    if (rc < 0) return rc;
    rc = ProtoWriteSection(ch, SPROTO_ID_PROTO_VERSION_2, text);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): WriteProtocolVersion: fail to send version. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    return 0;
}

int ProtoReadFilterVersion(Channel& ch, FilterVersion& v) {
    std::string text;
    int rc = ReadVersionText(ch, SPROTO_ID_FILTER_VERSION, text);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFilterVersion: fail to recv version. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    // Parsed into a local record, so v keeps its old value when the text is malformed.
    FilterVersion got;
    if (!ParseVersion(text.c_str(), got.major, got.minor, got.build)) {
        // ParseVersion does not set errno, so EINVAL is named directly for the message.
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFilterVersion: sscanf: %s (%d).\n",
             strerror(EINVAL), EINVAL);
        return ERR_PROTO;
    }
    v = got;
    return 0;
}

int ProtoReadProtocolVersion(Channel& ch, ProtocolVersion& v) {
    std::string text;
    int rc = ReadVersionText(ch, SPROTO_ID_PROTO_VERSION_2, text);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ReadProtocolVersion: fail to recv version. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    // As in ProtoReadFilterVersion, v changes only once all three numbers have been parsed. A
    // malformed text gives ERR_PROTO, while a failed read keeps the section reader's own code.
    ProtocolVersion got;
    if (!ParseVersion(text.c_str(), got.major, got.minor, got.build)) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadProtocolVersion: sscanf: %s (%d).\n",
             strerror(EINVAL), EINVAL);
        return ERR_PROTO;
    }
    v = got;
    return 0;
}

// ---- keep-alive and TLS requests ----

int ProtoWriteKeepAliveControl(Channel& ch, unsigned alive) {
    // Header, option, control and time are written in turn and leave with one flush at the end. A
    // failure in between returns at once, with part of the message possibly already written.
    int rc = ProtoWriteHeader(ch, 0, SCMD_KEEP_ALIVE);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): fail to send keep-alive header. %s\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoWriteSection(ch, SPROTO_ID_KEEP_ALIVE_OPTION, static_cast<uint32_t>(0));
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): fail to send keep-alive option. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoWriteSection(ch, SPROTO_ID_KEEP_ALIVE_CONTROL, static_cast<uint32_t>(KEEP_ALIVE_CONTROL));
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): fail to send keep-alive control. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoWriteSection(ch, SPROTO_ID_ALIVE, static_cast<uint32_t>(alive));
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): fail to send keep-alive time. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    // No reply is read here: 0 means that the message was sent, not that the other side has taken
    // it.
    rc = ch.FlushWrite(0);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): fail to send keep-alive data. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    return 0;
}

int ProtoWriteSSLServiceRequest(Channel& ch) {
    // Whatever was queued before goes out first, so that its failure is logged as "PreFlush" and
    // not taken for a failure of the request itself.
    int rc = ch.FlushWrite(0);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoWriteSSLServiceRequest: PreFlush Failed to send data. %s\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoWriteHeader(ch, 0, SCMD_REQUEST_SSL);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoWriteSSLServiceRequest: Failed to request ssl channel. %s\n",
             GetErrorString(rc));
        return rc;
    }
    // The request consists of the header alone. The call returns without waiting for an answer, so
    // 0 says nothing about the server's consent.
    rc = ch.FlushWrite(0);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoWriteSSLServiceRequest: Failed to send data. %s\n",
             GetErrorString(rc));
        return rc;
    }
    return 0;
}

// The section form of the second request, unlike ProtoWriteSSLServiceRequest, covers the whole
// exchange: it sends version and option, waits for the reply and returns its meaning as an
// ErrorCode.
int ProtoWriteSSLServiceRequest2OLD(Channel& ch, const SSLServiceReq& req) {
    int rc = ch.FlushWrite(0);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoWriteSSLServiceRequest2OLD: PreFlush Failed to send data. %s\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoWriteHeader(ch, 0, SCMD_REQUEST_SSL_2);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoWriteSSLServiceRequest2OLD: Failed to request ssl channel. %s\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoWriteProtocolVersion(ch, req.proto_ver);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoWriteSSLServiceRequest2OLD: failed to send protocol version. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    rc = ProtoWriteSection(ch, SPROTO_ID_SSL_OPTION, req.ssl_option);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoWriteSSLServiceRequest2OLD: fail to send ssl option. %s.\n",
             GetErrorString(rc));
        return rc;
    }
    // The request has to leave before the reply is read; if it stayed in the buffer, both sides
    // would wait for each other.
    rc = ch.FlushWrite(0);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoWriteSSLServiceRequest2OLD: Failed to send data. %s\n",
             GetErrorString(rc));
        return rc;
    }
    SSLServiceResponse resp;
    rc = ProtoReadSSLServiceResponse2(ch, resp);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ProtoWriteSSLServiceRequest2OLD: Failed to recv response. %s\n",
             GetErrorString(rc));
        return rc;
    }
    // A reply that was read correctly can still be a refusal: SPROTO_RES_UPGRADE gives ERR_VERSION
    // and SPROTO_RES_ERR gives ERR_SERVER.
    return MapResponseCode(resp.response_code, true);
}

// The object form of the same request: after the common header one PObject map is sent and one is
// received through PStream, instead of single sections.
int ProtoWriteSSLServiceRequest2(Channel& ch, const SSLServiceReq& req) {
    PObject request;
    request["_action"] = "encrypt_channel";
    // The first look-up inserts "proto_ver" as null and the second turns it into a map, so no
    // nested map has to be created beforehand.
    request["proto_ver"]["major"] = static_cast<uint64_t>(req.proto_ver.major);
    request["proto_ver"]["minor"] = static_cast<uint64_t>(req.proto_ver.minor);
    request["proto_ver"]["build"] = static_cast<uint64_t>(req.proto_ver.build);
    request["ssl_option"] = static_cast<uint64_t>(req.ssl_option);
    // The server keys its behaviour on this agent description; it is part of the wire contract.
    request["_agent"]["platform"] = "Windows";
    request["_agent"]["version"]["major"] = static_cast<uint64_t>(2);
    request["_agent"]["version"]["minor"] = static_cast<uint64_t>(1);
    request["_agent"]["version"]["build"] = static_cast<uint64_t>(2570);

    int rc = ProtoWriteHeader(ch, 0, SCMD_REQUEST_SSL_2);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): RunProtocol: %s\n", GetErrorString(rc));
        return rc;
    }
    // toString masks nothing. The request has no member that IsSecretKey names; if one is added,
    // log it with toMaskedString.
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): <<< %s\n", request.toString().c_str_utf8());
    PStream stream;
    // Unlike the section calls, where only negative values are failures, any non-zero value counts
    // here. The stream's code goes to the log and the caller gets ERR_IO.
    int src = stream.Send(ch, request);
    if (src != 0) {  // the stream's own code; 0 is success
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): RunProtocol: stream: Error code %d\n", src);
        return ERR_IO;
    }
    PObject reply;
    src = stream.Recv(ch, reply);
    if (src != 0) {  // the stream's own code; 0 is success
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): RunProtocol: stream: Error code %d\n", src);
        return ERR_IO;
    }
    // Reading through a const reference keeps the look-ups below from inserting members into the
    // reply.
    const PObject& answer = reply;
    // Success is the absence of "error", not a code. If the member exists without an integer
    // "code", the value reads as 0 and goes through MapResponseCode like any other.
    if (!answer.hasMember("error")) return 0;
    // The code is read at its full width; a server number above 255 must not alias a small
    // reply code by its low byte.
    return MapResponseCode(answer["error"]["code"].asUInt64(), false);
}

// ---- file transfer ----

int ProtoWriteFile(Channel& ch, uint8_t type, FILE* f) {
    // The caller keeps the FILE and has to close it. Its position on entry does not matter, but it
    // is moved by the call.
    return WriteFileBlocks(ch, type, f, 0, kProtoFileBlock);
}

int ProtoWriteFile(Channel& ch, uint8_t type, const ustring& path) {
    return WriteFileAtPath(ch, type, path, 0, kProtoFileBlock);
}

int ProtoWriteFile2(Channel& ch, uint8_t type, FILE* f, uint64_t offset) {
    // Differs from ProtoWriteFile in the starting offset and the block size. ReadFileBlocks
    // accepts at most its own block size for each block, so this call pairs with ProtoReadFile2
    // and ProtoWriteFile with ProtoReadFile.
    return WriteFileBlocks(ch, type, f, offset, kProtoFileBlock2);
}

int ProtoWriteFile2(Channel& ch, uint8_t type, const ustring& path, uint64_t offset) {
    return WriteFileAtPath(ch, type, path, offset, kProtoFileBlock2);
}

int ProtoReadFile(Channel& ch, uint8_t& type, const ustring& path) {
    // Mode "wb" empties an existing file before anything is received. If the transfer then fails,
    // the old content is lost and the part received so far stays at the path.
    FILE* f = fopen(path.c_str_utf8(), "wb");
    if (f == nullptr) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFile: open: , %s  %s\n", strerror(errno),
             path.c_str_utf8());
        return ERR_SYS;
    }
    int rc = ReadFileBlocks(ch, type, f, 0, kProtoFileBlock, false);
    return CloseReceived(f, rc);
}

int ProtoReadFile2(Channel& ch, uint8_t& type, const ustring& path, uint64_t offset) {
    VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFile: offset is %" PRIu64 " \n", offset);
    // Append mode keeps the local part and puts every write at its end. It also creates a missing
    // file, so a positive offset without a local file fails at the length check below and leaves
    // an empty file behind.
    FILE* f = fopen(path.c_str_utf8(), offset == 0 ? "wb" : "ab");
    if (f == nullptr) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFile: open: , %s  %s\n", strerror(errno),
             path.c_str_utf8());
        return ERR_SYS;
    }
    if (offset > 0) {
        // Where an append stream stands before its first write depends on the C library, so it is
        // moved to the end explicitly for ftello to give the length.
        if (fseeko(f, 0, SEEK_END) != 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadFile: fseek fail %s , %s\n",
                 strerror(errno), path.c_str_utf8());
            return CloseReceived(f, ERR_SYS);
        }
        off_t len = ftello(f);
        // The length must equal the offset exactly. With offset 4096, a file of 4000 bytes would
        // lack 96 bytes in the middle and one of 5000 would hold 904 bytes twice. The check comes
        // before the first read from the channel, so the sender's data is still waiting there
        // after this failure.
        if (len < 0 || static_cast<uint64_t>(len) != offset) {
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] proto-common(%d): ReadFile: open: %s offset is %" PRIu64 " but size is %" PRIu64 "\n",
                 path.c_str_utf8(), offset, static_cast<uint64_t>(len < 0 ? 0 : len));
            return CloseReceived(f, ERR_SYS);
        }
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] proto-common(%d): ReadFile: open: %s offset is %" PRIu64 " size is %" PRIu64 "\n",
             path.c_str_utf8(), offset, static_cast<uint64_t>(len));
    }
    // Only this receiver asks for progress lines. They start from offset, so a resumed transfer
    // shows its place in the whole file.
    int rc = ReadFileBlocks(ch, type, f, offset, kProtoFileBlock2, true);
    return CloseReceived(f, rc);
}
