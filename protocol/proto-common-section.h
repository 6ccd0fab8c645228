// The sectioned message form of the storage-server protocol: after the 8-byte request header a
// message is a sequence of sections, each an attribute id byte followed by a value whose form
// the attribute table fixes (an unsigned integer of 1, 2, 4 or 8 bytes, big-endian, or
// variable-length data: a 16-bit big-endian length, then that many bytes).
//
// Writers only fill the channel's write buffer; the caller ends a message with FlushWrite(0).
// Readers block under the channel's time-outs and abort flag, and never skip anything: the
// caller names the section it expects next, in the order the message was written.
//
// Results: writers return 0; section readers return the bytes they consumed (1 + width, or
// 3 + n); data and string readers return the data length; every failure is a negative
// ErrorCode (the channel's own code passed on, ERR_PROTO for a protocol violation, ERR_INVAL
// or ERR_SYS). Every failure is logged where it happens ("proto_common_debug"). After a
// failure the position in the byte stream is unknown: the caller abandons the connection.
//
// Secrets: the values of the password and session sections are never printed, and the
// obfuscated-string functions log no values at all.
// No state of its own; a channel is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "lib/channel.h"
#include "ustring/ustring.h"

enum _SYNC_PROTO_ID_tag {
    SPROTO_ID_RES = 1,
    SPROTO_ID_TYPE = 2,
    SPROTO_ID_USER = 3,
    SPROTO_ID_PASSWD = 4,
    SPROTO_ID_CLIENT = 5,
    SPROTO_ID_SESSION = 6,
    SPROTO_ID_PATH = 7,
    SPROTO_ID_NOTIFY = 8,
    SPROTO_ID_SID = 9,
    SPROTO_ID_PREFIX = 10,
    SPROTO_ID_EVT_COUNT = 11,
    SPROTO_ID_SEQID = 12,
    SPROTO_ID_EVTID = 13,
    SPROTO_ID_FILETYPE = 14,
    SPROTO_ID_FILESTATUS = 15,
    SPROTO_ID_FILEHASH = 16,
    SPROTO_ID_FILETIME = 17,
    SPROTO_ID_FILESIZE = 18,
    SPROTO_ID_FILEUPDATER = 19,
    SPROTO_ID_FILEOP = 20,
    SPROTO_ID_DELTALEN = 21,
    SPROTO_ID_DELTADATA = 22,
    SPROTO_ID_DELTACOUNT = 23,
    SPROTO_ID_DELTAID = 24,
    SPROTO_ID_DELTATYPE = 25,
    SPROTO_ID_USRENABLE = 26,
    SPROTO_ID_SERIAL_NUMBER = 27,
    SPROTO_ID_PROTO_VERSION = 28,
    SPROTO_ID_SERVER_ID = 29,
    SPROTO_ID_ALIVE = 30,
    SPROTO_ID_DATA_BLOCK = 31,
    SPROTO_ID_SYNC_BLOCK = 32,
    SPROTO_ID_MACHASH = 33,
    SPROTO_ID_MACSIZE = 34,
    SPROTO_ID_AUTH_TYPE = 35,
    SPROTO_ID_VIEW_ID = 36,
    SPROTO_ID_VIEW_NAME = 37,
    SPROTO_ID_VIEW_COUNT = 38,
    SPROTO_ID_META_BLOCK = 39,
    SPROTO_ID_FILTER_VERSION = 40,
    SPROTO_ID_PROTO_VERSION_2 = 41,
    SPROTO_ID_KEEP_ALIVE_OPTION = 42,
    SPROTO_ID_KEEP_ALIVE_CONTROL = 43,
    SPROTO_ID_ACK_OPTION = 44,
    SPROTO_ID_SSL_OPTION = 45,
    SPROTO_ID_SSL_RESPONSE_OPTION = 46,
    SPROTO_ID_PKG_MAJOR_VERSION = 47,
    SPROTO_ID_PKG_MINOR_VERSION = 48,
    SPROTO_ID_PKG_BUILDNUM = 49,
    SPROTO_ID_FOLDER_COUNT = 50,
    SPROTO_ID_JOB_TOKEN = 51,
    SPROTO_ID_FILE_OFFSET = 52,
    SPROTO_ID_PATCH_TOKEN = 53,
};

// One row of the attribute table: how the value of a section id is framed.
typedef struct SYNC_SECTION_ATTR_tag {
    uint8_t id;        // the section id
    bool hasLen;       // the value carries its own 16-bit length
    uint16_t headLen;  // bytes before the value's data: 1 (id) or 3 (id and length)
    uint16_t len;      // width of a fixed value in bytes; 0 for a length-prefixed one
    const char* name;  // the enumerator's name, for log lines
} SYNC_SECTION_ATTR;

// Variable-length data holds at most this many bytes (its length field has 16 bits).
constexpr unsigned kProtoMaxVarData = 65535;
// Strings are received into a buffer of this many bytes; a longer announced length is refused.
constexpr unsigned kProtoStringBuffer = 8192;

// The row of ids 1 to 53; null for 0 and for 54 and above.
const SYNC_SECTION_ATTR* ProtoGetSecAttr(uint8_t id);

// Fixed-width sections. The attribute's width must equal the overload's, else ERR_PROTO and
// nothing is written or read.
int ProtoWriteSection(Channel& ch, uint8_t id, uint64_t value);
int ProtoWriteSection(Channel& ch, uint8_t id, uint32_t value);
int ProtoWriteSection(Channel& ch, uint8_t id, uint16_t value);
int ProtoWriteSection(Channel& ch, uint8_t id, uint8_t value);
int ProtoReadSection(Channel& ch, uint8_t id, uint64_t& value);
int ProtoReadSection(Channel& ch, uint8_t id, uint32_t& value);
int ProtoReadSection(Channel& ch, uint8_t id, uint16_t& value);
int ProtoReadSection(Channel& ch, uint8_t id, uint8_t& value);

// Variable-length data. The writer refuses more than 65,535 bytes (ERR_INVAL) before writing
// anything; the reader refuses an announced length above cap (ERR_PROTO) before reading it.
int ProtoWriteVarData(Channel& ch, const char* data, int len);
int ProtoReadVarData(Channel& ch, char* buf, unsigned cap);

// Length-prefixed sections of raw bytes; the reader sets n to the data length.
int ProtoWriteSection(Channel& ch, uint8_t id, const char* data, unsigned len);
int ProtoReadSection(Channel& ch, uint8_t id, char* buf, unsigned cap, unsigned& n);

// Strings: UTF-8 bytes without a terminator. A received text ends at its first NUL byte; the
// readers return the received length. The UTF-16 forms convert strictly: ERR_SYS for text
// that is not valid UTF-16 or UTF-8, and for UTF-16 text whose UTF-8 form is longer than the
// 8,192-byte string buffer (a receiver could not take it).
int ProtoWriteString(Channel& ch, const std::string& s);
int ProtoWriteString(Channel& ch, const std::u16string& s);
int ProtoWriteString(Channel& ch, const ustring& s);
int ProtoReadString(Channel& ch, std::string& s);
int ProtoReadString(Channel& ch, std::u16string& s);
int ProtoReadString(Channel& ch, ustring& s);
int ProtoWriteSection(Channel& ch, uint8_t id, const ustring& s);
int ProtoReadSection(Channel& ch, uint8_t id, ustring& s);

// Obfuscated strings: the text goes through SyncPassEnc before framing and SyncPassDec after
// reading. A received text that is not well-formed Base64 is refused with ERR_PROTO; a text too
// long for the obfuscation is refused with ERR_INVAL before anything is written.
// ProtoReadDecString(std::string&) returns the length of the restored text, the UTF-16 form
// the received length; ProtoReadDecSection returns the bytes it consumed.
int ProtoWriteEncString(Channel& ch, const std::string& s);
int ProtoWriteEncString(Channel& ch, const std::u16string& s);
int ProtoWriteEncString(Channel& ch, const ustring& s);
int ProtoReadDecString(Channel& ch, std::string& s);
int ProtoReadDecString(Channel& ch, std::u16string& s);
int ProtoReadDecString(Channel& ch, ustring& s);
int ProtoWriteEncSection(Channel& ch, uint8_t id, const ustring& s);
int ProtoReadDecSection(Channel& ch, uint8_t id, ustring& s);
