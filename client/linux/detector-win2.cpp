#include "client/linux/detector-win2.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "client/core/session/registry.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "client/own-writes.h"
#include "lib/file-op.h"
#include "lib/log.h"
#include "lib/policy.h"
#include "lib/safe-path.h"

namespace {

const char kComp[] = "detector_debug";
constexpr size_t kWorkingDirectoryLength = 25;  // strlen(".VellamorWorkingDirectory")

const char* ActionName(int action) {
    switch (action) {
        case DirChangeNotice::ADDED: return "FILE_ACTION_ADDED";
        case DirChangeNotice::REMOVED: return "FILE_ACTION_REMOVED";
        case DirChangeNotice::MODIFIED: return "FILE_ACTION_MODIFIED";
        case DirChangeNotice::RENAMED_OLD_NAME: return "FILE_ACTION_RENAMED_OLD_NAME";
        case DirChangeNotice::RENAMED_NEW_NAME: return "FILE_ACTION_RENAMED_NEW_NAME";
        default: return "FILE_ACTION_UNKNOWN";
    }
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Detector::Detector(TaskManager* owner) : Task(owner, nullptr) {
    m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake_fd < 0) {
        // Without it the wait still ends within its time-out; only the early wake-up is lost.
        VLOG(Logger::L_ERR, kComp, "[ERROR] detector-win2(%d): eventfd: Error Code: %d\n", errno);
    }
}

Detector::~Detector() {
    Clear();
    if (m_wake_fd >= 0) ::close(m_wake_fd);
}

void Detector::Wake() {
    if (m_wake_fd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(m_wake_fd, &one, sizeof one);
    (void)n;  // a full counter (EAGAIN) is awake already
}

void Detector::SleepOnWake(int ms) {
    if (m_wake_fd < 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        return;
    }
    pollfd p{m_wake_fd, POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
        uint64_t count;
        ssize_t n = ::read(m_wake_fd, &count, sizeof count);
        (void)n;
    }
}

int Detector::Stop() {
    int rc = Task::Stop();
    Wake();
    return rc;
}

int Detector::Pause() {
    int rc = Task::Pause();
    Wake();
    return rc;
}

int Detector::Resume() {
    int rc = Task::Resume();
    Wake();
    return rc;
}

void Detector::Release(session_info& info) {
    if (info.handle) info.handle->Close();
    info.handle.reset();
    info.read_buffer.clear();
}

int Detector::AddWatch(const ustring& path, uint64_t sess_id) {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): Detector add watch: %s\n",
         path.c_str_utf8());
    // Made before the watch, so that the first walk already watches it one level deep.
    CreateWorkingDirectory(path);

    auto source = std::make_unique<DirChangeSource>();
    DirChangeSource::Options options;
    const std::string working = kWorkingDirectory;
    options.shallow = {working, std::string(kRecycleBin + 1)};
    std::vector<DirChangeNotice> errors;
    int rc = source->Open(path.c_str_utf8(), options, errors);
    if (rc < 0) {
        if (rc == -EMFILE || rc == -ENFILE || rc == -ENOMEM) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] detector-win2(%d): inotify_init1: Error Code: %d\n",
                 -rc);
        } else {
            VLOG(Logger::L_ERR, kComp, "[ERROR] detector-win2(%d): CreateFile(%s): Error code: %d\n",
                 path.c_str_utf8(), -rc);
        }
        return -1;
    }
    for (const DirChangeNotice& e : errors) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] detector-win2(%d): inotify_add_watch(%s/%s): Error Code: %d, not watched "
             "with its subfolders\n",
             path.c_str_utf8(), e.path.c_str(), e.error);
    }

    session_info info;
    info.handle = std::move(source);
    info.path = path;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = index.find(sess_id);
        if (it != index.end()) {
            Release(it->second);
            it->second = std::move(info);
        } else {
            index.emplace(sess_id, std::move(info));
        }
        cache.erase(sess_id);  // a half rename of the old watch pairs with nothing of the new
    }
    Wake();
    return 0;
}

void Detector::RemoveWatch(uint64_t sess_id) {
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = index.find(sess_id);
        if (it == index.end()) return;
        // The wait may be polling this descriptor right now: poll holds its own reference, so
        // closing it here is safe, and the wait is woken to take the new list.
        Release(it->second);
        index.erase(it);
        cache.erase(sess_id);
    }
    Wake();
}

void Detector::Clear() {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [id, info] : index) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): session #%llu (%s) down\n",
             static_cast<unsigned long long>(id), info.path.c_str_utf8());
        Release(info);
    }
    index.clear();
    cache.clear();
}

void Detector::DoTask() {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): detector start\n");
    for (;;) {
        State state = GetState();
        if (state == STOP) break;
        if (state == PAUSE) {
            SleepOnWake(kWaitMs);
            continue;
        }
        // A pause or stop ordered during the wait leaves what came meanwhile unread.
        if (WaitHandle() == 1 && GetState() == RUN) {
            std::lock_guard<std::mutex> guard(lock);
            ReadFromHandle();
            ReadFromBuffer();
        }
    }
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): detector stop\n");
}

int Detector::CreatePendingList(std::vector<pollfd>& fds, std::vector<uint64_t>& ids,
                                int& timeout_ms) {
    std::lock_guard<std::mutex> guard(lock);
    fds.clear();
    ids.clear();
    fds.push_back(pollfd{m_wake_fd, POLLIN, 0});
    timeout_ms = kWaitMs;
    for (const auto& [id, info] : index) {
        if (!info.handle || !info.handle->IsOpen()) continue;
        fds.push_back(pollfd{info.handle->fd(), POLLIN, 0});
        ids.push_back(id);
        int hold = info.handle->HoldRemainingMs();
        if (hold >= 0) timeout_ms = std::min(timeout_ms, hold);
    }
    return 0;
}

int Detector::WaitPendingList(std::vector<pollfd>& fds, const std::vector<uint64_t>& ids,
                              int timeout_ms) {
    m_ready.clear();
    if (ids.empty()) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): No watch folder.\n");
        SleepOnWake(kWaitMs);
        return 0;
    }
    int rc = poll(fds.data(), fds.size(), timeout_ms);
    if (rc < 0) {
        if (errno == EINTR) return 0;
        VLOG(Logger::L_ERR, kComp, "[ERROR] detector-win2(%d): poll: Error Code: %d\n", errno);
        SleepOnWake(kWaitMs);  // a failure that persists does not spin
        return -1;
    }
    if (fds[0].revents & POLLIN) {
        uint64_t count;
        ssize_t n = ::read(m_wake_fd, &count, sizeof count);
        (void)n;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (m_ready.empty()) {
            VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): Events at index %d\n",
                 static_cast<int>(i - 1));
        }
        m_ready.insert(ids[i - 1]);
    }
    // A half rename whose time is up is read out too, with nothing new queued.
    const bool hold_due = rc == 0 && timeout_ms < kWaitMs;
    if (rc == 0 && !hold_due) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): No incoming events\n");
    }
    return (!m_ready.empty() || hold_due) ? 1 : 0;
}

int Detector::WaitHandle() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    int timeout_ms = kWaitMs;
    if (CreatePendingList(fds, ids, timeout_ms) != 0) return -1;
    return WaitPendingList(fds, ids, timeout_ms);
}

void Detector::ReadFromHandle() {
    std::vector<DirChangeNotice> notices;
    for (auto& [id, info] : index) {
        if (!info.handle || !info.handle->IsOpen()) continue;
        if (!m_ready.count(id) && info.handle->HoldRemainingMs() != 0) continue;
        notices.clear();
        if (info.handle->Drain(notices) < 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] detector-win2(%d): read: Error Code %d\n", errno);
        }
        for (DirChangeNotice& n : notices) {
            switch (n.action) {
                case DirChangeNotice::OVERFLOW:
                    VLOG(Logger::L_INFO, kComp,
                         "[INFO] detector-win2(%d): Event queue overflow, rescan watch\n");
                    EventManager::getInstance().IssueRescan(id, "/", false);
                    info.read_buffer.clear();
                    cache.erase(id);
                    break;
                case DirChangeNotice::WATCH_FAILED:
                    VLOG(Logger::L_ERR, kComp,
                         "[ERROR] detector-win2(%d): inotify_add_watch(%s/%s): Error Code: %d, "
                         "not watched with its subfolders\n",
                         info.path.c_str_utf8(), n.path.c_str(), n.error);
                    break;
                case DirChangeNotice::ROOT_LOST:
                    VLOG(Logger::L_ERR, kComp,
                         "[ERROR] detector-win2(%d): watched folder %s was deleted, moved or "
                         "unmounted; session %llu is no longer watched\n",
                         info.path.c_str_utf8(), static_cast<unsigned long long>(id));
                    info.lost = true;
                    break;
                default:
                    info.read_buffer.push_back(std::move(n));
                    break;
            }
        }
    }
    m_ready.clear();
}

void Detector::ReadFromBuffer() {
    for (auto it = index.begin(); it != index.end();) {
        session_info& info = it->second;
        const std::vector<DirChangeNotice>& notices = info.read_buffer;
        if (!notices.empty() && !FolderIntact(it->first)) {
            // The folder at the session's path is not the one set up: its notices name
            // nothing of the session's, and the working folder is not made again in it.
            info.read_buffer.clear();
            cache.erase(it->first);
        }
        Batch batch(notices, info.made);
        for (size_t i = 0; i < notices.size(); ++i) {
            Event e;
            if (Translate(e, it->first, info.path, batch, i) == 0) PushEvent(e);
        }
        info.read_buffer.clear();
        if (info.lost) {
            StopLostSession(it->first);
            Release(info);
            cache.erase(it->first);
            it = index.erase(it);
        } else {
            ++it;
        }
    }
}

void Detector::PrintFileNotifyInformation(const DirChangeNotice& notify, size_t next) {
    VLOG(Logger::L_DEBUG, kComp,
         "[DEBUG] detector-win2(%d): Notification: NextEntryOffset: %d, FileNameLength: %d, %s, "
         "%s\n",
         static_cast<int>(next), static_cast<int>(notify.path.size()), ActionName(notify.action),
         notify.path.c_str());
}

bool Detector::IsFromWorkingDirectory(const ustring& name) {
    if (name.length() < kWorkingDirectoryLength) return false;
    const char* s = name.c_str_utf8();
    for (size_t i = 0; i < kWorkingDirectoryLength; ++i) {
        if (FoldAscii(s[i]) != FoldAscii(kWorkingDirectory[i])) return false;
    }
    return name.length() == kWorkingDirectoryLength || s[kWorkingDirectoryLength] == '/';
}

bool Detector::IsRecycleBin(const ustring& path) { return path == ustring(kRecycleBin); }

bool Detector::FolderIntact(uint64_t sess_id) {
    Registry::Entry entry;
    Registry& registry = Registry::getInstance();
    return registry.Find(sess_id, entry) != 1 || registry.FolderIntact(entry);
}

void Detector::StopLostSession(uint64_t sess_id) {
    Registry::Entry entry;
    Registry& registry = Registry::getInstance();
    if (registry.Find(sess_id, entry) == 1) registry.FolderLost(entry);
}

void Detector::CreateWorkingDirectory(const ustring& path) {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): creating working directory under %s\n",
         path.c_str_utf8());
    // Beneath the folder and through no link: a working folder replaced by a link must not
    // let a new folder land elsewhere. A name beginning with '.' is what hides it here.
    std::string working = std::string("/") + kWorkingDirectory;
    MkdirBeneath(path, working.c_str(), false);
    MkdirBeneath(path, kRecycleBin, false);
}

void Detector::RecentlyMade::Add(const std::string& path) {
    const auto now = std::chrono::steady_clock::now();
    while (!order.empty() && (order.size() >= kKept || now - order.front().first > kKeepFor)) {
        auto found = count.find(order.front().second);
        if (found != count.end() && --found->second == 0) count.erase(found);
        order.pop_front();
    }
    order.emplace_back(now, path);
    ++count[path];
}

namespace {

// path, then each folder above it (session-relative, no leading '/'), until `visit` is true.
template <class Visit>
bool AnyFolderUp(const std::string& path, Visit visit) {
    for (size_t end = path.size(); end != std::string::npos && end > 0;
         end = path.rfind('/', end - 1)) {
        if (visit(path.substr(0, end))) return true;
    }
    return false;
}

}  // namespace

bool Detector::RecentlyMade::Holds(const std::string& path) {
    return AnyFolderUp(path, [this](const std::string& p) { return count.count(p) != 0; });
}

bool Detector::Batch::CameAndWent(size_t at) {
    if (made.Holds(notices[at].path)) return true;
    if (!marked) {
        marked = true;
        for (size_t i = 0; i < notices.size(); ++i) {
            const DirChangeNotice& n = notices[i];
            if (n.action == DirChangeNotice::REMOVED ||
                n.action == DirChangeNotice::RENAMED_OLD_NAME)
                gone[n.path] = i;
        }
    }
    return AnyFolderUp(notices[at].path, [&](const std::string& p) {
        auto found = gone.find(p);
        return found != gone.end() && found->second > at;
    });
}

int Detector::Translate(Event& e, uint64_t sess_id, const ustring& watch, Batch& batch,
                        size_t at, const DirChangeNotice* as) {
    const DirChangeNotice& notify = as ? *as : batch.notices[at];
    PrintFileNotifyInformation(notify, at + 1 < batch.notices.size() ? at + 1 : 0);
    if (notify.action == DirChangeNotice::ADDED ||
        notify.action == DirChangeNotice::RENAMED_NEW_NAME)
        batch.made.Add(notify.path);
    const ustring file_name(notify.path);
    ustring path("/");
    path += file_name;
    ustring full_path = watch;
    full_path += path;
    if (notify.action != DirChangeNotice::REMOVED &&
        notify.action != DirChangeNotice::RENAMED_OLD_NAME) {
        // One name per item here: the short and long forms of a path are the same path.
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] detector-win2(%d): original full path: '%s', path: '%s'\n",
             full_path.c_str_utf8(), path.c_str_utf8());
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] detector-win2(%d): converted full path: '%s', path: '%s'\n",
             full_path.c_str_utf8(), path.c_str_utf8());
    }

    if (IsFromWorkingDirectory(file_name)) {
        const bool gone = notify.action == DirChangeNotice::REMOVED ||
                          notify.action == DirChangeNotice::RENAMED_OLD_NAME;
        if (gone && (file_name.length() == kWorkingDirectoryLength || IsRecycleBin(path))) {
            VLOG(Logger::L_DEBUG, kComp,
                 "[DEBUG] detector-win2(%d): recreating working directory (%d)\n", notify.action);
            CreateWorkingDirectory(watch);
        }
        // A rename into the working folder is the daemon's own move: its old name is no
        // removal, and must not pair with a later, unrelated new name.
        if (notify.action == DirChangeNotice::RENAMED_NEW_NAME) {
            auto pending = cache.find(sess_id);
            if (pending != cache.end()) {
                VLOG(Logger::L_DEBUG, kComp,
                     "[DEBUG] detector-win2(%d): dropping rename of %s into the working "
                     "directory\n",
                     pending->second.c_str_utf8());
                cache.erase(pending);
            }
        }
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): ignoring changes to %s\n",
             path.c_str_utf8());
        return -1;
    }
    if (InAnyWorkingFolder(path.c_str_utf8())) {
        // Another session's working folder below the root: its changes are that session's.
        // An item moved into it has left this session's folder: its old name is a removal.
        auto pending = notify.action == DirChangeNotice::RENAMED_NEW_NAME ? cache.find(sess_id)
                                                                           : cache.end();
        if (pending != cache.end()) {
            DirChangeNotice gone = notify;
            gone.action = DirChangeNotice::REMOVED;
            gone.path = pending->second.c_str_utf8() + 1;
            cache.erase(pending);
            return Translate(e, sess_id, watch, batch, at, &gone);
        }
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] detector-win2(%d): ignoring changes to %s, another session's working "
             "directory\n",
             path.c_str_utf8());
        return -1;
    }

    // The old name of a rename whose new item is already gone: its removal must not be lost.
    ustring old_path;
    switch (notify.action) {
        case DirChangeNotice::ADDED:
            e.m_type = Event::EV_CREATE;
            e.m_path = path;
            break;
        case DirChangeNotice::REMOVED:
            e.m_type = Event::EV_REMOVE;
            e.m_path = path;
            break;
        case DirChangeNotice::MODIFIED:
            e.m_type = Event::EV_MODIFY;
            e.m_path = path;
            break;
        case DirChangeNotice::RENAMED_OLD_NAME:
            VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): hide rename event (%s)\n",
                 path.c_str_utf8());
            cache[sess_id] = path;
            return -1;
        case DirChangeNotice::RENAMED_NEW_NAME: {
            auto pending = cache.find(sess_id);
            if (pending != cache.end()) {
                e.m_type = Event::EV_RENAME;
                e.m_path = pending->second;
                e.m_opt = path;
                old_path = pending->second;
                cache.erase(pending);
            } else {
                e.m_type = Event::EV_CREATE;
                e.m_path = path;
            }
            break;
        }
        default:
            VLOG(Logger::L_ERR, kComp, "[ERROR] detector-win2(%d): invalie file action (%d)\n",
                 notify.action);
            return -1;
    }

    // What a worker has just put there itself (a download moved into place, a folder made for
    // it) is no change of the user's. A new folder of the daemon's is still walked: whatever
    // the user put into it before its watch began is found that way.
    bool own_dir = false;
    if (notify.action != DirChangeNotice::REMOVED && old_path.empty() &&
        OwnWrites::getInstance().IsOwn(sess_id, path, full_path, &own_dir)) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): %s is the daemon's own change\n",
             path.c_str_utf8());
        if (notify.action != DirChangeNotice::MODIFIED && own_dir)
            EventManager::getInstance().IssueExpand(sess_id, path);
        return -1;
    }

    FILE_INFO info;
    if (FSStat(full_path, info, false) == 0 && info.isExist) {
        if (info.type == FT_DIR) {
            e.setDir();
            if (notify.action == DirChangeNotice::MODIFIED) return -1;  // a folder's own change
        }
    } else {
        Registry::Entry entry;
        if (Registry::getInstance().Find(sess_id, entry) != 1) {
            VLOG(Logger::L_WARNING, kComp,
                 "[WARNING] detector-win2(%d): can not find registry entry for session %llu \n",
                 static_cast<unsigned long long>(sess_id));
            return -1;
        }
        // A session without an event database knows no row.
        ClientFileEventInfo row;
        int found = entry.event_db ? entry.event_db->getEventInfo(path, row) : 0;
        bool carried_dir = false;
        if (found == 1) {
            if (row.fileType != 0) e.setDir();
            VLOG(Logger::L_DEBUG, kComp,
                 "[DEBUG] detector-win2(%d): file type of deleted item %s is %d\n",
                 path.c_str_utf8(), row.fileType);
        } else if (notify.action == DirChangeNotice::REMOVED &&
                   EventManager::getInstance().EventInFlight(sess_id, path, carried_dir)) {
            // A worker is uploading or downloading this path and has not written its record
            // yet: a removal for the server once the record is in, of the worker's kind.
            if (carried_dir) e.setDir();
            VLOG(Logger::L_DEBUG, kComp,
                 "[DEBUG] detector-win2(%d): deleted item %s is with a worker\n",
                 path.c_str_utf8());
        } else {
            int old_found = (!old_path.empty() && entry.event_db)
                                ? entry.event_db->getEventInfo(old_path, row)
                                : 0;
            if (old_found != 1) {
                if (batch.CameAndWent(at)) {
                    // Made and taken away again between two reads, never synchronised:
                    // nothing to tell the server, and nothing went wrong.
                    VLOG(Logger::L_DEBUG, kComp,
                         "[DEBUG] detector-win2(%d): %s came and went before it was seen\n",
                         path.c_str_utf8());
                    return -1;
                }
                VLOG(Logger::L_ERR, kComp,
                     "[ERROR] detector-win2(%d): can't find file type of deleted item %s\n",
                     path.c_str_utf8());
                return -1;
            }
            // Renamed and gone again before it was seen: what is left is the old path's
            // removal, of the kind its row says.
            VLOG(Logger::L_DEBUG, kComp,
                 "[DEBUG] detector-win2(%d): file type of deleted item %s is %d\n",
                 old_path.c_str_utf8(), row.fileType);
            e.m_type = Event::EV_REMOVE;
            e.m_path = old_path;
            e.m_opt.clear();
            if (row.fileType != 0) e.setDir();
        }
    }
    e.m_sess_id = sess_id;
    return 0;
}

void Detector::PushEvent(Event& e) {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] detector-win2(%d): PushEvent: %s at %llu\n",
         e.m_path.c_str_utf8(), static_cast<unsigned long long>(e.m_sess_id));
    EventManager& manager = EventManager::getInstance();
    if (e.m_type == Event::EV_RENAME) {
        Event removal = e;
        removal.m_type = Event::EV_REMOVE;
        removal.m_opt.clear();
        e.m_type = Event::EV_CREATE;
        e.m_path = e.m_opt;
        e.m_opt.clear();
        manager.PushLocalEvent(removal);
        manager.PushLocalEvent(e);
    } else {
        manager.PushLocalEvent(e);
    }
    if (e.m_type == Event::EV_CREATE && e.isDir()) manager.IssueExpand(e.m_sess_id, e.m_path);
}
