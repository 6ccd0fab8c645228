// The request header of the storage-server protocol, its command ids, the server's error
// numbers and the small helpers beside them.
//
// Every request starts with 8 bytes, big-endian:
//   magic 5E A1 07 C3 | version (60) | command id | payload length (always 0 here)
// followed by exactly one stream-encoded map (protocol/stream.h), which delimits itself. The
// server's replies are stream-encoded maps without a header.
//
// ProtoWriteHeader only fills the channel's write buffer; the PStream::Send of the request
// map that follows flushes header and map together.
// Results: 0, the channel's negative ErrorCode, or ERR_PROTO for a wrong magic.
// Thread-safety: no state but PROTO_VERSION, which is only set before threads start.
#pragma once

#include <cstdint>

class Channel;

constexpr uint32_t PROTO_MAGIC = 0x5EA107C3;

// The version every header carries; 60 unless ProtoInit replaced it.
extern uint8_t PROTO_VERSION;

enum _SYNC_PROTO_CMD_tag : uint8_t {
    SCMD_REQUEST = 1,
    SCMD_KEEP_ALIVE = 2,
    SCMD_AUTH = 3,
    SCMD_NOTIFY = 4,
    SCMD_LOGOUT = 5,
    SCMD_EVT_PULL = 6,
    SCMD_EVT_RECV = 7,
    SCMD_NEW_EVT_INFO = 8,
    SCMD_EVT_SEND = 9,
    SCMD_USER_CTRL = 10,
    SCMD_TEST_CONN = 11,
    SCMD_RESPONSE = 12,
    SCMD_USER_CHECK = 13,
    SCMD_REQUEST_CONNECT = 14,
    SCMD_EVT_REMOVE = 15,
    SCMD_GET_FILTER = 16,
    SCMD_LIST_VIEW = 17,
    SCMD_AUTH_2 = 18,
    SCMD_EVT_RECV_2 = 19,
    SCMD_REQUEST_SSL = 20,
    SCMD_EVT_RECV_3 = 21,
    SCMD_REQUEST_SSL_2 = 22,
    SCMD_EVT_RECV_4 = 23,
    SCMD_EVT_SEND_2 = 24,
    SCMD_QUERY_SERVER_INFO = 25,
    SCMD_LIST = 26,
    SCMD_RESUME_TRANSFER = 27,
};

// The server's error numbers (the "code" of a reply's "error" map). A number's family is
// its value shifted right by 12; the family value itself names the family as a whole.
enum _SYNC_PROTO_ERR_tag : uint32_t {
    SPROTO_ERR_OK = 1,
    SPROTO_ERR_ERR = 2,
    SPROTO_ERR_UPGRADE = 10,

    SPROTO_ERR_USER = 0x1000,
    SPROTO_ERR_USER_DISABLE,
    SPROTO_ERR_USER_NAX_DISABLE,
    SPROTO_ERR_USER_HOME_DISABLE,
    SPROTO_ERR_USER_PASSWD,

    SPROTO_ERR_SESSION = 0x2000,
    SPROTO_ERR_SESSION_MISS,

    SPROTO_ERR_VIEW = 0x3000,
    SPROTO_ERR_INVALID_VIEW_ID,
    SPROTO_ERR_ACCESS_DENY,
    SPROTO_ERR_VIEW_INVALID_PATH,

    SPROTO_ERR_SYSTEM = 0x4000,
    SPROTO_ERR_QUOTA,
    SPROTO_ERR_DISKFULL,

    SPROTO_ERR_VERSION = 0x5000,
    SPROTO_ERR_VERSION_TOO_LOW,
    SPROTO_ERR_VERSION_TOO_HIGH,

    SPROTO_ERR_CONFLICT = 0x6000,
    SPROTO_ERR_CONFLICT_MAC_ATTR,

    SPROTO_ERR_INTERNAL = 0x7000,

    SPROTO_ERR_DOWNLOAD = 0x8000,
    SPROTO_ERR_DOWNLOAD_NOFILE,

    SPROTO_ERR_UPLOAD = 0x9000,
    SPROTO_ERR_UPLOAD_NOBASE,
    SPROTO_ERR_UPLOAD_BASE_CHANGED,

    SPROTO_ERR_REMOVE = 0xA000,
    SPROTO_ERR_REMOVE_NOFILE,
    SPROTO_ERR_REMOVE_MODIFIED,

    SPROTO_ERR_RESUME = 0xB000,
    SPROTO_ERR_RESUME_NOTOKEN,
};

// The family of a server error number: SPROTO_ERR_ACCESS_DENY belongs to SPROTO_ERR_VIEW.
constexpr uint32_t SprotoErrFamily(uint32_t code) { return code >> 12; }

enum PV_TEST_CODE {
    PV_MATCH_SUPPORT = 0,
    PV_UNMATCH_SUPPORT = 1,
    PV_UNSUPPORT_OLD_SERVER = 2,
    PV_UNSUPPORT_OLD_CLIENT = 3,
};

int ProtoWriteHeader(Channel& ch, uint16_t pkt_len, uint8_t cmd);
// Leaves the channel's give-up time-out at 10 seconds once the magic has arrived.
int ProtoReadHeader(Channel& ch, uint16_t& pkt_len, uint8_t& cmd, uint8_t& version);
void ProtoInit(uint8_t version);
int ProtoCheck(int proto_version);  // a PV_TEST_CODE
int ProtoConnect(Channel& ch, const char* ip, int port);
int ProtoDisconnect(Channel& ch);
// The log name of a command id; ids 23 and 24 have names of their own, above 24 "Unknown
// command". A static UTF-8 text.
const char* ProtoCmd2String(uint8_t cmd);
const char* ProtoGetErroString(int err);
