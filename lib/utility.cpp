/*
 * Helpers for temporary files, mutex sections, Base64, text conversion, the host name and account
 * names. TempFile copies share one counted Owners block, and the last owner deletes the file
 * unless it was made permanent or is already removed. The text converters work on up to 8,191
 * units or bytes plus a terminator; the UTF-8 reader substitutes bad input, while the code-page
 * pair refuses it. SyncPassEnc encrypts and then encodes as Base64, and SyncPassDec undoes the two
 * in reverse order.
 */
#include "lib/utility.h"

#include <langinfo.h>
#include <limits.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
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

// TMPDIR counts only when it is an absolute path; unset, empty or relative values give "/tmp".
// Trailing slashes go, so "/var/tmp//" becomes "/var/tmp", but a lone "/" stays.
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
// As '=' maps to 64 and junk to 255, one test for "above 63" catches both where neither may stand.
const DecodeTable kDecode;

}  // namespace

// The two classes keep separate defaults: initialize() on one does not change the other.
ustring TempFile::default_prefix = DefaultTempFolder();
ustring SFFile::default_prefix = DefaultTempFolder();

namespace {

void RemoveTempFile(const ustring& path) {
    VLOG(Logger::L_DEBUG, UTILITY_COMP, "[DEBUG] utility(%d): removing TempFile '%s'\n",
         path.c_str_utf8());
    FSRemove(path, false);
}

}  // namespace

// No file exists yet: the new block's count of 0 stands for that until create() succeeds.
TempFile::TempFile(const ustring& prefix)
    : tmp_prefix(prefix.empty() ? default_prefix : prefix), path(), ref(new Owners) {}

TempFile::TempFile(const TempFile& other) : ref(nullptr) { share(other); }

TempFile::~TempFile() { release(); }

TempFile& TempFile::operator=(const TempFile& other) {
    // Without this test a self-assignment would release the block, and perhaps delete the file,
    // before share() reads them.
    if (this != &other) {
        release();
        share(other);
    }
    return *this;
}

// Gives up this object's share and leaves ref null, so a caller that lives on must set a new block
// at once. With two owners the first fetch_sub returns 2 and only leaves; the second returns 1,
// deletes the file if neither flag forbids it, and frees the block.
void TempFile::release() {
    Owners* owners = ref;
    ref = nullptr;
    // A block at 0 is this object's own: nobody shares a block before its file exists, and
    // this object's share keeps a shared count above 0 until the fetch_sub.
    const bool had_file = owners->count.load() > 0;
    if (had_file && owners->count.fetch_sub(1) != 1) return;  // other owners remain
    if (had_file && !owners->permanent.load() && !owners->removed.load()) RemoveTempFile(path);
    delete owners;
}

void TempFile::share(const TempFile& other) {
    tmp_prefix = other.tmp_prefix;
    path = other.path;
    // The other object's own share keeps the count above 0 while this runs.
    if (other.ref->count.load() > 0) {
        other.ref->count.fetch_add(1);
        ref = other.ref;
    } else {
        // With no file there is nothing to share. The copy gets a block of its own, so that each
        // object can create its own file, and takes over only the permanent flag.
        ref = new Owners;
        ref->permanent.store(other.ref->permanent.load());
    }
}

int TempFile::create(int* fd) {
    // An object that already has a file is refused, so the file is not lost from sight. After
    // remove() the count is 0 again and a new file can be made.
    if (ref->count.load() != 0) return -1;
    ustring made;
    if (FSMktemp(tmp_prefix, made, fd) != 0) {
        VLOG(Logger::L_ERR, UTILITY_COMP, "[ERROR] utility(%d): failed to create TempFile ...\n");
        return -1;
    }
    path = made;
    ref->count.store(1);
    VLOG(Logger::L_DEBUG, UTILITY_COMP, "[DEBUG] utility(%d): creating TempFile '%s'\n",
         path.c_str_utf8());
    return 0;
}

// The flag sits in the shared block, so it holds for each owner of the file. It stops only the
// deletion by the last owner; an explicit remove() still deletes the file.
void TempFile::convert_permanent() { ref->permanent.store(true); }

void TempFile::remove() {
    // The first owner's remove() deletes the file; the other owners keep the name but must not
    // delete it once more, not even by a remove() of their own: by then it may be another
    // file's.
    if (!path.empty() && !ref->removed.exchange(true)) RemoveTempFile(path);
    // Read before release(), which may free the block, and carried over to the new one: a
    // permanent object stays permanent for the next file it creates.
    const bool permanent = ref->permanent.load();
    path.clear();
    // The removed flag is set by now if there was a file, so release() does not try to delete it
    // again with the cleared path.
    release();
    ref = new Owners;
    ref->permanent.store(permanent);
}

int TempFile::initialize(const ustring& prefix) {
    // Reaches only objects constructed later with an empty prefix; existing ones hold their own
    // copy.
    default_prefix = prefix;
    return 0;
}

SFFile::SFFile(const ustring& prefix) : m_prefix(prefix.empty() ? default_prefix : prefix) {}

int SFFile::create() {
    // Calling create() again keeps the file while it exists. If it has gone from the disk, a new
    // one is made and its path replaces the old.
    if (!m_path.empty() && IsFileExist(m_path, true)) {
        VLOG(Logger::L_DEBUG, UTILITY_COMP, "[DEBUG] utility(%d): use exist file\n");
        return 0;
    }
    ustring made;
    if (FSMktemp(m_prefix, made) != 0) {
        VLOG(Logger::L_ERR, UTILITY_COMP, "[ERROR] utility(%d): failed to create File ...\n");
        return -1;
    }
    m_path = made;
    VLOG(Logger::L_DEBUG, UTILITY_COMP, "[DEBUG] utility(%d): creating File '%s'\n",
         m_path.c_str_utf8());
    return 0;
}

void SFFile::remove() {
    VLOG(Logger::L_DEBUG, UTILITY_COMP, "[DEBUG] utility(%d): removing File '%s'\n",
         m_path.c_str_utf8());
    if (!m_path.empty()) FSRemove(m_path, false);
    m_path.clear();
}

int64_t SFFile::getSize() const {
    FILE_INFO info;
    // -1 covers no path, a failed stat and an absent file alike, while an existing empty file
    // gives 0.
    if (m_path.empty() || FSStat(m_path, info, true) != 0 || !info.isExist) return -1;
    return static_cast<int64_t>(info.size);
}

int SFFile::initialize(const ustring& prefix) {
    default_prefix = prefix;
    return 0;
}

CriticalSection::CriticalSection(pthread_mutex_t* mutex) : lock_mutex(mutex), in_lock(false) {}

CriticalSection::CriticalSection(int) : lock_mutex(nullptr), in_lock(false) {}

CriticalSection::~CriticalSection() { end(); }

int CriticalSection::start() {
    if (lock_mutex == nullptr) return -1;  // a section on a descriptor: not supported
    // Repeated starts on one object do not nest: the mutex is locked once, and the first end()
    // unlocks it.
    if (in_lock) return 0;
    if (pthread_mutex_lock(lock_mutex) != 0) return -1;
    in_lock = true;
    VLOG(Logger::L_DEBUG, UTILITY_COMP, "[DEBUG] utility(%d): entering critical section\n");
    return 0;
}

void CriticalSection::end() {
    // Makes end() harmless without a lock held, so the destructor can call it after an explicit
    // end() or a failed start(). The mutex must outlive this object.
    if (!in_lock) return;
    VLOG(Logger::L_DEBUG, UTILITY_COMP, "[DEBUG] utility(%d): leaving critical section\n");
    in_lock = false;
    pthread_mutex_unlock(lock_mutex);
}

// Returns a NUL-terminated text that the caller frees with delete[]. A null input gives null; a
// length of 0 or less gives an empty text. For 3,000 bytes the need is 1,000 groups of 4 plus 1,
// or 4,001 bytes.
char* SzBase64EncBuffer(unsigned char* BufferStart, int bufferLength) {
    if (BufferStart == nullptr) return nullptr;
    const size_t n = bufferLength > 0 ? static_cast<size_t>(bufferLength) : 0;
    // Room for the whole text and its NUL; never less than the customary 3,072 bytes.
    size_t need = (n + 2) / 3 * 4 + 1;
    if (need < 3072) need = 3072;
    // The "()" zero-fills the array, and that supplies the terminator: the loop writes none.
    char* out = new char[need]();
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        const size_t left = n - i;
        // Missing bytes count as zero bits: the single byte 4d gives v = 4d0000, indexes 19 and
        // 16, and so "TQ==".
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

char* SzBase64EncOneLine(unsigned char* szSubjectStart, int subjectLength) {
    if (szSubjectStart == nullptr) return nullptr;
    // The input ends at its first zero byte or at subjectLength, whichever comes first. Binary
    // data, such as the cipher text in SyncPassEnc, has to go to SzBase64EncBuffer instead.
    int n = 0;
    while (n < subjectLength && szSubjectStart[n] != 0) ++n;
    return SzBase64EncBuffer(szSubjectStart, n);
}

// *outlen is the room in out on entry and the number of bytes written on return. That count is
// also set when decoding fails part-way, and the bytes decoded so far stay in out. No terminator
// is added.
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
        // Padding is accepted only in the final group, so "TQ==TQ==" is refused at its first
        // group.
        const bool last = i + 4 == inlen;
        if (c[0] > 63 || c[1] > 63) {
            ok = false;
        } else if (c[2] == 64) {  // "xx=="
            ok = last && c[3] == 64 && put((c[0] << 2) | (c[1] >> 4));
        } else if (c[2] > 63) {
            ok = false;
        } else if (c[3] == 64) {  // "xxx="
            // For "TWE=" the values are 19, 22, 4 and 64: the first byte is 76 | 1 = 77, the
            // second 96 | 1 = 97, giving "Ma". The two lowest bits of the third value are not
            // checked.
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
    // The length of -1 makes ICU read up to the first NUL, so anything behind an embedded one is
    // dropped. Ill-formed bytes become U+FFFD instead of failing the call.
    u_strFromUTF8WithSub(buf, 8192, &len, in.c_str(), -1, 0xFFFD, nullptr, &status);
    // A text of exactly 8,192 units fills the buffer and yields only a warning, which U_FAILURE
    // does not catch; without the second test the unterminated buffer would be read past its end.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return -1;
    out = ustring(reinterpret_cast<const char16_t*>(buf));
    return 0;
}

int NativeStrToUTF8(const ustring& in, std::string& out) {
    const size_t n = strlen(in.c_str_utf8());
    if (n == 0) {
        out.clear();
        return 0;
    }
    // The same limit as the fixed 8,192-byte buffer of the conversion, terminator included.
    if (n > 8191) return -1;
    // Unlike UTF8ToNativeStr, this direction repairs nothing: ill-formed text fails and out keeps
    // its old value.
    if (!ustring::is_valid(in)) {
        VLOG(Logger::L_ERR, UTILITY_COMP, "[ERROR] utility(%d): text is not well-formed UTF-8\n");
        return -1;
    }
    out.assign(in.c_str_utf8(), n);
    return 0;
}

namespace utility_detail {

namespace {

// Up to 8 bytes as hex pairs, for a log line.
std::string HexBytes(const char* bytes, int8_t len) {
    std::string text;
    // Room for a space, two hex digits and the NUL; c3 28 comes out as "c3 28".
    char pair[4];
    for (int8_t i = 0; i < len; ++i) {
        snprintf(pair, sizeof pair, "%s%02x", i == 0 ? "" : " ",
                 static_cast<unsigned char>(bytes[i]));
        text += pair;
    }
    return text;
}

// An ICU converter that stops at the first byte or character it cannot convert instead of
// substituting one; null after an ERROR line for a name ICU does not know.
class StrictConverter {
public:
    explicit StrictConverter(const std::string& code_page) {
        UErrorCode status = U_ZERO_ERROR;
        // An empty name would open ICU's default converter, not a code page asked for.
        if (code_page.empty())
            status = U_ILLEGAL_ARGUMENT_ERROR;
        else
            m_cnv = ucnv_open(code_page.c_str(), &status);
        if (m_cnv == nullptr || U_FAILURE(status)) {
            VLOG(Logger::L_ERR, UTILITY_COMP, "[ERROR] utility(%d): unknown code page '%s' (%s)\n",
                 code_page.c_str(), u_errorName(status));
            if (m_cnv != nullptr) ucnv_close(m_cnv);
            m_cnv = nullptr;
            return;
        }
        // ICU's default callbacks would put in substitutes and report success; the stop callbacks
        // turn such input into an error status that the callers can log. Fallback mappings are off
        // too, so a character is not quietly swapped for a near match.
        ucnv_setToUCallBack(m_cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        ucnv_setFromUCallBack(m_cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        ucnv_setFallback(m_cnv, false);
    }
    ~StrictConverter() {
        if (m_cnv != nullptr) ucnv_close(m_cnv);
    }
    StrictConverter(const StrictConverter&) = delete;
    StrictConverter& operator=(const StrictConverter&) = delete;
    UConverter* get() const { return m_cnv; }

private:
    UConverter* m_cnv = nullptr;
};

constexpr size_t kConvertBuffer = 8192;  // units or bytes, terminator included

}  // namespace

std::string NativeCodePage() {
    // The answer follows the process's current locale, so it depends on any setlocale() call made
    // before.
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr && codeset[0] != '\0' ? codeset : "US-ASCII";
}

int CodePageToUString(const std::string& code_page, const std::string& in, ustring& out) {
    const size_t n = strlen(in.c_str());
    if (n == 0) {
        out.clear();
        return 0;
    }
    StrictConverter cnv(code_page);
    if (cnv.get() == nullptr) return -1;
    UChar buf[kConvertBuffer];
    UChar* target = buf;
    const char* source = in.c_str();
    UErrorCode status = U_ZERO_ERROR;
    // The limit is one unit short of the buffer, which leaves room for the terminator set below.
    // The flush argument is true because this is the whole input: a multi-byte character cut off
    // at the end is then an error.
    ucnv_toUnicode(cnv.get(), &target, buf + kConvertBuffer - 1, &source, in.c_str() + n, nullptr,
                   true, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        VLOG(Logger::L_ERR, UTILITY_COMP,
             "[ERROR] utility(%d): text in code page '%s' is longer than %zu characters\n",
             code_page.c_str(), kConvertBuffer - 1);
        return -1;
    }
    if (U_FAILURE(status)) {
        char bad[32];
        // Goes in as the capacity of bad and comes back as the number of bytes that ICU rejected.
        int8_t len = sizeof bad;
        UErrorCode st = U_ZERO_ERROR;
        ucnv_getInvalidChars(cnv.get(), bad, &len, &st);
        if (U_FAILURE(st)) len = 0;
        // source already stands behind the rejected bytes, so their count is taken off: with
        // source at 3 and one bad byte, the offset logged is 2.
        const size_t offset = static_cast<size_t>(source - in.c_str()) - static_cast<size_t>(len);
        VLOG(Logger::L_ERR, UTILITY_COMP,
             "[ERROR] utility(%d): code page '%s' cannot convert bytes [%s] at offset %zu (%s)\n",
             code_page.c_str(), HexBytes(bad, len).c_str(), offset, u_errorName(status));
        return -1;
    }
    *target = 0;
    out = ustring(reinterpret_cast<const char16_t*>(buf));
    return 0;
}

int UStringToCodePage(const std::string& code_page, const ustring& in, std::string& out) {
    if (strlen(in.c_str_utf8()) == 0) {
        out.clear();
        return 0;
    }
    if (!ustring::is_valid(in)) {
        VLOG(Logger::L_ERR, UTILITY_COMP, "[ERROR] utility(%d): text is not well-formed UTF-8\n");
        return -1;
    }
    StrictConverter cnv(code_page);
    if (cnv.get() == nullptr) return -1;
    const UChar* text = reinterpret_cast<const UChar*>(in.c_str_utf16());
    const UChar* source = text;
    char buf[kConvertBuffer];
    char* target = buf;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(cnv.get(), &target, buf + kConvertBuffer - 1, &source, text + u_strlen(text),
                     nullptr, true, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        VLOG(Logger::L_ERR, UTILITY_COMP,
             "[ERROR] utility(%d): text in code page '%s' is longer than %zu bytes\n",
             code_page.c_str(), kConvertBuffer - 1);
        return -1;
    }
    if (U_FAILURE(status)) {
        UChar bad[8];
        int8_t len = 8;
        UErrorCode st = U_ZERO_ERROR;
        ucnv_getInvalidUChars(cnv.get(), bad, &len, &st);
        // Logged when ICU hands back no units. Otherwise U16_GET joins a surrogate pair, so D83D
        // DE00 is shown as U+1F600.
        UChar32 c = 0xFFFD;
        if (U_SUCCESS(st) && len > 0) U16_GET(bad, 0, 0, len, c);
        VLOG(Logger::L_ERR, UTILITY_COMP,
             "[ERROR] utility(%d): code page '%s' has no character U+%04X (%s)\n",
             code_page.c_str(), static_cast<unsigned>(c), u_errorName(status));
        return -1;
    }
    // The length comes from target and not from a terminator, so zero bytes inside the converted
    // text are kept.
    out.assign(buf, static_cast<size_t>(target - buf));
    return 0;
}

}  // namespace utility_detail

int CodePageToNativeStr(const std::string& in, ustring& out) {
    // Fails on bytes that the locale's code page does not define, where UTF8ToNativeStr would
    // substitute.
    return utility_detail::CodePageToUString(utility_detail::NativeCodePage(), in, out);
}

int NativeStrToCodePage(const ustring& in, std::string& out) {
    return utility_detail::UStringToCodePage(utility_detail::NativeCodePage(), in, out);
}

int GetSysHostName(std::string& host) {
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof name) != 0) {
        VLOG(Logger::L_ERR, UTILITY_COMP, "[ERROR] utility(%d): A system error has occurred: %d\n",
             errno);
        return -1;
    }
    name[HOST_NAME_MAX] = '\0';  // a name cut to the buffer carries no terminator
    VLOG(Logger::L_DEBUG, UTILITY_COMP, "[DEBUG] utility(%d): Host:   %s\n", name);
    host = name;
    return 0;
}

namespace {

// Splits `user_name` at its last `delimiter`: the text before goes to `domain`.
void ParsingByDelimiter(std::string& user_name, char delimiter, std::string& domain) {
    const size_t pos = user_name.rfind(delimiter);
    if (pos == std::string::npos) {
        domain.clear();
        return;
    }
    // The domain is copied before the erase, which cuts the text it is taken from. "a/b/c" gives
    // the domain "a/b" and the user "c"; "a/" leaves the user empty.
    domain = user_name.substr(0, pos);
    user_name.erase(0, pos + 1);
}

}  // namespace

void ParseUsrName(std::string& user_name, std::string& domain) {
    // A '/' anywhere takes precedence over backslashes: "A\b/c" splits into "A\b" and "c", while
    // "A\c" splits at the backslash.
    ParsingByDelimiter(user_name, user_name.find('/') != std::string::npos ? '/' : '\\', domain);
}

void SyncPassEnc(const std::string& in, std::string& out) {
    // out is emptied before in is read, so the two must be different strings. Empty or oversized
    // input leaves it empty, and that is the only sign of failure.
    out.clear();
    if (in.empty() || in.size() > INT_MAX / 2) return;
    std::vector<unsigned char> ct(in.size());
    BlowfishCfb64(kSyncPassKey, sizeof kSyncPassKey, kSyncPassIv,
                  reinterpret_cast<const unsigned char*>(in.data()), ct.data(), in.size(), true);
    // The cipher text is as long as the input, with no padding: 5 bytes stay 5 and become 8
    // characters. The size limit above keeps the cast to int in range.
    char* text = SzBase64EncBuffer(ct.data(), static_cast<int>(ct.size()));
    out = text;
    delete[] text;
}

void SyncPassDec(const std::string& in, std::string& out) {
    out.clear();
    if (in.size() > UINT_MAX / 2) return;
    // Base64 decodes to three quarters of its length at most, so this room suffices; the extra
    // byte keeps data() usable for an empty input.
    std::vector<char> buf(in.size() + 1);
    unsigned int len = static_cast<unsigned int>(buf.size());
    if (!EncBase64Dec(in.data(), static_cast<unsigned int>(in.size()), buf.data(), &len)) return;
    std::vector<unsigned char> pt(len);
    BlowfishCfb64(kSyncPassKey, sizeof kSyncPassKey, kSyncPassIv,
                  reinterpret_cast<const unsigned char*>(buf.data()), pt.data(), len, false);
    // The result ends at the first zero byte of the decrypted data, so text with a NUL inside does
    // not come back whole.
    size_t n = 0;
    while (n < pt.size() && pt[n] != 0) ++n;
    out.assign(reinterpret_cast<const char*>(pt.data()), n);
}
