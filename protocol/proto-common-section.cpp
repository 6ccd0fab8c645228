// Section framing and values of the sectioned protocol form; see proto-common-section.h.
#include "protocol/proto-common-section.h"

#include <unicode/ustring.h>

#include <cinttypes>
#include <cstring>
#include <vector>

#include "include/error-code.h"
#include "lib/log.h"
#include "lib/utility.h"

namespace {

// The component name passed to VLOG for the messages logged here.
const char kComp[] = "proto_common_debug";

// Shown in place of the value of a section that carries a password or a login session.
const char kHidden[] = "********";

// The fourth value is the len that AttrFor compares with the width of the call. The third matches
// the bytes that precede the data: one for the id alone, or three for the id and a 16-bit length.
// The variable form has len 0, which is how the length-prefixed readers and writers recognise it.
#define FIXED(id, name, width) {id, false, 1, width, name}
#define VAR(id, name) {id, true, 3, 0, name}

// Indexed by id; row 0 is the empty row.
const SYNC_SECTION_ATTR kSectionAttrs[54] = {
    {0, false, 0, 0, nullptr},
    FIXED(SPROTO_ID_RES, "SPROTO_ID_RES", 1),
    FIXED(SPROTO_ID_TYPE, "SPROTO_ID_TYPE", 1),
    VAR(SPROTO_ID_USER, "SPROTO_ID_USER"),
    VAR(SPROTO_ID_PASSWD, "SPROTO_ID_PASSWD"),
    VAR(SPROTO_ID_CLIENT, "SPROTO_ID_CLIENT"),
    VAR(SPROTO_ID_SESSION, "SPROTO_ID_SESSION"),
    VAR(SPROTO_ID_PATH, "SPROTO_ID_PATH"),
    FIXED(SPROTO_ID_NOTIFY, "SPROTO_ID_NOTIFY", 1),
    FIXED(SPROTO_ID_SID, "SPROTO_ID_SID", 8),
    VAR(SPROTO_ID_PREFIX, "SPROTO_ID_PREFIX"),
    FIXED(SPROTO_ID_EVT_COUNT, "SPROTO_ID_EVT_COUNT", 8),
    FIXED(SPROTO_ID_SEQID, "SPROTO_ID_SEQID", 4),
    FIXED(SPROTO_ID_EVTID, "SPROTO_ID_EVTID", 8),
    FIXED(SPROTO_ID_FILETYPE, "SPROTO_ID_FILETYPE", 1),
    FIXED(SPROTO_ID_FILESTATUS, "SPROTO_ID_FILESTATUS", 1),
    VAR(SPROTO_ID_FILEHASH, "SPROTO_ID_FILEHASH"),
    FIXED(SPROTO_ID_FILETIME, "SPROTO_ID_FILETIME", 4),
    FIXED(SPROTO_ID_FILESIZE, "SPROTO_ID_FILESIZE", 8),
    VAR(SPROTO_ID_FILEUPDATER, "SPROTO_ID_FILEUPDATER"),
    FIXED(SPROTO_ID_FILEOP, "SPROTO_ID_FILEOP", 1),
    FIXED(SPROTO_ID_DELTALEN, "SPROTO_ID_DELTALEN", 8),
    VAR(SPROTO_ID_DELTADATA, "SPROTO_ID_DELTADATA"),
    FIXED(SPROTO_ID_DELTACOUNT, "SPROTO_ID_DELTACOUNT", 4),
    FIXED(SPROTO_ID_DELTAID, "SPROTO_ID_DELTAID", 4),
    FIXED(SPROTO_ID_DELTATYPE, "SPROTO_ID_DELTATYPE", 1),
    FIXED(SPROTO_ID_USRENABLE, "SPROTO_ID_USRENABLE", 1),
    VAR(SPROTO_ID_SERIAL_NUMBER, "SPROTO_ID_SERIAL_NUMBER"),
    FIXED(SPROTO_ID_PROTO_VERSION, "SPROTO_ID_PROTO_VERSION", 1),
    VAR(SPROTO_ID_SERVER_ID, "SPROTO_ID_SERVER_ID"),
    FIXED(SPROTO_ID_ALIVE, "SPROTO_ID_ALIVE", 4),
    FIXED(SPROTO_ID_DATA_BLOCK, "SPROTO_ID_DATA_BLOCK", 4),
    FIXED(SPROTO_ID_SYNC_BLOCK, "SPROTO_ID_SYNC_BLOCK", 4),
    VAR(SPROTO_ID_MACHASH, "SPROTO_ID_MACHASH"),
    FIXED(SPROTO_ID_MACSIZE, "SPROTO_ID_MACSIZE", 8),
    FIXED(SPROTO_ID_AUTH_TYPE, "SPROTO_ID_AUTH_TYPE", 1),
    FIXED(SPROTO_ID_VIEW_ID, "SPROTO_ID_VIEW_ID", 8),
    VAR(SPROTO_ID_VIEW_NAME, "SPROTO_ID_VIEW_NAME"),
    FIXED(SPROTO_ID_VIEW_COUNT, "SPROTO_ID_VIEW_COUNT", 4),
    FIXED(SPROTO_ID_META_BLOCK, "SPROTO_ID_META_BLOCK", 4),
    VAR(SPROTO_ID_FILTER_VERSION, "SPROTO_ID_FILTER_VERSION"),
    VAR(SPROTO_ID_PROTO_VERSION_2, "SPROTO_ID_PROTO_VERSION_2"),
    FIXED(SPROTO_ID_KEEP_ALIVE_OPTION, "SPROTO_ID_KEEP_ALIVE_OPTION", 4),
    FIXED(SPROTO_ID_KEEP_ALIVE_CONTROL, "SPROTO_ID_KEEP_ALIVE_CONTROL", 4),
    FIXED(SPROTO_ID_ACK_OPTION, "SPROTO_ID_ACK_OPTION", 4),
    FIXED(SPROTO_ID_SSL_OPTION, "SPROTO_ID_SSL_OPTION", 4),
    FIXED(SPROTO_ID_SSL_RESPONSE_OPTION, "SPROTO_ID_SSL_RESPONSE_OPTION", 4),
    FIXED(SPROTO_ID_PKG_MAJOR_VERSION, "SPROTO_ID_PKG_MAJOR_VERSION", 2),
    FIXED(SPROTO_ID_PKG_MINOR_VERSION, "SPROTO_ID_PKG_MINOR_VERSION", 2),
    FIXED(SPROTO_ID_PKG_BUILDNUM, "SPROTO_ID_PKG_BUILDNUM", 4),
    FIXED(SPROTO_ID_FOLDER_COUNT, "SPROTO_ID_FOLDER_COUNT", 4),
    VAR(SPROTO_ID_JOB_TOKEN, "SPROTO_ID_JOB_TOKEN"),
    FIXED(SPROTO_ID_FILE_OFFSET, "SPROTO_ID_FILE_OFFSET", 8),
    VAR(SPROTO_ID_PATCH_TOKEN, "SPROTO_ID_PATCH_TOKEN"),
};

#undef FIXED
#undef VAR

// Consulted through Shown by the plain string section writer and reader. A further section whose
// text must stay out of the log needs its id added here.
bool IsSecretSection(uint8_t id) { return id == SPROTO_ID_PASSWD || id == SPROTO_ID_SESSION; }

// The result is either the static mask or a pointer obtained from text, so it is to be used while
// text is alive and unchanged, as the logging calls do within one expression.
const char* Shown(uint8_t id, const ustring& text) {
    return IsSecretSection(id) ? kHidden : text.c_str_utf8();
}

// The attribute for a write or read of the given width (0: length-prefixed); null when the id
// is unknown or framed otherwise.
const SYNC_SECTION_ATTR* AttrFor(uint8_t id, uint16_t width) {
    // The width comes from the C++ type of the value, so a type that does not fit the section is
    // caught here. For SPROTO_ID_RES, declared one byte wide, a uint32_t gives width 4 against len
    // 1 and yields null. Row 0 also has len 0, but ProtoGetSecAttr refuses id 0, so it cannot pass
    // as a length-prefixed section.
    const SYNC_SECTION_ATTR* attr = ProtoGetSecAttr(id);
    if (attr == nullptr || attr->len != width) return nullptr;
    return attr;
}

// Turns a null result of AttrFor into the error code. The section writers call it before sending
// the id, so a refused section puts no byte on the channel.
int BadWriteAttr(uint8_t id) {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteSection: bad attribute [section = %d]\n",
         id);
    return ERR_PROTO;
}

// The reading counterpart: it runs before the id byte is taken, so a wrong id or width in the call
// consumes nothing from the channel.
int BadReadAttr(uint8_t id) {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadSection: bad attribute [sec = %d]\n", id);
    return ERR_PROTO;
}

// Sends the first byte of a section. The callers check the attribute, and any length limit,
// beforehand, because once the id is out the peer expects the data to follow.
int WriteSectionId(Channel& ch, uint8_t id) {
    int rc = ch.WriteByte(id);
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] proto-common(%d): WriteSection: Failed to write section (%d)\n", id);
    }
    return rc;
}

// Reads the id byte and checks it against the expected one; an unexpected id consumes that one
// byte and nothing more.
int ReadSectionId(Channel& ch, uint8_t id) {
    unsigned char got = 0;
    int rc = ch.ReadByte(&got);
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadSection: Failed to read section\n");
        return rc;
    }
    if (got != id) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): Expect section id #%d but get section #%d\n",
             id, got);
        return ERR_PROTO;
    }
    return 0;
}

// Adds the section-level message to a failed data write. It returns nothing; the caller passes on
// the channel's own code.
void LogWriteDataFailure() {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteSection: Failed to write section data\n");
}

void LogReadDataFailure() {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadSection: Failed to read section data\n");
}

// Strict conversions through buffers as large as the wire's string buffer: a text that fills
// one exactly is whole (no terminator is needed), a longer one is refused.
int Utf16ToUtf8(const std::u16string& in, std::string& out) {
    std::vector<char> buf(kProtoStringBuffer);
    int32_t n = 0;
    UErrorCode status = U_ZERO_ERROR;
    // ICU takes the length as int32_t. A larger size would turn negative in the cast, and ICU
    // reads -1 as "NUL-terminated", so it is refused here with the same status as a text too long
    // for the buffer.
    if (in.size() > static_cast<size_t>(INT32_MAX)) {
        status = U_BUFFER_OVERFLOW_ERROR;
    } else {
        u_strToUTF8(buf.data(), static_cast<int32_t>(buf.size()), &n,
                    reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
                    &status);
    }
    // U_FAILURE is false for warnings, which is what lets a text that fills the buffer exactly
    // through: ICU then reports only a missing-terminator warning. An unpaired surrogate or a text
    // longer than the buffer is a failure, and out stays unchanged.
    if (U_FAILURE(status)) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): wcstombs: %s\n", u_errorName(status));
        return ERR_SYS;
    }
    // The length from ICU is used instead of a search for the terminator, which may be absent; it
    // also keeps NUL characters inside the text.
    out.assign(buf.data(), static_cast<size_t>(n));
    return 0;
}

// The input is at most one string buffer of bytes, which never needs more UTF-16 units.
int Utf8ToUtf16(const std::string& in, std::u16string& out) {
    std::vector<char16_t> buf(kProtoStringBuffer);
    int32_t n = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The size check also keeps the cast to int32_t below in range. The output cannot overflow
    // after it: one to three UTF-8 bytes become one UTF-16 unit and four bytes become two, so
    // there are never more units than bytes.
    if (in.size() > buf.size()) {
        status = U_BUFFER_OVERFLOW_ERROR;
    } else {
        u_strFromUTF8(reinterpret_cast<UChar*>(buf.data()), static_cast<int32_t>(buf.size()), &n,
                      in.data(), static_cast<int32_t>(in.size()), &status);
    }
    // Malformed UTF-8 ends up here too. The bytes have already been taken from the channel by
    // then, so the failure does not put the text back.
    if (U_FAILURE(status)) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): mbstowcs: %s\n", u_errorName(status));
        return ERR_SYS;
    }
    out.assign(buf.data(), static_cast<size_t>(n));
    return 0;
}

// Reads variable-length data into the string buffer; text is the data up to its first NUL.
// Returns the received length or the failure (already logged by ProtoReadVarData).
int ReadText(Channel& ch, std::string& text) {
    std::vector<char> buf(kProtoStringBuffer);
    // Passing the buffer's full size leaves no room reserved for a terminator, so the data may
    // fill the buffer to its last byte.
    int n = ProtoReadVarData(ch, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) return n;
    // strnlen bounds the search by the received length because no terminator is guaranteed. For
    // the five bytes "ab", NUL, "cd" the text becomes "ab" while the result is still 5, so callers
    // can count the bytes taken from the channel.
    text.assign(buf.data(), strnlen(buf.data(), static_cast<size_t>(n)));
    return n;
}

// True when text is Base64 as SyncPassDec accepts it. SyncPassDec alone cannot tell: it gives
// "" both for an empty text and for one that is not Base64, and a corrupted password must not
// read as an empty one. The text is at most one string buffer, so the trial decode is bounded.
bool IsObfuscatedText(const std::string& text) {
    // The extra byte keeps the buffer non-empty for an empty text. Decoded Base64 is shorter than
    // its text, so this size is enough. The decoded bytes are dropped; just the verdict is used.
    std::vector<char> raw(text.size() + 1);
    unsigned len = static_cast<unsigned>(raw.size());
    return EncBase64Dec(text.data(), static_cast<unsigned>(text.size()), raw.data(), &len);
}

// Reads an obfuscated string; plain is the restored text. Returns the received length.
int ReadDec(Channel& ch, std::string& plain) {
    std::string text;
    int n = ReadText(ch, text);
    if (n < 0) return n;
    // This test has to come before SyncPassDec, whose empty result would hide the difference. On
    // refusal plain is not touched, though the received bytes are consumed.
    if (!IsObfuscatedText(text)) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): ReadDecString: %d bytes received are not an obfuscated text\n",
             n);
        return ERR_PROTO;
    }
    SyncPassDec(text, plain);
    return n;
}

// The obfuscated Base64 form of a text. The obfuscation keeps the length, so its Base64 form has
// exactly 4 * ceil(n / 3) characters; anything else means the text was cut, and must not go out
// as if it were whole.
int Obfuscate(const std::string& s, std::string& enc) {
    SyncPassEnc(s, enc);
    // Integer division does the rounding up: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, 3 bytes
    // give 4, and an empty text gives 0, so an empty text is accepted.
    size_t expected = (s.size() + 2) / 3 * 4;
    // The upper limit applies to the Base64 form, which is about a third longer than the text, so
    // a text that would fit as a plain string can still be refused here.
    if (enc.size() != expected || enc.size() > kProtoMaxVarData) return ERR_INVAL;
    return 0;
}

}  // namespace

// The lookup goes by position, not by the id stored in the row, so each row must stand at the
// index equal to its id; inserting or removing one in the middle would shift those after it. Ids 1
// to 53 are accepted. The pointer refers to the static table and must not be freed.
const SYNC_SECTION_ATTR* ProtoGetSecAttr(uint8_t id) {
    if (id == 0 || id >= sizeof(kSectionAttrs) / sizeof(kSectionAttrs[0])) return nullptr;
    return &kSectionAttrs[id];
}

// ---- fixed-width sections ----

int ProtoWriteSection(Channel& ch, uint8_t id, uint64_t value) {
    // The type of value selects the overload and with it the width demanded of the section. The
    // order is the same in the other fixed-width writers: check the attribute, send the id, send
    // the value, and log once both calls have succeeded.
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 8);
    if (attr == nullptr) return BadWriteAttr(id);
    int rc = WriteSectionId(ch, id);
    if (rc < 0) return rc;
    // A failure here comes after the id was accepted, so the section is incomplete and writing it
    // again on the same channel would not repair it.
    rc = ch.WriteInt64(value);
    if (rc < 0) {
        LogWriteDataFailure();
        return rc;
    }
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteSection: %s, uint64_t, %" PRIu64 "\n",
         attr->name, value);
    return 0;
}

// Four-byte form: a uint32_t variable for a section of another width gives ERR_PROTO, even if the
// number itself would fit.
int ProtoWriteSection(Channel& ch, uint8_t id, uint32_t value) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 4);
    if (attr == nullptr) return BadWriteAttr(id);
    int rc = WriteSectionId(ch, id);
    if (rc < 0) return rc;
    rc = ch.WriteInt32(value);
    if (rc < 0) {
        LogWriteDataFailure();
        return rc;
    }
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteSection: %s, uint32_t, %u\n", attr->name,
         value);
    return 0;
}

// Two-byte form, which in the table matches the package major and minor version sections.
int ProtoWriteSection(Channel& ch, uint8_t id, uint16_t value) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 2);
    if (attr == nullptr) return BadWriteAttr(id);
    int rc = WriteSectionId(ch, id);
    if (rc < 0) return rc;
    rc = ch.WriteInt16(value);
    if (rc < 0) {
        LogWriteDataFailure();
        return rc;
    }
    // In a variadic call a 16-bit value is promoted to int, so the cast supplies the unsigned
    // argument that %u expects.
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteSection: %s, uint16_t, %u\n", attr->name,
         static_cast<unsigned>(value));
    return 0;
}

// One-byte form. The section takes two bytes on the wire, the id and the value, each sent with
// WriteByte.
int ProtoWriteSection(Channel& ch, uint8_t id, uint8_t value) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 1);
    if (attr == nullptr) return BadWriteAttr(id);
    int rc = WriteSectionId(ch, id);
    if (rc < 0) return rc;
    rc = ch.WriteByte(value);
    if (rc < 0) {
        LogWriteDataFailure();
        return rc;
    }
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteSection: %s, uint8_t, %u\n", attr->name,
         static_cast<unsigned>(value));
    return 0;
}

// The fixed-width readers return the bytes consumed, not 0, on success, so callers must test for a
// negative result. value is assigned after both reads have succeeded and keeps its old content on
// failure.
int ProtoReadSection(Channel& ch, uint8_t id, uint64_t& value) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 8);
    if (attr == nullptr) return BadReadAttr(id);
    int rc = ReadSectionId(ch, id);
    if (rc < 0) return rc;
    // The local has the type whose address ReadInt64 is given. uint64_t may be unsigned long, as
    // on 64-bit Linux, and a pointer to it would then be a different type.
    unsigned long long v = 0;
    rc = ch.ReadInt64(&v);
    if (rc < 0) {
        LogReadDataFailure();
        return rc;
    }
    value = v;
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadSection: %s, uint64_t, %" PRIu64 "\n",
         attr->name, value);
    // One id byte plus eight value bytes.
    return 9;
}

// Returns 5 on success: the id byte and four value bytes. The peer must send exactly the expected
// id; a different one ends in ERR_PROTO before the value is read.
int ProtoReadSection(Channel& ch, uint8_t id, uint32_t& value) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 4);
    if (attr == nullptr) return BadReadAttr(id);
    int rc = ReadSectionId(ch, id);
    if (rc < 0) return rc;
    unsigned int v = 0;
    rc = ch.ReadInt32(&v);
    if (rc < 0) {
        LogReadDataFailure();
        return rc;
    }
    value = v;
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadSection: %s, uint32_t, %u\n", attr->name,
         value);
    return 5;
}

// Returns 3 on success, the id byte and two value bytes.
int ProtoReadSection(Channel& ch, uint8_t id, uint16_t& value) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 2);
    if (attr == nullptr) return BadReadAttr(id);
    int rc = ReadSectionId(ch, id);
    if (rc < 0) return rc;
    unsigned short v = 0;
    rc = ch.ReadInt16(&v);
    if (rc < 0) {
        LogReadDataFailure();
        return rc;
    }
    value = v;
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadSection: %s, uint16_t, %u\n", attr->name,
         static_cast<unsigned>(value));
    return 3;
}

// Returns 2 on success. The id and the value are both single bytes, so a reader that is one byte
// out of step could take one for the other; the id check is what detects this.
int ProtoReadSection(Channel& ch, uint8_t id, uint8_t& value) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 1);
    if (attr == nullptr) return BadReadAttr(id);
    int rc = ReadSectionId(ch, id);
    if (rc < 0) return rc;
    unsigned char v = 0;
    rc = ch.ReadByte(&v);
    if (rc < 0) {
        LogReadDataFailure();
        return rc;
    }
    value = v;
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadSection: %s, uint8_t, %u\n", attr->name,
         static_cast<unsigned>(value));
    return 2;
}

// ---- variable-length data ----

int ProtoWriteVarData(Channel& ch, const char* data, int len) {
    // Longer data cannot be framed; refusing it here keeps a wrong length off the wire.
    if (data == nullptr || len < 0 || static_cast<unsigned>(len) > kProtoMaxVarData) return ERR_INVAL;
    // The cast loses nothing as long as kProtoMaxVarData, checked above, fits in 16 bits.
    int rc = ch.WriteInt16(static_cast<unsigned short>(len));
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] proto-common(%d): WriteVarData: Failed to write length indicator\n");
        return rc;
    }
    // For empty data the length indicator is the whole frame, and the reader likewise stops after
    // a length of 0.
    if (len == 0) return 0;
    rc = ch.Write(data, static_cast<unsigned>(len));
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteVarData: Failed to write data\n");
        return rc;
    }
    return 0;
}

// Returns the number of bytes stored in buf, with 0 for empty data. No terminator is added, so the
// caller must use the returned length. Invalid arguments are refused before the channel is
// touched.
int ProtoReadVarData(Channel& ch, char* buf, unsigned cap) {
    if (buf == nullptr || cap == 0) return ERR_INVAL;
    unsigned short len = 0;
    int rc = ch.ReadInt16(&len);
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadVarData: %s\n", GetErrorString(rc));
        return rc;
    }
    // The announced length is checked before any data is read, so buf cannot be overrun. The two
    // length bytes are consumed by then and the data is still waiting, so the next read would take
    // data for a section id.
    if (len > cap) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): Expect only %d bytes but %d bytes coming in\n",
             static_cast<int>(cap), static_cast<int>(len));
        return ERR_PROTO;
    }
    if (len == 0) return 0;
    // Receives the count of bytes that did arrive, which the second message below reports when the
    // read breaks off.
    unsigned total = 0;
    rc = ch.Read(buf, len, total);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): ReadVarData: %s\n", GetErrorString(rc));
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): Expected %d bytes but read only %d bytes\n",
             static_cast<int>(len), static_cast<int>(total));
        return rc;
    }
    return len;
}

// For raw bytes, which may contain NUL. The log line gives the length and not the content.
int ProtoWriteSection(Channel& ch, uint8_t id, const char* data, unsigned len) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 0);
    if (attr == nullptr) return BadWriteAttr(id);
    // ProtoWriteVarData makes the same checks, but after the id has gone out. Testing here keeps a
    // refused call from leaving a lone id on the channel, and keeps the cast to int in range.
    if (data == nullptr || len > kProtoMaxVarData) return ERR_INVAL;
    int rc = WriteSectionId(ch, id);
    if (rc < 0) return rc;
    rc = ProtoWriteVarData(ch, data, static_cast<int>(len));
    if (rc < 0) {
        LogWriteDataFailure();
        return rc;
    }
    VLOG(Logger::L_DEBUG, kComp,
         "[DEBUG] proto-common(%d): WriteSection: %s, variable-length data, len = %d\n", attr->name,
         static_cast<int>(len));
    return 0;
}

// Two lengths come back: n is the data alone, the result also counts the id and the length
// indicator. Ten bytes of data give n = 10 and a result of 13. On failure n is unchanged, though
// buf may hold part of the data.
int ProtoReadSection(Channel& ch, uint8_t id, char* buf, unsigned cap, unsigned& n) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 0);
    if (attr == nullptr) return BadReadAttr(id);
    if (buf == nullptr || cap == 0) return ERR_INVAL;
    int rc = ReadSectionId(ch, id);
    if (rc < 0) return rc;
    rc = ProtoReadVarData(ch, buf, cap);
    if (rc < 0) {
        LogReadDataFailure();
        return rc;
    }
    n = static_cast<unsigned>(rc);
    VLOG(Logger::L_DEBUG, kComp,
         "[DEBUG] proto-common(%d): ReadSection: %s, variable-length data, data length = %d\n",
         attr->name, rc);
    return rc + 3;
}

// ---- strings ----

int ProtoWriteString(Channel& ch, const std::string& s) {
    // Compared as size_t before the cast to int below, so a huge size cannot wrap into an
    // acceptable one.
    if (s.size() > kProtoMaxVarData) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteString: %s\n",
             GetErrorString(ERR_INVAL));
        return ERR_INVAL;
    }
    // data() of an empty std::string is not null, so an empty text passes the null check in
    // ProtoWriteVarData and is sent as length 0.
    int rc = ProtoWriteVarData(ch, s.data(), static_cast<int>(s.size()));
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteString: %s\n", GetErrorString(rc));
        return rc;
    }
    return 0;
}

// The text is converted completely before anything is sent, so a conversion failure leaves the
// channel as it was. The length limit then applies to the UTF-8 bytes, not to the UTF-16 units.
int ProtoWriteString(Channel& ch, const std::u16string& s) {
    std::string utf8;
    int rc = Utf16ToUtf8(s, utf8);
    if (rc < 0) return rc;
    return ProtoWriteString(ch, utf8);
}

// Copies length() bytes rather than stopping at the first NUL, so the length on the wire is
// s.length(). A reader based on ReadText still cuts the text at a NUL.
int ProtoWriteString(Channel& ch, const ustring& s) {
    return ProtoWriteString(ch, std::string(s.c_str_utf8(), s.length()));
}

// Returns the received byte count, which exceeds s.size() when the data contains a NUL. The text
// is read into a local and swapped in at the end, so s keeps its value on failure.
int ProtoReadString(Channel& ch, std::string& s) {
    std::string text;
    int n = ReadText(ch, text);
    if (n < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadVarData: %s\n", GetErrorString(n));
        return n;
    }
    s.swap(text);
    return n;
}

// The result counts UTF-8 bytes received, not UTF-16 units: a single "é" arrives as two bytes,
// gives one unit and returns 2.
int ProtoReadString(Channel& ch, std::u16string& s) {
    std::string text;
    int n = ReadText(ch, text);
    if (n < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadString: %s\n", GetErrorString(n));
        return n;
    }
    std::u16string wide;
    int rc = Utf8ToUtf16(text, wide);
    if (rc < 0) return rc;
    s.swap(wide);
    return n;
}

// Goes through the std::string form and passes on its byte count, which ProtoReadSection needs to
// work out the size of the section.
int ProtoReadString(Channel& ch, ustring& s) {
    std::string text;
    int n = ProtoReadString(ch, text);
    if (n < 0) return n;
    s = ustring(text);
    return n;
}

int ProtoWriteSection(Channel& ch, uint8_t id, const ustring& s) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 0);
    if (attr == nullptr) return BadWriteAttr(id);
    // Checked ahead of the id, since ProtoWriteString would refuse the text after the id was
    // already sent.
    if (s.length() > kProtoMaxVarData) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteString: %s\n",
             GetErrorString(ERR_INVAL));
        return ERR_INVAL;
    }
    int rc = WriteSectionId(ch, id);
    if (rc < 0) return rc;
    rc = ProtoWriteString(ch, s);
    if (rc < 0) return rc;
    // The value is part of this message, so it passes through Shown, which masks the password and
    // session sections.
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteSection: %s, string, %s\n", attr->name,
         Shown(id, s));
    return 0;
}

// Returns the section's size on the wire, the received length plus 3. The five data bytes "ab",
// NUL, "cd" leave "ab" in s and return 8.
int ProtoReadSection(Channel& ch, uint8_t id, ustring& s) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 0);
    if (attr == nullptr) return BadReadAttr(id);
    int rc = ReadSectionId(ch, id);
    if (rc < 0) return rc;
    int n = ProtoReadString(ch, s);
    if (n < 0) return n;
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadSection: %s, string, %s\n", attr->name,
         Shown(id, s));
    return n + 3;
}

// ---- obfuscated strings ----

int ProtoWriteEncString(Channel& ch, const std::string& s) {
    std::string enc;
    int rc = Obfuscate(s, enc);
    if (rc == 0) rc = ProtoWriteVarData(ch, enc.data(), static_cast<int>(enc.size()));
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteString: %s\n", GetErrorString(rc));
        return rc;
    }
    return 0;
}

// Two limits apply in turn: the UTF-8 form must fit the conversion buffer, and its Base64 form
// must fit kProtoMaxVarData. Both are checked before the first byte is sent.
int ProtoWriteEncString(Channel& ch, const std::u16string& s) {
    std::string utf8;
    int rc = Utf16ToUtf8(s, utf8);
    if (rc < 0) return rc;
    return ProtoWriteEncString(ch, utf8);
}

int ProtoWriteEncString(Channel& ch, const ustring& s) {
    return ProtoWriteEncString(ch, std::string(s.c_str_utf8(), s.length()));
}

// The result is the length of the restored text, not of the data received: a three-byte text
// arrives as four Base64 characters and returns 3. Code that counts channel bytes needs the result
// of ReadDec instead.
int ProtoReadDecString(Channel& ch, std::string& s) {
    std::string plain;
    int n = ReadDec(ch, plain);
    if (n < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadVarData: %s\n", GetErrorString(n));
        return n;
    }
    s.swap(plain);
    return static_cast<int>(s.size());
}

// Unlike the std::string form, this returns the number of Base64 characters received. The restored
// text must be valid UTF-8, else ERR_SYS is returned with s unchanged.
int ProtoReadDecString(Channel& ch, std::u16string& s) {
    std::string plain;
    int n = ReadDec(ch, plain);
    if (n < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadString: %s\n", GetErrorString(n));
        return n;
    }
    std::u16string wide;
    int rc = Utf8ToUtf16(plain, wide);
    if (rc < 0) return rc;
    s.swap(wide);
    return n;
}

// Passes on the result of the std::string form, so this too is the restored length.
int ProtoReadDecString(Channel& ch, ustring& s) {
    std::string plain;
    int n = ProtoReadDecString(ch, plain);
    if (n < 0) return n;
    s = ustring(plain);
    return n;
}

int ProtoWriteEncSection(Channel& ch, uint8_t id, const ustring& s) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 0);
    if (attr == nullptr) return BadWriteAttr(id);
    // Obfuscated first, so that a text that cannot be sent leaves nothing in the buffer.
    std::string enc;
    int rc = Obfuscate(std::string(s.c_str_utf8(), s.length()), enc);
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteString: %s\n", GetErrorString(rc));
        return rc;
    }
    rc = WriteSectionId(ch, id);
    if (rc < 0) return rc;
    rc = ProtoWriteVarData(ch, enc.data(), static_cast<int>(enc.size()));
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteString: %s\n", GetErrorString(rc));
        return rc;
    }
    return 0;
}

// Calls ReadDec directly rather than ProtoReadDecString, because the result must count received
// characters. A three-byte text returns 4 + 3 = 7. Neither the text nor its length is logged on
// success, and s is assigned only after decoding succeeded.
int ProtoReadDecSection(Channel& ch, uint8_t id, ustring& s) {
    const SYNC_SECTION_ATTR* attr = AttrFor(id, 0);
    if (attr == nullptr) return BadReadAttr(id);
    int rc = ReadSectionId(ch, id);
    if (rc < 0) return rc;
    std::string plain;
    int n = ReadDec(ch, plain);
    if (n < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadVarData: %s\n", GetErrorString(n));
        return n;
    }
    s = ustring(plain);
    // The bytes consumed, as for every other section reader.
    return n + 3;
}
