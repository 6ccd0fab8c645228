// Request header and protocol helpers: see proto-common.h.
#include "protocol/proto-common.h"

#include "include/error-code.h"
#include "lib/channel.h"
#include "lib/log.h"

namespace {

constexpr const char* kComp = "proto_common_debug";

// Entries 23 and 24 keep the names the server's log readers know, not the enumerators'.
constexpr const char* kCmdNames[] = {
    "Unknown command",
    "SCMD_REQUEST",
    "SCMD_KEEP_ALIVE",
    "SCMD_AUTH",
    "SCMD_NOTIFY",
    "SCMD_LOGOUT",
    "SCMD_EVT_PULL",
    "SCMD_EVT_RECV",
    "SCMD_NEW_EVT_INFO",
    "SCMD_EVT_SEND",
    "SCMD_USER_CTRL",
    "SCMD_TEST_CONN",
    "SCMD_RESPONSE",
    "SCMD_USER_CHECK",
    "SCMD_REQUEST_CONNECT",
    "SCMD_EVT_REMOVE",
    "SCMD_GET_FILTER",
    "SCMD_LIST_VIEW",
    "SCMD_AUTH_2",
    "SCMD_EVT_RECV_2",
    "SCMD_REQUEST_SSL",
    "SCMD_EVT_RECV_3",
    "SCMD_REQUEST_SSL_2",
    "SCMD_PKG_VER_QUERY",
    "SCMD_GET_FOLDER_LIST",
};
// ProtoCmd2String indexes the table by command id, so an entry's position is its meaning. The
// check stops the build when an entry is added, dropped or merged with its neighbour by a lost
// comma, which would shift the later names.
static_assert(sizeof(kCmdNames) / sizeof(kCmdNames[0]) == 25);

// Indexed directly by ProtoGetErroString: the order is the mapping from result number, 0 to 4, to
// text.
constexpr const char* kProtoResults[] = {
    "Protocol finished successfully",
    "Protocol aborted due to interrupt",
    "Protocol aborted due to IO error",
    "Protocol aborted due to authentication failure",
    "Protocol aborted due to invalid argument",
};

constexpr unsigned kHeaderReadTimeout = 10;

}  // namespace

uint8_t PROTO_VERSION = 60;

// The order of the four writes is the wire layout, 4 + 1 + 1 + 2 bytes. With version 60,
// SCMD_NOTIFY and length 0 give 5E A1 07 C3 3C 04 00 00. A failure part-way does not take back the
// fields already written.
int ProtoWriteHeader(Channel& ch, uint16_t pkt_len, uint8_t cmd) {
    int rc = ch.WriteInt32(PROTO_MAGIC);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): WriteHeader: Failed to write magic\n");
        return rc;
    }
    rc = ch.WriteByte(PROTO_VERSION);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): WriteHeader: Failed to write version (%d)\n",
             static_cast<int>(PROTO_VERSION));
        return rc;
    }
    rc = ch.WriteByte(cmd);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): WriteHeader: Failed to write command (%d)\n",
             static_cast<int>(cmd));
        return rc;
    }
    rc = ch.WriteInt16(pkt_len);
    if (rc < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] proto-common(%d): WriteHeader: Failed to write payload length (%d)\n",
             static_cast<int>(pkt_len));
        return rc;
    }
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): WriteHeader: %s, pkt_len = %d\n",
         ProtoCmd2String(cmd), static_cast<int>(pkt_len));
    return 0;
}

// The out parameters are filled as their fields arrive, so after a failure some may be set and
// others untouched. The version is handed out without being judged here.
int ProtoReadHeader(Channel& ch, uint16_t& pkt_len, uint8_t& cmd, uint8_t& version) {
    unsigned int magic = 0;
    int rc = ch.ReadInt32(&magic);
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadHeader: Failed to read magic\n");
        return rc;
    }
    // Set only now, so the wait for a request to begin runs under the time-out the caller chose,
    // while the rest of a begun header gets the short one.
    ch.SetTimeout(kHeaderReadTimeout);
    unsigned char byte = 0;
    rc = ch.ReadByte(&byte);
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadHeader: Failed to read version\n");
        return rc;
    }
    version = byte;
    rc = ch.ReadByte(&byte);
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ReadHeader: Failed to read command\n");
        return rc;
    }
    cmd = byte;
    unsigned short len = 0;
    rc = ch.ReadInt16(&len);
    if (rc < 0) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] proto-common(%d): ReadHeader: Failed to read payload length\n");
        return rc;
    }
    pkt_len = len;
    // Compared only after the whole header is read, so a wrong magic still consumes all 8 bytes
    // and leaves the out parameters set.
    if (magic != PROTO_MAGIC) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] proto-common(%d): Invalid protocol (%x)\n", magic);
        return ERR_PROTO;
    }
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] proto-common(%d): ProtoReadHeader: %s, pkt_len = %d\n",
         ProtoCmd2String(cmd), static_cast<int>(pkt_len));
    return 0;
}

void ProtoInit(uint8_t version) { PROTO_VERSION = version; }

// The first test rounds down to a multiple of ten: 69 becomes 60 and passes, 70 stays 70 and is
// refused. So 60 matches, 61 to 69 are supported without matching, and 59 or less is an old
// server. The bounds are literals and do not follow ProtoInit.
int ProtoCheck(int proto_version) {
    if (proto_version - proto_version % 10 > 69) return PV_UNSUPPORT_OLD_CLIENT;
    if (proto_version < 60) return PV_UNSUPPORT_OLD_SERVER;
    if (proto_version == 60) return PV_MATCH_SUPPORT;
    return PV_UNMATCH_SUPPORT;
}

// Every negative code from Open becomes -1, so the caller cannot tell the causes apart.
int ProtoConnect(Channel& ch, const char* ip, int port) {
    return ch.Open(ip, port) < 0 ? -1 : 0;
}

int ProtoDisconnect(Channel& ch) {
    ch.Close();
    return 0;
}

// Entry 0 doubles as the fallback: id 0 and ids from 25 up, such as SCMD_LIST (26), share its
// text.
const char* ProtoCmd2String(uint8_t cmd) {
    if (cmd >= sizeof(kCmdNames) / sizeof(kCmdNames[0])) return kCmdNames[0];
    return kCmdNames[cmd];
}

// Takes the table's own numbers, not the channel's negative ErrorCodes, which all get the fallback
// text.
const char* ProtoGetErroString(int err) {
    if (err < 0 || err >= static_cast<int>(sizeof(kProtoResults) / sizeof(kProtoResults[0]))) {
        return "Unknown protocol error";
    }
    return kProtoResults[err];
}
