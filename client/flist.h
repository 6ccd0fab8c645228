// Folder snapshots: a compact sorted tree of the names, modification times and sizes below one
// folder, built from the disk (a worker's folder walk) or from the event database (its
// listings), walked in one fixed order so that two snapshots can be compared in one pass.
//
// Names live in a StringBuffer that the caller owns and several snapshots may share: a name
// present in both is stored once. The pool must outlive every snapshot built on it.
// A snapshot of a large tree is held through its whole comparison, so an entry costs little:
// its name once in the pool, a slot of the pool's index, and 24 bytes in its folder's sorted
// array of files. Adding in name order appends; any other order moves the later names up, so
// a listing in no order (a folder read from the disk) is best sorted before it is added.
// Not thread-safe: a snapshot, its pool and its iterators belong to one thread. An add ends
// every walk of the snapshot (its iterators).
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
    // The number of texts stored.
    size_t size() const { return count; }

    Chunk chunk[kChunks];
    int used;

private:
    // The index of the stored texts: open addressing with linear probing, a power of two of
    // slots (null when free), at most three quarters of them taken.
    std::vector<const char*> slots;
    size_t count = 0;

    static size_t Hash(const char* text, size_t n);
    void Grow();
};

class FileList {
public:
    struct FileNode {
        StringBuffer::String name;
        uint32_t mtime = 0;
        // A listing of records: the second their content was last seen as it is (the record's
        // signature file's time), 0 when unknown. 0 in a snapshot of the disk.
        uint32_t seen = 0;
        uint64_t size = 0;
        bool operator<(const FileNode& o) const { return name < o.name; }
        bool operator==(const FileNode& o) const { return name == o.name; }
        bool operator>(const FileNode& o) const { return name > o.name; }
    };

    struct DirNode {
        StringBuffer::String name;
        DirNode* parent = nullptr;
        std::map<StringBuffer::String, DirNode*> dir;
        std::vector<FileNode> file;  // in name order, each name once
        uint32_t mtime = 0;
    };

    struct Entry {
        int attrb = 0;  // 0 file, 1 folder
        ustring path;   // "/" and the names below the root, joined by "/"
        uint32_t mtime = 0;
        uint32_t seen = 0;  // FileNode::seen; 0 for a folder
        uint64_t size = 0;  // 0 for a folder
        bool is_dir() const { return attrb == 1; }
        bool is_file() const { return attrb == 0; }
    };

    class reverse_iterator {
    public:
        enum State { PRINT_ME = 0, PRINT_DIR = 1, PRINT_FILE = 2 };
        struct stack_entry {
            DirNode* node;
            std::vector<FileNode>::const_iterator file_it;  // files before it are still to walk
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
        void SetEntry(int attrb, const char* fileName, uint32_t mtime, uint64_t size,
                      uint32_t seen = 0);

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
    int AddFile(int handle, const char* name, unsigned int mtime, unsigned long long size,
                unsigned int seen = 0);
    int AddDirectory(DirNode* parent, const char* name, unsigned int mtime);
    int AddFile(DirNode* parent, const char* name, unsigned int mtime, unsigned long long size,
                unsigned int seen = 0);
    // By path relative to the root (components joined by '/', empty ones skipped); missing
    // folders on the way are made with time 0. AddDirectory gives the number of folders made
    // and sets the last one's time (the root's for "" or "/"); AddFile gives 0.
    int AddDirectory(const char* path, unsigned int mtime);
    int AddFile(const char* path, unsigned int mtime, unsigned long long size,
                unsigned int seen = 0);
    // One folder's files at once, in any order (their names stored with Name first): each is
    // added as AddFile would, the first of a name taken and the rest skipped. `files` is left
    // sorted. The number added, or -1 for a negative handle.
    int AddFiles(int handle, std::vector<FileNode>& files);
    // Stores `text` in the snapshot's pool: 0, or -1 when the pool is full.
    int Name(const char* text, StringBuffer::String& out) { return buf.insert(text, out); }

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
    // Puts f into its place in parent's files: 0, or -1 when the name is taken there.
    static int Insert(DirNode* parent, const FileNode& f);

    StringBuffer& buf;
    DirNode* root;
    std::vector<DirNode*> node;
};
