// Conflict renaming: candidate names, the time stamp and the no-replace move.
#include "lib/conflict-rename.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/file-op.h"
#include "lib/log.h"
#include "lib/safe-path.h"

namespace {

constexpr const char* kComp = "conflict_rename_debug";

// Process-wide and null by default. Each user loads the pointer once into a local and then tests
// and calls that copy, so a concurrent reset to null cannot slip in between the test and the call.
std::atomic<conflict_detail::Clock> g_clock{nullptr};
std::atomic<conflict_detail::BeforeMove> g_before_move{nullptr};

time_t Now() {
    conflict_detail::Clock c = g_clock.load();
    return c ? c() : time(nullptr);
}

// Asks about the process's current locale. The match is exact, so a codeset spelled any other way
// counts as not UTF-8, which merely makes Stamp use the C month name.
bool IsUtf8Codeset() {
    const char* cs = nl_langinfo(CODESET);
    return cs && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
}

// The folder and the name of a full path ("/a/b" -> "/a", "b"; "/b" -> "/", "b").
bool SplitPath(const ustring& path, ustring& dir, ustring& name) {
    const size_t slash = path.find_last_of('/');
    // A path without a slash or ending in one has no usable name: "/a/b/" has its last slash at 4
    // and length 5, so it is refused.
    if (slash == ustring::npos || slash + 1 >= path.length()) return false;
    dir = slash == 0 ? ustring("/") : path.substr(0, slash);
    name = path.substr(slash + 1);
    return true;
}

ustring NameOf(const ustring& path) {
    const size_t slash = path.find_last_of('/');
    return slash == ustring::npos ? path : path.substr(slash + 1);
}

// Moves `from` to the free `to` in the same folder without replacing anything.
// 0 moved; 1 the name was taken meanwhile (try the next); otherwise the negative result.
int MoveAside(const ustring& from, const ustring& to) {
    ustring dir, from_name, to_name;
    if (!SplitPath(from, dir, from_name)) return -1;
    // Only the last component of `to` is used; the folder is taken from `from`, so a target in
    // another folder would not be honoured.
    to_name = NameOf(to);
    // Runs after the caller's lookup and before the rename, so a hook that creates `to` here
    // exercises the "taken meanwhile" result.
    if (conflict_detail::BeforeMove hook = g_before_move.load()) hook(to);
    int r = RenameBeneath(dir, ustring("/") + from_name, ustring("/") + to_name, false);
    // errno is read directly after the call, before anything can overwrite it. Other results, such
    // as -100, pass through unchanged.
    if (r == -1 && errno == EEXIST) return 1;
    return r;
}

// A negative k means the bare suffix; k = 3 appends "_3".
ustring Tagged(const ustring& suffix, int k) {
    if (k < 0) return suffix;
    char tag[16];
    std::snprintf(tag, sizeof tag, "_%d", k);
    return suffix + tag;
}

}  // namespace

namespace conflict_detail {

void SetClock(Clock clock) { g_clock.store(clock); }
void SetBeforeMove(BeforeMove hook) { g_before_move.store(hook); }

// Works byte by byte. Bytes from 0x80 up are kept, so multi-byte UTF-8 characters survive; "a/b"
// becomes "a_b".
ustring SafeClientName(const ustring& client_name) {
    std::string out;
    const char* s = client_name.c_str_utf8();
    for (size_t i = 0; i < client_name.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        out += (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ? '_' : static_cast<char>(c);
    }
    if (out.size() > kMaxClientNameBytes) {
        // out[cut] is the first byte dropped. With 63 ASCII bytes and then a two-byte character,
        // out[64] is a continuation byte, so cut steps back to 63 and the whole character goes.
        size_t cut = kMaxClientNameBytes;
        // Never end inside a UTF-8 sequence: step back over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return ustring(out);
}

// Gives an empty string when the time cannot be converted or formatted; callers then still build a
// name, with two underscores where the stamp would stand.
ustring Stamp(time_t when) {
    struct tm tm_local;
    if (!localtime_r(&when, &tm_local)) return ustring("");
    char buf[128];
    size_t n = strftime(buf, sizeof(buf), "%b-%d-%H%M-%Y", &tm_local);
    bool ascii = true;
    for (size_t i = 0; i < n; ++i) ascii = ascii && static_cast<unsigned char>(buf[i]) < 0x80;
    if (n == 0 || (!ascii && !IsUtf8Codeset())) {
        // A month name the locale spells in another character set would not be valid UTF-8 in
        // a file name: fall back to the C locale's.
        locale_t c_loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
        // Formats the same tm_local again, so only the month's spelling changes. Without the C
        // locale n becomes 0, and the bytes left in buf are ignored.
        n = c_loc ? strftime_l(buf, sizeof(buf), "%b-%d-%H%M-%Y", &tm_local, c_loc) : 0;
        if (c_loc) freelocale(c_loc);
    }
    return ustring(std::string(buf, n));
}

ustring PlaceSuffix(const ustring& path, const ustring& suffix, bool keep_tail_dot) {
    const size_t s = path.find_last_of("/\\");
    const size_t d = path.find_last_of('.');
    // The dot must come after the last separator, or it belongs to a folder: "/a.b/c" gets the
    // suffix at its end, while "/a/x.tar.gz" becomes "/a/x.tar_s.gz" for "_s". For "/a/x." the
    // result is "/a/x._s" with keep_tail_dot and "/a/x_s." without.
    const bool before_ext = d != ustring::npos && (s == ustring::npos || d > s) &&
                            !(keep_tail_dot && d + 1 == path.length());
    if (!before_ext) return path + suffix;
    return path.substr(0, d) + suffix + path.substr(d);
}

}  // namespace conflict_detail

int ConflictRename(const ustring& path, const ustring& client_name, const ustring& reason) {
    using namespace conflict_detail;
    ustring dir, name;
    if (!SplitPath(path, dir, name)) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] conflict-rename(%d): ConflictRename: no name in [%s]\n",
             path.c_str_utf8());
        return -1;
    }
    // Built once before the loop, so all candidates carry the same stamp even if the minute
    // changes during the retries.
    const ustring suffix = ustring("_") + SafeClientName(client_name) + "_" + Stamp(Now()) + "_" +
                           reason;
    ustring candidate;
    for (int k = 0; k < kMaxCandidates; ++k) {
        // Round 0 passes -1 for the bare suffix; later rounds pass k itself, so numbering starts
        // at _1.
        candidate = PlaceSuffix(path, Tagged(suffix, k == 0 ? -1 : k), true);
        // This lookup does not follow links, so a dangling link also counts as taken. A lookup
        // that fails for another reason reports "not there", and the move then decides.
        if (IsFileExist(candidate, false)) continue;
        const int r = MoveAside(path, candidate);
        if (r == 1) continue;
        if (r == 0) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] conflict-rename(%d): ConflictRename from [%s] to [%s], reason = [%s].\n",
                 path.c_str_utf8(), candidate.c_str_utf8(), reason.c_str_utf8());
            return 0;
        }
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] conflict-rename(%d): ConflictRename failed. From:[%s] To:[%s] err = [%d]\n",
             path.c_str_utf8(), candidate.c_str_utf8(), r);
        // Only a taken name leads to another try; any other failure ends the loop at once.
        return r;
    }
    VLOG(Logger::L_ERR, kComp,
         "[ERROR] conflict-rename(%d): ConflictRename failed. From:[%s] To:[%s] err = [%d]\n",
         path.c_str_utf8(), candidate.c_str_utf8(), -1);
    return -1;
}

int WhiteSpaceConflictRename(const ustring& path, const ustring& name, const ustring& client_name) {
    using namespace conflict_detail;
    ustring dir, own_name;
    if (!SplitPath(path, dir, own_name)) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] conflict-rename(%d): WhiteSpaceConflictRename: no name in [%s]\n",
             path.c_str_utf8());
        return -1;
    }
    ustring trimmed = name;
    trimmed.trim(" ");
    // The root is special-cased to avoid a double slash: "/ x " gives "/x", and "/d/ x " gives
    // "/d/x".
    const ustring plain = (dir == "/" ? ustring("") : dir) + "/" + trimmed;
    // A name made only of spaces trims to nothing, so there is no plain name to try; the item then
    // goes straight to a name consisting of the suffix.
    if (!trimmed.empty() && !IsFileExist(plain, false)) {
        // Any failure here, not just a taken name, falls through to the conflict names.
        if (MoveAside(path, plain) == 0) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] conflict-rename(%d): WhiteSpaceConflictRename from [%s] to [%s].\n",
                 path.c_str_utf8(), plain.c_str_utf8());
            return 0;
        }
    }
    const ustring suffix =
        ustring("_") + SafeClientName(client_name) + "_" + Stamp(Now()) + "_WhiteSpaceConflict";
    ustring candidate;
    // The plain conflict name, then _0 to _99.
    for (int k = -1; k < kMaxCandidates; ++k) {
        // Here k goes in unmapped, so the first retry is _0. A trailing dot counts as the
        // extension and ends up after the suffix.
        candidate = PlaceSuffix(plain, Tagged(suffix, k), false);
        if (IsFileExist(candidate, false)) continue;
        const int r = MoveAside(path, candidate);
        if (r == 1) continue;
        if (r == 0) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] conflict-rename(%d): WhiteSpaceConflictRename from [%s] to [%s].\n",
                 path.c_str_utf8(), candidate.c_str_utf8());
            return 0;
        }
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] conflict-rename(%d): WhiteSpaceConflictRename failed. From:[%s] To:[%s] "
             "err=[%d]\n",
             path.c_str_utf8(), candidate.c_str_utf8(), r);
        return r;
    }
    // Reached only when every candidate was taken; the log shows the last one tried.
    VLOG(Logger::L_ERR, kComp,
         "[ERROR] conflict-rename(%d): WhiteSpaceConflictRename failed. From:[%s] To:[%s] "
         "err=[%d]\n",
         path.c_str_utf8(), candidate.c_str_utf8(), -1);
    return -1;
}
