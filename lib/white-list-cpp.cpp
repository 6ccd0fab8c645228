/*
 * Guards a parsed extension list with a mutex. Load and Clear prepare a replacement without the
 * lock, swap it in under the lock and destroy the previous list after releasing it. Test therefore
 * sees the old list or the new one, never a half-read one.
 */
#include "lib/white-list-cpp.h"

#include <utility>

WhiteListCpp::WhiteListCpp() { white_list_init(&list); }

WhiteListCpp::~WhiteListCpp() { white_list_destroy(&list); }

int WhiteListCpp::Load(const ustring& path) {
    // Read outside the lock; the result (or, after a failure, an empty list) is swapped in.
    WhiteList fresh;
    white_list_init(&fresh);
    int rc = white_list_read(&fresh, path.c_str_utf8());
    if (rc != 0) white_list_init(&fresh);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::swap(list, fresh);
    }
    // After the swap, fresh holds the list that was in use before.
    white_list_destroy(&fresh);
    return rc;
}

int WhiteListCpp::Test(const ustring& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return white_list_test(&list, name.c_str_utf8());
}

void WhiteListCpp::Clear() {
    WhiteList fresh;
    white_list_init(&fresh);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::swap(list, fresh);
    }
    white_list_destroy(&fresh);
}
