// Folder snapshots: a compact sorted tree of the names, modification times and sizes below one
// folder, built from the disk (a worker's folder walk) or from the event database (its
// listings), walked in one fixed order so that two snapshots can be compared in one pass.
//
// Names live in a StringBuffer that the caller owns and several snapshots may share: a name
// present in both is stored once. The pool must outlive every snapshot built on it.
// Not thread-safe: a snapshot, its pool and its iterators belong to one thread.
// Results: adds give 0 (or a folder handle, or a count) and -1 for a name taken in its folder,
// a component that is a file where a folder is needed, an empty or over-long name or path, or
// a full pool. A negative handle gives -1; a handle past the end throws std::out_of_range.
//
// The walk (reverse_iterator) is a descending post-order: inside a folder the files and
// subfolders come in descending strcmp order of their names, a file and a subfolder compared
// by name (the subfolder first on a tie), and a subfolder's whole content comes before the
// subfolder itself. The root is not yielded: reaching its turn is rend(). So a root holding the
// files a.txt and b and the folders a (with x) and c walks /c, /b, /a.txt, /a/x, /a.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "ustring/ustring.h"

class StringBuffer {
public:
    struct Chunk {
        size_t capacity = 0;
        size_t offset = 0;
        char* data = nullptr;

        Chunk() = default;
        ~Chunk() { delete[] data; }
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;
        void allocate(unsigned int bytes);
        // `bytes` at offset, or null when fewer are left.
        char* get(unsigned int bytes);
    };

    struct String {
        const char* ptr;

        String() : ptr("") {}
        explicit String(const char* p) : ptr(p) {}
        const char* c_str() const { return ptr; }
        bool operator<(const String& o) const { return std::strcmp(ptr, o.ptr) < 0; }
        bool operator==(const String& o) const { return std::strcmp(ptr, o.ptr) == 0; }
        bool operator>(const String& o) const { return std::strcmp(ptr, o.ptr) > 0; }
    };

    static constexpr int kChunks = 32;
    static constexpr unsigned int kFirstChunk = 512;

    StringBuffer();
    ~StringBuffer() = default;
    StringBuffer(const StringBuffer&) = delete;
    StringBuffer& operator=(const StringBuffer&) = delete;

    // `out` points at the pool's one copy of `text`: 0, or -1 when the pool is full.
    int insert(const char* text, String& out);

    std::set<String> dic;
    Chunk chunk[kChunks];
    int used;
};

class FileList {
public:
    struct FileNode {
        StringBuffer::String name;
        uint32_t mtime = 0;
        uint64_t size = 0;
        bool operator<(const FileNode& o) const { return name < o.name; }
        bool operator==(const FileNode& o) const { return name == o.name; }
        bool operator>(const FileNode& o) const { return name > o.name; }
    };

    struct DirNode {
        StringBuffer::String name;
        DirNode* parent = nullptr;
        std::map<StringBuffer::String, DirNode*> dir;
        std::set<FileNode> file;
        uint32_t mtime = 0;
    };

    struct Entry {
        int attrb = 0;  // 0 file, 1 folder
        ustring path;   // "/" and the names below the root, joined by "/"
        uint32_t mtime = 0;
        uint64_t size = 0;  // 0 for a folder
        bool is_dir() const { return attrb == 1; }
        bool is_file() const { return attrb == 0; }
    };

    class reverse_iterator {
    public:
        enum State { PRINT_ME = 0, PRINT_DIR = 1, PRINT_FILE = 2 };
        struct stack_entry {
            DirNode* node;
            std::set<FileNode>::const_iterator file_it;  // files before it are still to walk
            std::map<StringBuffer::String, DirNode*>::const_iterator dir_it;  // likewise
        };

        reverse_iterator& operator++();
        const Entry* operator->() const { return &ent; }
        const Entry& operator*() const { return ent; }
        bool operator==(const reverse_iterator& o) const {
            return flist == o.flist && cur == o.cur && state == o.state;
        }
        bool operator!=(const reverse_iterator& o) const { return !(*this == o); }

    private:
        friend class FileList;
        void Descend();
        void SetEntry(int attrb, const char* fileName, uint32_t mtime, uint64_t size);

        const FileList* flist = nullptr;
        DirNode* cur = nullptr;
        std::vector<stack_entry> stack;
        State state = PRINT_ME;
        Entry ent;
    };

    explicit FileList(StringBuffer& pool);
    ~FileList();
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;

    // By folder handle or node: the new folder's handle / 0, or -1.
    int AddDirectory(int handle, const char* name, unsigned int mtime);
    int AddFile(int handle, const char* name, unsigned int mtime, unsigned long long size);
    int AddDirectory(DirNode* parent, const char* name, unsigned int mtime);
    int AddFile(DirNode* parent, const char* name, unsigned int mtime, unsigned long long size);
    // By path relative to the root (components joined by '/', empty ones skipped); missing
    // folders on the way are made with time 0. AddDirectory gives the number of folders made
    // and sets the last one's time (the root's for "" or "/"); AddFile gives 0.
    int AddDirectory(const char* path, unsigned int mtime);
    int AddFile(const char* path, unsigned int mtime, unsigned long long size);

    reverse_iterator rbegin() const;
    reverse_iterator rend() const;

    // The number of folders, the root included; handles run from 0 to this minus one.
    size_t DirCount() const { return node.size(); }

    static constexpr size_t kMaxPath = 4096;  // paths of this many bytes or more are refused
    static constexpr size_t kMaxName = 1023;  // longest component

private:
    // The folder reached by walking the components in [begin, end) from the root: a component
    // that is a file, an over-long one or a full pool gives null; missing folders are made
    // (counted in *made when given). forFile picks the log line of AddFile's parent search.
    DirNode* WalkFolders(const char* begin, const char* end, bool forFile, int* made);
    DirNode* NewDir(DirNode* parent, const StringBuffer::String& name, unsigned int mtime);

    StringBuffer& buf;
    DirNode* root;
    std::vector<DirNode*> node;
};
