// The relay's reply header on arbitrary bytes, delivered in pieces of a size the first byte
// chooses: never a read past the buffers, never a byte taken beyond the empty line, and the
// same status whatever the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libvelmtunnelclient/velmtunnelclient.h"

namespace {

class Bytes : public VELMTunnelReplySource {
public:
    Bytes(const uint8_t* data, size_t size, size_t piece) : m_data(data, data + size), m_piece(piece) {}
    int Wait() override { return 0; }
    int Peek(char* buf, int len) override {
        size_t n = std::min({static_cast<size_t>(len), m_piece, m_data.size() - m_pos});
        if (n > 0) memcpy(buf, m_data.data() + m_pos, n);
        m_shown = n;
        return static_cast<int>(n);
    }
    int Take(char* buf, int len) override {
        if (len < 0 || static_cast<size_t>(len) > m_shown) __builtin_trap();
        if (len > 0) memcpy(buf, m_data.data() + m_pos, static_cast<size_t>(len));
        m_pos += static_cast<size_t>(len);
        m_shown = 0;
        return 0;
    }
    size_t taken() const { return m_pos; }

private:
    std::vector<uint8_t> m_data;
    size_t m_piece;
    size_t m_pos = 0;
    size_t m_shown = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const size_t piece = 1 + data[0] % 64 * 97;
    Bytes pieces(data + 1, size - 1, piece);
    Bytes whole(data + 1, size - 1, 1u << 20);
    int a = VELMTunnelReadReply(pieces);
    int b = VELMTunnelReadReply(whole);
    if (a != b || pieces.taken() != whole.taken()) __builtin_trap();
    // Nothing is taken past the first line that starts with CR or LF.
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    size_t limit = size - 1;
    for (const uint8_t* line = p; line < end;) {
        if (*line == '\r' || *line == '\n') {
            const uint8_t* lf = static_cast<const uint8_t*>(memchr(line, '\n', end - line));
            limit = lf ? static_cast<size_t>(lf - p) + 1 : size - 1;
            break;
        }
        const uint8_t* lf = static_cast<const uint8_t*>(memchr(line, '\n', end - line));
        if (!lf) break;
        line = lf + 1;
    }
    if (whole.taken() > limit) __builtin_trap();
    return 0;
}
