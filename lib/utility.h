// Temporary files, Base64, UTF-8 text from outside, and the reversible password obfuscation of
// the section protocol's encrypted strings.
// Thread-safety: a TempFile belongs to one thread at a time; the free functions keep no state.
#pragma once

#include <string>

#include "ustring/ustring.h"

// A temporary file that is deleted when its owner goes away, unless it was made permanent.
// The file is created empty by create(), exclusive and mode 0600, in the prefix folder, under a
// name from the temporary-name generator. Not copyable: one object owns one file, and callers
// pass it by reference.
class TempFile {
public:
    // The folder used for an empty prefix: the process's temporary folder ($TMPDIR, else /tmp).
    static ustring default_prefix;

    explicit TempFile(const ustring& prefix);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates the empty file. 0; -1 when it was created already (the first file stays) or the
    // creation failed (logged).
    int create();
    // The file's path; "" before create() and after remove().
    const ustring& getPath() const { return path; }
    // The file is kept when its owner goes away (it has become a synchronised file).
    void convert_permanent() { permanent = true; }
    // Deletes the file now; a file moved away meanwhile is no failure.
    void remove();
    void setPrefix(const ustring& prefix) { tmp_prefix = prefix; }
    static int initialize(const ustring& prefix);

private:
    ustring tmp_prefix;
    ustring path;
    int ref;  // 1 while this object owns a created file, else 0
    bool permanent;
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

// UTF-8 text (up to its first NUL) to a ustring; ill-formed bytes become U+FFFD. 0, or -1 for
// text of more than 8,191 UTF-16 units (out unchanged). An empty `in` gives an empty `out`.
int UTF8ToNativeStr(const std::string& in, ustring& out);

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
