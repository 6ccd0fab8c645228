// The rule-file reader takes files that other programs write. Each input is read as a black
// list and as a white list. Checks: no out-of-bounds access or leak for any bytes, a failed
// read leaves the structure empty, and the index built from what was read gives the linear
// matcher's code for paths cut from the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filter/nv-filter-index.h"
#include "filter/nv-filter.h"
#include "filter/white-list.h"

namespace {

const char* InputPath() {
    static std::string path = [] {
        char name[] = "/tmp/filter-parse-fuzz-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) abort();
        close(fd);
        return std::string(name);
    }();
    return path.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = InputPath();
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);

    Filter f;
    filter_init(&f);
    if (filter_read(&f, path) == 0) {
        FilterIndex index;
        index.Build(f);
        // Paths: the input's lines (a comment's text after its '#'), as a file and as a folder.
        std::string text(reinterpret_cast<const char*>(data), size);
        size_t start = 0;
        for (int n = 0; n < 16 && start <= text.size(); ++n) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string p = text.substr(start, end - start);
            p = p.substr(0, p.find('\0'));
            if (!p.empty() && p[0] == '#') p.erase(0, 1);
            for (int is_dir = 0; is_dir < 2; ++is_dir)
                if (filter_test_path(&f, is_dir, p.c_str()) != index.TestPath(is_dir, p.c_str()))
                    __builtin_trap();
            start = end + 1;
        }
    } else if (f.Common.black_name.used != 0 || f.Common.black_char.str || f.Version.major != 0) {
        __builtin_trap();
    }
    filter_destroy(&f);

    WhiteList w;
    white_list_init(&w);
    if (white_list_read(&w, path) != 0 && w.File.white_ext.used != 0) __builtin_trap();
    white_list_destroy(&w);
    return 0;
}
