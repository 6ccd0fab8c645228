// The section readers on outside bytes. The input's first bytes are a small program (which
// reader runs next, and for which section id); the rest arrives on a channel from a peer that
// then closes. Every reader must fail cleanly or succeed, never read beyond its buffers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/channel.h"
#include "protocol/proto-common-message.h"
#include "protocol/proto-common-section.h"

namespace {

const uint8_t kIds[16] = {1, 4, 7, 9, 12, 16, 17, 21, 22, 24, 25, 37, 40, 41, 46, 47};

void RunOne(Channel& ch, uint8_t op, uint8_t id) {
    switch (op) {
        case 0: { uint8_t v; ProtoReadSection(ch, id, v); break; }
        case 1: { uint16_t v; ProtoReadSection(ch, id, v); break; }
        case 2: { uint32_t v; ProtoReadSection(ch, id, v); break; }
        case 3: { uint64_t v; ProtoReadSection(ch, id, v); break; }
        case 4: { char buf[64]; unsigned n; ProtoReadSection(ch, id, buf, sizeof(buf), n); break; }
        case 5: { ustring s; ProtoReadSection(ch, id, s); break; }
        case 6: { std::u16string s; ProtoReadString(ch, s); break; }
        case 7: { ustring s; ProtoReadDecSection(ch, id, s); break; }
        case 8: { std::u16string s; ProtoReadDecString(ch, s); break; }
        case 9: { ProtocolVersion v; ProtoReadProtocolVersion(ch, v); break; }
        case 10: { FilterVersion v; ProtoReadFilterVersion(ch, v); break; }
        case 11: { View v; ProtoReadView(ch, v); break; }
        case 12: { ObjectMetadata m; ProtoReadObjectMetadata(ch, m); break; }
        case 13: { ObjectID o; ProtoReadObjectId(ch, o); break; }
        case 14: { uint8_t kind; ProtoReadFile(ch, kind, ustring("/dev/null")); break; }
        default: { uint8_t kind; ProtoReadFile2(ch, kind, ustring("/dev/null"), 0); break; }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t steps = data[0] % 8 + 1;
    if (size < 1 + steps) return 0;
    const uint8_t* program = data + 1;
    const uint8_t* wire = program + steps;
    size_t wire_len = size - 1 - steps;
    if (wire_len > 60000) return 0;  // all of it must fit the socket's buffer before reading

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    size_t off = 0;
    while (off < wire_len) {
        ssize_t n = send(sv[1], wire + off, wire_len - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    {
        Channel ch(0x14000);
        if (ch.Open(sv[0], true) == 0) {
            ch.SetTimeout(1);
            for (size_t i = 0; i < steps; ++i) RunOne(ch, program[i] & 0x0F, kIds[program[i] >> 4]);
        } else {
            close(sv[0]);
        }
    }
    close(sv[1]);
    return 0;
}
