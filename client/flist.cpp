/*
 * Keeps a tree of folders and files in memory and walks it backwards. Names are interned in a
 * StringBuffer, and the nodes hold pointers into its blocks. Adding by path goes through
 * WalkFolders, which creates missing folders; adding by handle indexes `node`. In one folder a
 * name belongs either to a file or to a subfolder, which the adding methods check before they link
 * anything. The reverse iterator keeps a stack of positions in the containers themselves, so the
 * tree must not change during a walk.
 */
#include "client/flist.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/log.h"

namespace {

const ustring& Comp() {
    static const ustring comp("flist_debug");
    return comp;
}

#define FLLOG(level, fmt, ...) VLOG(level, Comp(), fmt __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

// The new block is obtained before the old one is freed, so a throwing new leaves the chunk as it
// was. Texts in a replaced block would dangle, hence insert calls this just for a chunk not yet in
// use.
void StringBuffer::Chunk::allocate(unsigned int bytes) {
    char* block = new char[bytes];
    delete[] data;
    data = block;
    capacity = bytes;
    offset = 0;
}

char* StringBuffer::Chunk::get(unsigned int bytes) {
    // offset never exceeds capacity, so the subtraction cannot wrap, whereas offset + bytes could.
    if (!data || capacity - offset < bytes) return nullptr;
    char* p = data + offset;
    offset += bytes;
    return p;
}

StringBuffer::StringBuffer() : used(1) { chunk[0].allocate(kFirstChunk); }

size_t StringBuffer::Hash(const char* text, size_t n) {
    return std::hash<std::string_view>()(std::string_view(text, n));
}

// Rebuilds the hash index at twice its size, at least 64 slots. Doubling keeps the size a power of
// two, which the masks here and in insert rely on. Only the pointers move; the texts stay where
// they are.
void StringBuffer::Grow() {
    std::vector<const char*> old(std::max<size_t>(64, slots.size() * 2), nullptr);
    old.swap(slots);
    const size_t mask = slots.size() - 1;
    for (const char* p : old) {
        if (!p) continue;
        size_t i = Hash(p, std::strlen(p)) & mask;
        while (slots[i]) i = (i + 1) & mask;
        slots[i] = p;
    }
}

// Texts are packed into a few blocks that double in size, so a pool of many short names costs
// a handful of allocations; a block is never moved, so every String stays valid.
int StringBuffer::insert(const char* text, String& out) {
    const size_t n = std::strlen(text) + 1;
    // Keeps n within unsigned int for the casts below.
    if (n > UINT_MAX / 2) return -1;
    // At most three quarters of the slots are filled: with 64 slots, the 49th text makes 49 * 4 =
    // 196 exceed 192 and the index grows first. The free slots that remain end the probe loop
    // below. Growing must come before the probe, since it changes the mask and every position.
    if ((count + 1) * 4 > slots.size() * 3) Grow();
    const size_t mask = slots.size() - 1;
    size_t i = Hash(text, n - 1) & mask;
    for (; slots[i]; i = (i + 1) & mask) {
        if (std::strcmp(slots[i], text) == 0) {
            // A text already present gives back its first copy, so equal names share one pointer.
            out = String(slots[i]);
            return 0;
        }
    }
    char* p = nullptr;
    // Older chunks are tried first, as a short text may still fit in the tail that a longer one
    // could not use.
    for (int c = 0; c < used && !p; ++c) p = chunk[c].get(static_cast<unsigned int>(n));
    if (!p) {
        if (used == kChunks) return -1;
        // Twice the larger of the text and the last block: after a block of 1000 bytes, a short
        // text gets 2000, and one of 5000 bytes gets 10000.
        size_t want = 2 * std::max(n, chunk[used - 1].capacity);
        if (want > UINT_MAX) return -1;
        chunk[used].allocate(static_cast<unsigned int>(want));
        p = chunk[used].get(static_cast<unsigned int>(n));
        ++used;
    }
    std::memcpy(p, text, n);
    slots[i] = p;
    ++count;
    out = String(p);
    return 0;
}

FileList::FileList(StringBuffer& pool) : buf(pool), root(nullptr) {
    StringBuffer::String name;
    buf.insert("/", name);  // the first chunk always has room for it
    // The root becomes node[0], so handle 0 names it.
    root = NewDir(nullptr, name, 0);
}

FileList::~FileList() {
    // Each folder stands in `node` exactly once, so no recursion through the tree is needed.
    for (DirNode* d : node) delete d;
}

// Creates the node and links it under its parent. The caller must have made sure that the name is
// free: emplace would keep an existing subfolder and leave the new node out of the tree.
FileList::DirNode* FileList::NewDir(DirNode* parent, const StringBuffer::String& name,
                                    unsigned int mtime) {
    DirNode* d = new DirNode;
    d->name = name;
    d->parent = parent;
    d->mtime = mtime;
    node.push_back(d);
    if (parent) parent->dir.emplace(name, d);
    return d;
}

namespace {

bool NameFits(const char* name) {
    if (!name || *name == '\0') return false;
    return std::strlen(name) <= FileList::kMaxName;
}

// The first file of `files` whose name is not below `name`.
std::vector<FileList::FileNode>::iterator FileAt(std::vector<FileList::FileNode>& files,
                                                const StringBuffer::String& name) {
    return std::lower_bound(files.begin(), files.end(), FileList::FileNode{name, 0, 0});
}

bool HasFile(std::vector<FileList::FileNode>& files, const StringBuffer::String& name) {
    auto it = FileAt(files, name);
    // The search gives the place where the name would go, so a hit still needs the comparison.
    return it != files.end() && it->name == name;
}

}  // namespace

// Returns the new folder's handle, its index in `node`. Unlike the overload that takes a path, it
// refuses a folder that already exists. The name is interned before that check, so a refused one
// still takes room in the pool.
int FileList::AddDirectory(DirNode* parent, const char* name, unsigned int mtime) {
    if (!parent || !NameFits(name)) return -1;
    StringBuffer::String s;
    if (buf.insert(name, s) != 0) return -1;
    if (parent->dir.count(s) || HasFile(parent->file, s)) return -1;
    NewDir(parent, s, mtime);
    return static_cast<int>(node.size() - 1);
}

// A file entry of a large snapshot costs its 24 bytes: the time of the record's look fills
// what the alignment of the size left free.
static_assert(sizeof(void*) != 8 || sizeof(FileList::FileNode) == 24);

// Keeps the folder's files sorted and free of duplicates. With files a and c, adding d appends,
// adding b places it before c, and adding c again gives -1.
int FileList::Insert(DirNode* parent, const FileNode& f) {
    if (!parent->dir.empty() && parent->dir.count(f.name)) return -1;
    if (parent->file.empty() || parent->file.back() < f) {  // in name order: append
        parent->file.push_back(f);
        return 0;
    }
    auto at = FileAt(parent->file, f.name);
    if (at != parent->file.end() && at->name == f.name) return -1;
    parent->file.insert(at, f);
    return 0;
}

int FileList::AddFile(DirNode* parent, const char* name, unsigned int mtime,
                      unsigned long long size, unsigned int seen) {
    if (!parent || !NameFits(name)) return -1;
    StringBuffer::String s;
    if (buf.insert(name, s) != 0) return -1;
    return Insert(parent, FileNode{s, mtime, seen, size});
}

// Returns how many entries were added, skipping those refused, and leaves the caller's vector
// sorted. Names are stored as given, without a pass through the pool, so their text must live as
// long as the list. A negative handle gives -1; one past the end makes at() throw
// std::out_of_range, as in the other handle overloads.
int FileList::AddFiles(int handle, std::vector<FileNode>& files) {
    if (handle < 0) return -1;
    DirNode* parent = node.at(static_cast<size_t>(handle));
    // Sorted, each goes on the end: a folder filled from nothing gets an array of its size.
    std::stable_sort(files.begin(), files.end());
    parent->file.reserve(parent->file.size() + files.size());
    int added = 0;
    for (const FileNode& f : files) {
        if (NameFits(f.name.ptr) && Insert(parent, f) == 0) ++added;
    }
    return added;
}

int FileList::AddDirectory(int handle, const char* name, unsigned int mtime) {
    if (handle < 0) return -1;
    return AddDirectory(node.at(static_cast<size_t>(handle)), name, mtime);
}

int FileList::AddFile(int handle, const char* name, unsigned int mtime, unsigned long long size,
                      unsigned int seen) {
    if (handle < 0) return -1;
    return AddFile(node.at(static_cast<size_t>(handle)), name, mtime, size, seen);
}

// Descends from the root along [begin, end), creating missing folders with time 0 and counting
// them in *made when given. Empty components are skipped, so "/a//b/" leads to b inside a, and an
// empty range gives the root. On a null result the folders created so far remain.
FileList::DirNode* FileList::WalkFolders(const char* begin, const char* end, bool forFile,
                                         int* made) {
    DirNode* cur = root;
    std::string component;
    for (const char* p = begin; p < end;) {
        const char* slash = static_cast<const char*>(std::memchr(p, '/', end - p));
        const char* stop = slash ? slash : end;
        if (stop == p) {  // an empty component
            ++p;
            continue;
        }
        if (static_cast<size_t>(stop - p) > kMaxName) return nullptr;
        // The component is copied because insert needs a terminated string and the range has none.
        component.assign(p, stop);
        StringBuffer::String s;
        if (buf.insert(component.c_str(), s) != 0) return nullptr;
        // A file of this name blocks the way, since a folder beside it would break the one-name
        // rule.
        if (HasFile(cur->file, s)) return nullptr;
        if (forFile) {
            FLLOG(Logger::L_DEBUG, "[DEBUG] flist(%d): searching parent '%s'\n", component.c_str());
        } else {
            FLLOG(Logger::L_DEBUG, "[DEBUG] flist(%d): adding directory '%s'\n", component.c_str());
        }
        auto it = cur->dir.find(s);
        if (it != cur->dir.end()) {
            cur = it->second;
        } else {
            cur = NewDir(cur, s, 0);
            if (made) ++*made;
        }
        p = stop;
    }
    return cur;
}

// Returns the number of folders created, not a handle: "/a/b" on an empty tree gives 2, and 0 when
// repeated. Only the last folder receives mtime, also when it existed before.
int FileList::AddDirectory(const char* path, unsigned int mtime) {
    if (!path) return -1;
    const size_t len = std::strlen(path);
    if (len >= kMaxPath) return -1;
    int made = 0;
    DirNode* d = WalkFolders(path, path + len, false, &made);
    if (!d) return -1;
    d->mtime = mtime;
    return made;
}

int FileList::AddFile(const char* path, unsigned int mtime, unsigned long long size,
                      unsigned int seen) {
    if (!path) return -1;
    const size_t len = std::strlen(path);
    // A path ending in a slash would leave no file name.
    if (len == 0 || len >= kMaxPath || path[len - 1] == '/') return -1;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    DirNode* parent = root;
    if (slash) {
        // The range stops at the last slash: "/a/b.txt" walks "/a" and creates it if missing,
        // while "/b.txt" gives an empty range and thus the root.
        parent = WalkFolders(path, slash, true, nullptr);
        if (!parent) return -1;
    }
    FLLOG(Logger::L_DEBUG, "[DEBUG] flist(%d): adding file '%s'\n", name);
    return AddFile(parent, name, mtime, size, seen);
}

// Both positions start at the end of the root's containers, and Descend moves to the first entry.
// In an empty tree it finishes at once, with the node and state that rend sets.
FileList::reverse_iterator FileList::rbegin() const {
    reverse_iterator it;
    it.flist = this;
    it.stack.push_back({root, root->file.end(), root->dir.end()});
    it.Descend();
    return it;
}

FileList::reverse_iterator FileList::rend() const {
    reverse_iterator it;
    it.flist = this;
    it.cur = root;
    it.state = reverse_iterator::PRINT_ME;
    return it;
}

// From the top of the stack, finds the next entry: the greater of the last remaining file and
// the last remaining subfolder; a subfolder is entered, down to a file or a finished folder.
void FileList::reverse_iterator::Descend() {
    // For a root with files a and c and a folder b holding x, the walk yields /c, /b/x, /b, /a: a
    // folder comes after all it contains.
    for (;;) {
        stack_entry& top = stack.back();
        const bool hasFile = top.file_it != top.node->file.begin();
        const bool hasDir = top.dir_it != top.node->dir.begin();
        if (hasFile &&
            (!hasDir || std::strcmp(std::prev(top.file_it)->name.ptr, std::prev(top.dir_it)->first.ptr) > 0)) {
            const FileNode& f = *std::prev(top.file_it);
            cur = top.node;
            state = PRINT_FILE;
            SetEntry(0, f.name.ptr, f.mtime, f.size, f.seen);
            return;
        }
        if (hasDir) {
            DirNode* d = std::prev(top.dir_it)->second;
            // push_back may move the stack's storage and leave `top` dangling, so the loop starts
            // over and binds it anew.
            stack.push_back({d, d->file.end(), d->dir.end()});
            continue;
        }
        // Nothing is left in this folder, so its own turn has come. It stays on the stack until
        // the next increment, because SetEntry builds the path from there.
        cur = top.node;
        state = PRINT_ME;
        if (stack.size() == 1) {  // the root's own turn: the walk is over
            stack.clear();
            ent = Entry();
            return;
        }
        SetEntry(1, nullptr, cur->mtime, 0);
        return;
    }
}

void FileList::reverse_iterator::SetEntry(int attrb, const char* fileName, uint32_t mtime,
                                          uint64_t size, uint32_t seen) {
    ent.attrb = attrb;
    ent.mtime = mtime;
    ent.seen = seen;
    ent.size = size;
    ent.path.clear();
    // Starts at 1 because the root adds no component; for a folder's own entry, the top of the
    // stack supplies the last name.
    for (size_t i = 1; i < stack.size(); ++i) {
        ent.path += "/";
        ent.path += stack[i].node->name.ptr;
    }
    if (fileName) {
        ent.path += "/";
        ent.path += fileName;
    }
}

FileList::reverse_iterator& FileList::reverse_iterator::operator++() {
    // An iterator at the end has an empty stack, and incrementing it changes nothing.
    if (stack.empty()) return *this;
    if (state == PRINT_ME) {
        stack.pop_back();
        if (stack.empty()) {
            cur = flist->root;
            return *this;
        }
        // The parent's position still stood just after the finished folder; stepping back now
        // keeps Descend from entering it again.
        --stack.back().dir_it;
        state = PRINT_DIR;
    } else {
        --stack.back().file_it;
    }
    Descend();
    return *this;
}
