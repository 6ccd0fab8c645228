// Config: the reader of key = value text files (the log level file and the daemon's
// settings file).
//
// Syntax of one line (blanks are the bytes 9 to 13 and the space):
//     [blanks] key [blanks] = [blanks] value [blanks] [# comment]
// - key: letters, digits, '-' and '_'; it may be empty ("=x" stores x under "").
// - value: bare (up to the first space, control byte or DEL; '#', '=' and quotes inside it
//   are ordinary bytes) or between double quotes or apostrophes (up to the same quote, no
//   control byte or DEL inside; may be empty and may hold blanks and '#').
// - Blank lines, comment lines and a key followed directly by '#' or by the end of the file
//   are skipped. Anything else (a key alone on a line that ends with a line feed, '=' with no
//   value, text after the value) is a syntax error that rejects the whole file.
// A line is always parsed whole, however long it is: a long value must never spill into a
// second "line" that could add a key of its own.
//
// read() adds to `store` (later lines replace earlier values of the same key; entries of
// other keys from before the call stay). On a syntax error `store` is emptied completely and
// read() returns -1; a file that cannot be opened or read gives -1 and leaves `store` as it
// was. After a failed read, error_line and error_reason say why, so that a caller can tell
// the user which line to mend.
//
// Not thread-safe: one instance is used by one thread at a time.
#pragma once

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "ustring/ustring.h"

class Config {
public:
    // Key to value, ordered by ustring's byte order.
    std::map<ustring, ustring> store;
    // The line (from 1) that last gave each key of the last read().
    std::map<ustring, int> line_of;
    // Why the last read() failed: the line of the syntax error (0 when the file could not be
    // opened or read) and what is wrong, in words for the user.
    int error_line = 0;
    std::string error_reason;

    // 0 on success, -1 on failure (see above).
    int read(const ustring& path) {
        error_line = 0;
        error_reason.clear();
        line_of.clear();
        if (path.empty()) {
            error_reason = "no path";
            return -1;
        }
        FILE* fp = fopen(path.c_str_utf8(), "re");
        if (!fp) {
            error_reason = strerror(errno);
            return -1;
        }

        std::map<ustring, ustring> before = store;
        char* line = nullptr;
        size_t cap = 0;
        ssize_t n;
        int rc = 0;
        int number = 0;
        std::string key, value;
        const char* reason = nullptr;
        errno = 0;
        while ((n = getline(&line, &cap, fp)) >= 0) {
            ++number;
            LineResult r = parse_line(line, static_cast<size_t>(n), &key, &value, &reason);
            if (r == INVALID) {
                store.clear();
                line_of.clear();
                error_line = number;
                error_reason = reason;
                rc = -1;
                break;
            }
            if (r == OK) {
                store[ustring(key)] = ustring(value);
                line_of[ustring(key)] = number;
            }
        }
        // A read error (a folder given as the path, an I/O error) is no success: the file
        // was not read, so nothing of it is kept.
        if (rc == 0 && ferror(fp)) {
            error_reason = errno != 0 ? strerror(errno) : "read error";
            store.swap(before);
            line_of.clear();
            rc = -1;
        }
        free(line);
        fclose(fp);
        return rc;
    }

    // The value of key read as a decimal int the way a string stream reads it (leading
    // blanks skipped, an optional sign, digits up to the first other byte); 0 when the value
    // does not begin with a number. An absent key is added with an empty value. A number
    // beyond the range of int reads as INT_MAX or INT_MIN, as the stream gives it.
    int get_int(const ustring& key) {
        std::istringstream ss(store[key].c_str_utf8());
        int v = 0;
        ss >> v;
        return v;
    }

private:
    enum LineResult { OK = 0, EMPTY = 1, INVALID = 2 };

    static bool is_blank(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
    static bool is_key_char(unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    }
    static bool is_control(unsigned char c) { return c < 32 || c == 127; }

    // Parses the n bytes at p (the line feed included when the line has one). A NUL byte is
    // an ordinary control byte here, never the end of the line. An INVALID line sets *reason.
    static LineResult parse_line(const char* p, size_t n, std::string* key, std::string* value,
                                 const char** reason) {
        const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
        size_t i = 0;
        while (i < n && is_blank(s[i])) ++i;

        size_t key_start = i;
        while (i < n && is_key_char(s[i])) ++i;
        key->assign(p + key_start, i - key_start);

        if (i == n || s[i] == '#') return EMPTY;

        while (i < n && is_blank(s[i])) ++i;
        if (i == n || s[i] != '=') {
            *reason = key->empty() ? "not a key = value line" : "no '=' after the key";
            return INVALID;
        }
        ++i;

        while (i < n && is_blank(s[i])) ++i;
        if (i == n) {
            *reason = "no value after '=' (an empty value is written \"\")";
            return INVALID;
        }

        if (s[i] == '"' || s[i] == '\'') {
            unsigned char quote = s[i++];
            size_t start = i;
            while (i < n && s[i] != quote) {
                if (is_control(s[i])) {
                    *reason = s[i] == '\n' ? "the quote is not closed on its line"
                                           : "a control character inside the quotes";
                    return INVALID;
                }
                ++i;
            }
            if (i == n) {  // no closing quote before the end of the file
                *reason = "the quote is not closed on its line";
                return INVALID;
            }
            value->assign(p + start, i - start);
            ++i;
        } else {
            size_t start = i;
            while (i < n && s[i] != ' ' && !is_control(s[i])) ++i;
            value->assign(p + start, i - start);
        }

        while (i < n && is_blank(s[i])) ++i;
        if (i < n && s[i] != '#') {
            *reason = "text after the value (a value with a space must be quoted)";
            return INVALID;
        }
        return OK;
    }
};
