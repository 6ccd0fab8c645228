// One session's parsed "whitelist.filter": the file extensions that may sync.
// Thread-safe: every operation but construction and destruction takes m_lock for its whole run
// and takes no other lock under it. A failed Load leaves the list empty, which refuses every
// name.
#pragma once

#include <mutex>

#include "filter/white-list.h"
#include "ustring/ustring.h"

class WhiteListCpp {
public:
    WhiteListCpp();
    ~WhiteListCpp();
    WhiteListCpp(const WhiteListCpp&) = delete;
    WhiteListCpp& operator=(const WhiteListCpp&) = delete;

    int Load(const ustring& path);
    // 0 when the base name's extension is listed, or "*" is; -1 otherwise.
    int Test(const ustring& name) const;
    void Clear();

private:
    mutable std::mutex m_lock;
    WhiteList list;  // guarded by m_lock
};
