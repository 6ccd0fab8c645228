// Temporary files, Base64, conversions between ustrings and narrow text (UTF-8 or the system's
// code page), the reversible password obfuscation of the section protocol's encrypted strings,
// and a few small helpers (SFFile, CriticalSection, the host name, domain-qualified user names).
// Thread-safety: a TempFile object belongs to one thread at a time, but copies that own the same
// file may live on different threads (their shared owner count is atomic). The free functions
// keep no state.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "ustring/ustring.h"

// A temporary file that is deleted when its last owner goes away, unless it was made permanent.
// The file is created empty by create(), exclusive and mode 0600, in the prefix folder, under a
// name from the temporary-name generator. Copies (and assignments) share the file and count
// as owners of it; the last owner to go deletes it. Making any owner's file permanent keeps it
// for all of them, so that a file that has become a synchronised file is never deleted by a
// copy that did not hear of it.
class TempFile {
public:
    // The folder used for an empty prefix: the process's temporary folder ($TMPDIR, else /tmp).
    static ustring default_prefix;

    explicit TempFile(const ustring& prefix);
    ~TempFile();
    // Shares the other's file (when it has one) as one more owner.
    TempFile(const TempFile& other);
    // Releases this object's file as the destructor does, then shares the other's file (when
    // it has one) as one more owner, with its prefix. Assigning an object to itself changes
    // nothing.
    TempFile& operator=(const TempFile& other);

    // Creates the empty file. 0; -1 when this object owns a file already (it stays) or the
    // creation failed (logged). With `fd`, the new file's descriptor (write-only, at its start)
    // is handed over in *fd, for the caller to write through and close.
    int create(int* fd = nullptr);
    // The file's path; "" before create() and after remove().
    const ustring& getPath() const { return path; }
    // The file is kept when its last owner goes away (it has become a synchronised file).
    void convert_permanent();
    // Deletes the file now, for every owner; a file moved away meanwhile is no failure. This
    // object then owns nothing and may create a new file; the other owners delete nothing more
    // (their own remove() included), whatever file takes the name later.
    void remove();
    void setPrefix(const ustring& prefix) { tmp_prefix = prefix; }
    static int initialize(const ustring& prefix);

private:
    // What the owners of one file share.
    struct Owners {
        std::atomic<int> count{0};  // 0 before create, then the number of owners
        std::atomic<bool> permanent{false};
        std::atomic<bool> removed{false};  // remove() ran: nobody deletes the name again
    };
    void release();  // gives up this object's share; the last owner deletes the file
    void share(const TempFile& other);

    ustring tmp_prefix;
    ustring path;
    Owners* ref;  // never null; this object's own block (count 0) while it owns no file
};

// A file that stays when its object goes away: a TempFile without owners. create() keeps a
// file that already exists at the object's path and otherwise makes a new empty one, as
// TempFile does. Copies name the same file.
class SFFile {
public:
    // The folder used for an empty prefix, like TempFile::default_prefix.
    static ustring default_prefix;

    explicit SFFile(const ustring& prefix);

    // 0 when the file exists (kept) or was made; -1 when it could not be made (logged).
    int create();
    // Deletes the file and forgets its path.
    void remove();
    const ustring& getPath() const { return m_path; }
    // The file's size (exact letter case of its name), or -1 when it is absent or cannot be
    // looked at.
    int64_t getSize() const;
    static int initialize(const ustring& prefix);

private:
    ustring m_prefix;
    ustring m_path;
};

// A section of code run under a POSIX mutex: start() locks it (a second start() does nothing),
// end() unlocks it, and so does the destructor when the section was left open. A section built
// on a file descriptor cannot be entered: locking by descriptor is not supported.
// Not copyable: the object is the one holder of its lock.
class CriticalSection {
public:
    explicit CriticalSection(pthread_mutex_t* mutex);
    explicit CriticalSection(int fd);
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // 0 once the lock is held; -1 for a section on a file descriptor or a failed lock.
    int start();
    void end();

private:
    pthread_mutex_t* lock_mutex;  // null for a section on a descriptor, which is not entered
    bool in_lock;
};

// Base64 (standard alphabet, '=' padding, no line breaks) of `bufferLength` bytes, in a new
// NUL-terminated buffer the caller frees with delete[]; at least 3,072 bytes, more when the
// text needs it. Null for a null source.
char* SzBase64EncBuffer(unsigned char* BufferStart, int bufferLength);

// Decodes Base64. On entry *outlen is the room in `out`, on return the bytes written. True
// when the whole input was valid and fitted; false for null arguments, an invalid character,
// '=' anywhere but the padding of the last group, a last group without its padding, or a
// result larger than the room (the bytes that fitted are written and counted).
bool EncBase64Dec(const char* in, unsigned int inlen, char* out, unsigned int* outlen);

// The same for text up to its first NUL byte: what a C string holds. Null for a null source.
char* SzBase64EncOneLine(unsigned char* szSubjectStart, int subjectLength);

// UTF-8 text (up to its first NUL) to a ustring; ill-formed bytes become U+FFFD. 0, or -1 for
// text of more than 8,191 UTF-16 units (out unchanged). An empty `in` gives an empty `out`.
int UTF8ToNativeStr(const std::string& in, ustring& out);

// A ustring as UTF-8 text. 0; -1 for text that is not well-formed UTF-8 or longer than 8,191
// bytes (out unchanged). An empty `in` gives "".
int NativeStrToUTF8(const ustring& in, std::string& out);

// Text in the system's code page (up to its first NUL) to a ustring, and back. The system's
// code page is the character set of the current LC_CTYPE locale (nl_langinfo(CODESET), plain
// ASCII under the C locale), converted by ICU. A byte or character that the code page cannot
// represent fails the conversion with an ERROR line naming it: nothing is ever replaced by '?'
// or U+FFFD. 0; -1 for such text, a code page ICU does not know, or more than 8,191 UTF-16
// units or bytes (out unchanged). An empty `in` gives an empty `out`.
int CodePageToNativeStr(const std::string& in, ustring& out);
int NativeStrToCodePage(const ustring& in, std::string& out);

// The computer's host name (the kernel's node name) in `host`. 0, or -1 after an ERROR line.
int GetSysHostName(std::string& host);

// Splits a domain-qualified user name at its last '/' (or, when it has none, its last '\'):
// the text before goes to `domain`, the text after stays in `user_name` ("" when the separator
// ends it). Without a separator `domain` becomes "".
void ParseUsrName(std::string& user_name, std::string& domain);

// The obfuscated Base64 form of a password and back: Blowfish in 64-bit cipher feedback under
// the fixed key and IV below. This hides a password from a casual look only: anyone with the
// binary reads it back. SyncPassDec gives "" for text that is not Base64, and the plaintext up
// to its first NUL otherwise.
void SyncPassEnc(const std::string& in, std::string& out);
void SyncPassDec(const std::string& in, std::string& out);

// The one place the obfuscation key and IV are kept; every peer that reads these strings
// shares them.
extern const unsigned char kSyncPassKey[4];
extern const unsigned char kSyncPassIv[8];

namespace utility_detail {
// The ICU converter name of the system's code page (the current locale's character set).
std::string NativeCodePage();
// The conversions of CodePageToNativeStr and NativeStrToCodePage for a named code page.
int CodePageToUString(const std::string& code_page, const std::string& in, ustring& out);
int UStringToCodePage(const std::string& code_page, const ustring& in, std::string& out);
}  // namespace utility_detail
