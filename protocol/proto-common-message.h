// Messages and records of the sectioned protocol form, built from the sections of
// proto-common-section.h: the keep-alive control message, the requests that switch a
// connection to TLS, protocol and filter versions, file transfer in numbered blocks (whole, or
// resumed from an offset), and the records view, object id, object metadata and common
// attribute block.
//
// Results: 0 (or a code mapped from a reply) or a negative ErrorCode; the channel and section
// failures pass their own codes on, local file failures give ERR_SYS. Every failure is logged
// where it happens ("proto_common_debug"); after one the channel's position is unknown and the
// caller closes the connection. A failed receive keeps the bytes written so far in its file.
// No state of its own; a channel is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/channel.h"
#include "ustring/ustring.h"

struct CommonAttributeBlock {
    uint32_t mtime = 0;
};

struct ProtocolVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

struct FilterVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

struct SSLServiceReq {
    ProtocolVersion proto_ver;
    uint32_t ssl_option = 0;
};

struct SSLServiceResponse {
    uint8_t response_code = 0;
    uint32_t misc_response = 0;
};

struct View {
    uint64_t view_id = 0;
    velmstring name;
};

struct ObjectID {
    uint64_t sync_id = 0;
    velmstring path;
};

struct ObjectMetadata {
    uint32_t mtime = 0;
    uint64_t size = 0;
    velmstring hash;
};

enum { KEEP_ALIVE_CONTROL = 1, KEEP_ALIVE_END = 2, KEEP_ALIVE_CONTROL_ONE_SHOT = 3 };

enum _SYNC_PROTO_RESPONSE_tag {
    SPROTO_RES_OK = 1,
    SPROTO_RES_ERR = 2,
    SPROTO_RES_INVALID = 3,
    SPROTO_RES_USRERR = 4,
    SPROTO_RES_PASSERR = 5,
    SPROTO_RES_CLIENTERR = 6,
    SPROTO_RES_SESSIONERR = 7,
    SPROTO_RES_IDERR = 8,
    SPROTO_RES_CONFLICT = 9,
    SPROTO_RES_UPGRADE = 10,
    SPROTO_RES_NOENT = 11,
    SPROTO_RES_USERDISABLED = 12,
    SPROTO_RES_NAXDISABLED = 13,
    SPROTO_RES_QUOTA = 14,
    SPROTO_RES_DISKFULL = 15,
    SPROTO_RES_UPTODATE = 16,
    SPROTO_RES_WAIT = 17,
    SPROTO_RES_FILTER_VERSION = 18,
    SPROTO_RES_INVALID_VIEW = 19,
    SPROTO_RES_SHARE_DISABLED = 20,
    SPROTO_RES_SHARE_NAX_DISABLED = 21,
    SPROTO_RES_SHARE_ACCESS_DENIED = 22,
};

// Block sizes of the two file senders; the receivers take blocks of at most these sizes.
constexpr unsigned kProtoFileBlock = 8192;
constexpr unsigned kProtoFileBlock2 = 57344;

int ProtoWriteCommonAttributeBlock(Channel& ch, const CommonAttributeBlock& b);
int ProtoReadCommonAttributeBlock(Channel& ch, CommonAttributeBlock& b);
int ProtoWriteView(Channel& ch, const View& v);
int ProtoReadView(Channel& ch, View& v);
int ProtoWriteObjectId(Channel& ch, const ObjectID& id);
int ProtoReadObjectId(Channel& ch, ObjectID& id);
int ProtoWriteObjectMetadata(Channel& ch, const ObjectMetadata& m);
int ProtoReadObjectMetadata(Channel& ch, ObjectMetadata& m);

// Versions travel as the text "major.minor.build"; a received text must be exactly three
// unsigned 32-bit decimal numbers separated by dots, else ERR_PROTO.
int ProtoWriteFilterVersion(Channel& ch, const FilterVersion& v);
int ProtoWriteProtocolVersion(Channel& ch, const ProtocolVersion& v);
int ProtoReadFilterVersion(Channel& ch, FilterVersion& v);
int ProtoReadProtocolVersion(Channel& ch, ProtocolVersion& v);

// Header (keep-alive), option 0, control KEEP_ALIVE_CONTROL, the keep-alive time; flushed.
int ProtoWriteKeepAliveControl(Channel& ch, unsigned alive);

// The TLS requests. The first form sends only its header and reads no reply. The second forms
// read the server's reply and map its code: 0 (section form: code 1; map form: no "error"
// member), ERR_SERVER (2), ERR_VERSION (10), ERR_SYS for every other code. The caller switches
// the channel to TLS on 0.
int ProtoWriteSSLServiceRequest(Channel& ch);
int ProtoWriteSSLServiceRequest2OLD(Channel& ch, const SSLServiceReq& req);
int ProtoWriteSSLServiceRequest2(Channel& ch, const SSLServiceReq& req);

// File senders: section 25 (the caller's kind byte), section 21 (the size), then blocks of
// section 24 (the block number, from 0 per call) and section 22 (the bytes), flushed per block.
// ProtoWriteFile sends the whole file in 8,192-byte blocks; ProtoWriteFile2 sends it from
// offset on in 57,344-byte blocks. The announced size is what is sent: a file that ends early
// fails with ERR_SYS, bytes added after the size was taken are not sent. The FILE* forms leave
// the file open.
int ProtoWriteFile(Channel& ch, uint8_t type, FILE* f);
int ProtoWriteFile(Channel& ch, uint8_t type, const ustring& path);
int ProtoWriteFile2(Channel& ch, uint8_t type, FILE* f, uint64_t offset);
int ProtoWriteFile2(Channel& ch, uint8_t type, const ustring& path, uint64_t offset);

// File receivers: ProtoReadFile creates or truncates path; ProtoReadFile2 appends after the
// offset bytes already in path, whose length must equal offset (checked before anything is
// read). Blocks are taken until offset + bytes written reach the announced size; a block that
// would go beyond it, and an announced size below the offset, are refused with ERR_PROTO.
int ProtoReadFile(Channel& ch, uint8_t& type, const ustring& path);
int ProtoReadFile2(Channel& ch, uint8_t& type, const ustring& path, uint64_t offset);
