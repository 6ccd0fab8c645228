#include "lib/utility.h"

#include <unicode/ustring.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/blowfish.h"
#include "lib/file-op.h"
#include "lib/log.h"

#define UTILITY_COMP "utility_debug"

const unsigned char kSyncPassKey[4] = {0x76, 0x53, 0x79, 0x6e};
const unsigned char kSyncPassIv[8] = {0x3a, 0x91, 0x0c, 0x5e, 0xd7, 0x42, 0xb8, 0x1f};

namespace {

ustring DefaultTempFolder() {
    const char* env = getenv("TMPDIR");
    std::string dir = env != nullptr && env[0] == '/' ? env : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return ustring(dir);
}

const char CBase64Table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for the alphabet, 64 for '=', 255 for everything else.
struct DecodeTable {
    unsigned char v[256];
    DecodeTable() {
        memset(v, 255, sizeof v);
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(CBase64Table[i])] = static_cast<unsigned char>(i);
        v[static_cast<unsigned char>('=')] = 64;
    }
};
const DecodeTable kDecode;

}  // namespace

ustring TempFile::default_prefix = DefaultTempFolder();

TempFile::TempFile(const ustring& prefix)
    : tmp_prefix(prefix.empty() ? default_prefix : prefix), path(), ref(0), permanent(false) {}

TempFile::~TempFile() {
    if (ref == 1 && !permanent) remove();
}

int TempFile::create() {
    if (ref != 0) return -1;
    ustring made;
    if (FSMktemp(tmp_prefix, made) != 0) {
        VLOG(Logger::L_ERR, UTILITY_COMP, "[ERROR] utility(%d): failed to create TempFile ...\n");
        return -1;
    }
    path = made;
    ref = 1;
    VLOG(Logger::L_DEBUG, UTILITY_COMP, "[DEBUG] utility(%d): creating TempFile '%s'\n",
         path.c_str_utf8());
    return 0;
}

void TempFile::remove() {
    if (!path.empty()) {
        VLOG(Logger::L_DEBUG, UTILITY_COMP, "[DEBUG] utility(%d): removing TempFile '%s'\n",
             path.c_str_utf8());
        FSRemove(path, false);
    }
    ref = 0;
    path.clear();
}

int TempFile::initialize(const ustring& prefix) {
    default_prefix = prefix;
    return 0;
}

char* SzBase64EncBuffer(unsigned char* BufferStart, int bufferLength) {
    if (BufferStart == nullptr) return nullptr;
    const size_t n = bufferLength > 0 ? static_cast<size_t>(bufferLength) : 0;
    // Room for the whole text and its NUL; never less than the customary 3,072 bytes.
    size_t need = (n + 2) / 3 * 4 + 1;
    if (need < 3072) need = 3072;
    char* out = new char[need]();
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        const size_t left = n - i;
        unsigned int v = static_cast<unsigned int>(BufferStart[i]) << 16;
        if (left > 1) v |= static_cast<unsigned int>(BufferStart[i + 1]) << 8;
        if (left > 2) v |= BufferStart[i + 2];
        out[o++] = CBase64Table[(v >> 18) & 63];
        out[o++] = CBase64Table[(v >> 12) & 63];
        out[o++] = left > 1 ? CBase64Table[(v >> 6) & 63] : '=';
        out[o++] = left > 2 ? CBase64Table[v & 63] : '=';
    }
    return out;
}

bool EncBase64Dec(const char* in, unsigned int inlen, char* out, unsigned int* outlen) {
    if (in == nullptr || out == nullptr || outlen == nullptr) return false;
    const unsigned int room = *outlen;
    unsigned int written = 0;
    auto put = [&](unsigned int byte) {
        if (written >= room) return false;
        out[written++] = static_cast<char>(byte);
        return true;
    };
    bool ok = true;
    for (unsigned int i = 0; i < inlen && ok; i += 4) {
        if (inlen - i < 4) {  // a short last group (no padding), or a single character
            ok = false;
            break;
        }
        unsigned char c[4];
        for (int k = 0; k < 4; ++k) c[k] = kDecode.v[static_cast<unsigned char>(in[i + k])];
        const bool last = i + 4 == inlen;
        if (c[0] > 63 || c[1] > 63) {
            ok = false;
        } else if (c[2] == 64) {  // "xx=="
            ok = last && c[3] == 64 && put((c[0] << 2) | (c[1] >> 4));
        } else if (c[2] > 63) {
            ok = false;
        } else if (c[3] == 64) {  // "xxx="
            ok = last && put((c[0] << 2) | (c[1] >> 4)) && put(((c[1] & 15) << 4) | (c[2] >> 2));
        } else if (c[3] > 63) {
            ok = false;
        } else {
            ok = put((c[0] << 2) | (c[1] >> 4)) && put(((c[1] & 15) << 4) | (c[2] >> 2)) &&
                 put(((c[2] & 3) << 6) | c[3]);
        }
    }
    *outlen = written;
    return ok;
}

int UTF8ToNativeStr(const std::string& in, ustring& out) {
    if (in.empty()) {
        out.clear();
        return 0;
    }
    // The same limit as the fixed 8,192-unit buffer of the conversion, terminator included.
    UChar buf[8192];
    int32_t len = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(buf, 8192, &len, in.c_str(), -1, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return -1;
    out = ustring(reinterpret_cast<const char16_t*>(buf));
    return 0;
}

void SyncPassEnc(const std::string& in, std::string& out) {
    out.clear();
    if (in.empty() || in.size() > INT_MAX / 2) return;
    std::vector<unsigned char> ct(in.size());
    BlowfishCfb64(kSyncPassKey, sizeof kSyncPassKey, kSyncPassIv,
                  reinterpret_cast<const unsigned char*>(in.data()), ct.data(), in.size(), true);
    char* text = SzBase64EncBuffer(ct.data(), static_cast<int>(ct.size()));
    out = text;
    delete[] text;
}

void SyncPassDec(const std::string& in, std::string& out) {
    out.clear();
    if (in.size() > UINT_MAX / 2) return;
    std::vector<char> buf(in.size() + 1);
    unsigned int len = static_cast<unsigned int>(buf.size());
    if (!EncBase64Dec(in.data(), static_cast<unsigned int>(in.size()), buf.data(), &len)) return;
    std::vector<unsigned char> pt(len);
    BlowfishCfb64(kSyncPassKey, sizeof kSyncPassKey, kSyncPassIv,
                  reinterpret_cast<const unsigned char*>(buf.data()), pt.data(), len, false);
    size_t n = 0;
    while (n < pt.size() && pt[n] != 0) ++n;
    out.assign(reinterpret_cast<const char*>(pt.data()), n);
}
