// The download of a server change: decide whether a transfer is needed at all, ask once with a
// resumable "resume_download", rebuild and verify the content in the working folder, move a
// changed local item aside, put the new file in place by one rename, set its time and commit.
//
// Nothing unverified takes the user's place: received data and rebuilt patches live in the
// working folder (same file system as the user's path, ignored by the folder watcher) until
// their MD4 matches the reply. A cut transfer keeps the bytes received (cached_response), and
// the retry asks the server to continue from there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <vector>
#include <cstdio>
#include <memory>

#include "client/core/server/connection-pool.h"
#include "client/core/worker/worker.h"
#include "client/own-writes.h"
#include "include/error-code.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "lib/utility.h"
#include "rsapi-cpp/api.h"

namespace {

constexpr const char* kComp = "worker_debug";
constexpr uint32_t kDownloadNoFile = 0x8001;
constexpr uint32_t kFamilyMask = 0xF000;
constexpr uint32_t kResumeFamily = 0xB000;
constexpr int kPathTooLong = -100;
constexpr size_t kBlockSize = 2048;
constexpr size_t kStrongLength = 8;
// The lock test of a download: read, write and delete.
constexpr int kDownloadAccess = static_cast<int>(0xC0010000u);

const PObject& View(const PObject& p) { return p; }

// A reader's failure as a download result: an abort hands the event back, a full disk is
// reported as such, anything else is a local failure that is retried.
int ReaderFailure(int r, int saved_errno) {
    if (r == FileReader::ERROR_ABORT) return ERR_INT;
    if (saved_errno == ENOSPC) return ERR_LOCAL_DISKFULL;
    return ERR_SYS;
}

// The mode the user's umask gives a new file, read once (umask() itself would change the
// mask for every thread while it is read).
mode_t NewFileMode() {
    static const mode_t mode = [] {
        mode_t mask = 022;
        if (FILE* f = fopen("/proc/self/status", "re")) {
            char line[128];
            unsigned m;
            while (fgets(line, sizeof line, f)) {
                if (sscanf(line, "Umask: %o", &m) == 1) {
                    mask = static_cast<mode_t>(m);
                    break;
                }
            }
            fclose(f);
        }
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// Hashes and signs the content of a whole download as the stream stores it, so that the received
// file need not be read again to be verified. Follows the first value that starts a file.
class ContentDigest : public PStream::RecvObserver {
public:
    // sign_fd: the signature file, open and empty, or -1; the reader closes it.
    ContentDigest(const ustring& sign_path, int sign_fd) {
        reader.setHashString(md4);
        reader.setSignature(sign_path, kBlockSize, kStrongLength, sign_fd);
    }
    bool Begin(const ustring& path, uint64_t offset, uint64_t length) override {
        if (followed || offset != 0) return false;
        followed = true;
        file = path;
        expected = length;
        ok = reader.start() == 0;
        return true;
    }
    void Update(const void* bytes, size_t n) override {
        if (ok && reader.push(bytes, n) != 0) ok = false;
        seen += n;
    }
    void End(bool complete) override {
        const bool finished = reader.finish() == 0;
        whole = complete && ok && finished && seen == expected;
    }
    bool WriteBehind() const override { return true; }  // renamed into place after a flush
    // The written file stays open for its time and mode (GiveFileMode).
    bool KeepFile(int fd) override {
        if (!whole || kept >= 0) return false;
        kept = fd;
        return true;
    }
    ~ContentDigest() override {
        if (kept >= 0) close(kept);
    }
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;

    bool whole = false;  // the stream stored the value and the reader saw every byte of it
    ustring file;
    uint64_t seen = 0;
    ustring md4;
    int kept = -1;  // the received file's descriptor, until it is handed on

private:
    StreamReader reader;
    bool followed = false;
    bool ok = false;
    uint64_t expected = 0;
};

// Keeps an observer on a stream for one request.
class ObserverScope {
public:
    ObserverScope(PStream& stream, PStream::RecvObserver* observer) : stream(stream) {
        stream.SetRecvObserver(observer);
    }
    ~ObserverScope() { stream.SetRecvObserver(nullptr); }
    ObserverScope(const ObserverScope&) = delete;
    ObserverScope& operator=(const ObserverScope&) = delete;

private:
    PStream& stream;
};

}  // namespace

int Worker::SetTimeBeneath(const ustring& rel, uint32_t mtime) const {
    const ustring& local = context.root_entry.local_path;
    if (rel == "/" || rel.empty()) return FSUTime(local, 0, mtime);
    const size_t slash = rel.rfind('/');
    const ustring parent = slash == 0 ? ustring("/") : rel.substr(0, slash);
    const int dir = OpenBeneath(local, parent, O_PATH | O_DIRECTORY, 0);
    if (dir < 0) return -1;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime);
    times[1].tv_nsec = 0;
    const int r = utimensat(dir, rel.substr(slash + 1).c_str_utf8(), times, AT_SYMLINK_NOFOLLOW);
    close(dir);
    return r == 0 ? 0 : -1;
}

int Worker::MakeParents() {
    const ustring rel = GetPath();
    const size_t slash = rel.rfind('/');
    if (slash == 0 || slash == ustring::npos) return 0;
    const ustring parent = rel.substr(0, slash);
    const ustring& local = context.root_entry.local_path;
    // The folders on the way are the daemon's own as well (one that was there already never
    // shows as created, so its note changes nothing).
    OwnWrites& own = OwnWrites::getInstance();
    const uint64_t sess = context.current_event.m_sess_id;
    std::vector<ustring> levels;
    for (size_t end = parent.length(); end > 0 && end != ustring::npos;
         end = parent.rfind('/', end - 1))
        levels.push_back(parent.substr(0, end));
    FILE_INFO there;
    if (StatBeneath(local, parent, there) == 0 && there.isExist && there.type == FT_DIR) return 0;
    for (const ustring& level : levels) own.NoteFolder(sess, level);
    const bool made = MkdirBeneath(local, parent, true) == 0;
    for (const ustring& level : levels) {
        if (made) {
            own.Note(sess, level, local + level);
            made_folders.push_back(local + level);
        } else {
            own.Forget(sess, level);
        }
    }
    if (made) return 0;
    VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): DownloadRemote: Cannot create parent directory of '%s'\n",
         GetFullPath().c_str_utf8());
    return -1;
}

int Worker::GiveFileMode(PendingCommit& item) {
    const LocalSnapshot& expected = item.expected;
    // A file that is replaced keeps its permissions; a new one gets those of any new file.
    const mode_t mode = expected.exists && S_ISREG(expected.mode)
                            ? static_cast<mode_t>(expected.mode & 0777)
                            : NewFileMode();
    // One descriptor for the time, the mode, the stat that notes the result and the flush:
    // the one the receive wrote through, else the file opened again. The flush through it is
    // the last word on the content's writes.
    const int fd = item.content_fd >= 0
                       ? item.content_fd
                       : OpenHeld(item.prepared.c_str_utf8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    item.content_fd = -1;
    if (fd < 0) return -1;
    struct stat st;
    int r = item.set_mtime ? FSUTimeFd(fd, item.mtime) : 0;
    if (r == 0) r = fchmod(fd, mode);
    if (r == 0) r = fstat(fd, &st);
    if (r != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    item.content_fd = fd;
    item.content = SnapshotOf(st);
    if (item.mod_time_of_content) item.transfer.fileModTime = static_cast<uint32_t>(st.st_mtim.tv_sec);
    return 0;
}

int Worker::MoveIntoPlace(const ustring& prepared, const LocalSnapshot* content) {
    const ustring from = SessionRelative(prepared);
    if (from.empty() || GetPath() == "/") return ERR_SYS;
    OwnWrites& own = OwnWrites::getInstance();
    const uint64_t sess = context.current_event.m_sess_id;
    auto changed = [&] {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): Worker (%d): '%s' changed during the download, it is taken again later\n",
             GetId(), GetFullPath().c_str_utf8());
        return ERR_INT;
    };
    // The last look at the user's path goes through the folder the rename then goes into: one
    // resolution of the path serves both, and they name the same place.
    bool looked = false;
    int verdict = 0;
    auto look = [&](int dir, const char* name) -> int {
        looked = true;
        LocalSnapshot now;
        // A link at the path is refused, as a look beneath the session folder refuses it.
        if (SnapshotAt(dir, name, now) != 0) {
            verdict = ERR_SYS;
        } else if (!(now == download_expected)) {
            verdict = changed();
        }
        if (verdict != 0) return verdict;
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): rename %s -> %s\n", prepared.c_str_utf8(),
             GetFullPath().c_str_utf8());
        // The file appears at the user's path as the daemon's own: the watcher lets it pass.
        if (content != nullptr && content->exists)
            own.NoteFile(sess, GetPath(), content->dev, content->ino, content->size,
                         content->mtime_sec, content->mtime_nsec);
        else
            own.Note(sess, GetPath(), prepared);
        return 0;
    };
    // An absent target must stay absent up to the rename: a file created just now is kept.
    const int r = RenameBeneath(context.root_entry.local_path, from, GetPath(),
                                download_expected.exists, false, look);
    if (r == 0) return 0;
    if (!looked) {
        // A folder on the way could not be opened: the path answers as it did without the
        // rename's folders.
        LocalSnapshot now;
        if (SnapshotLocal(now) != 0) return ERR_SYS;
        if (!(now == download_expected)) return changed();
        return r == kPathTooLong ? r : ERR_SYS;
    }
    if (verdict != 0) return verdict;
    own.Forget(sess, GetPath());
    if (r == kPathTooLong) return r;
    if (!download_expected.exists && errno == EEXIST) return ERR_INT;
    return ERR_SYS;
}

void Worker::AdjustMtimeForMSDOS(PObject& response) {
    if (response.hasMember("mtime")) {
        response["mtime"]["mtime"] = static_cast<uint64_t>(View(response)["mtime"]["mtime"].asUInt32() & ~1u);
    } else if (response.hasMember("common_attribute")) {
        response["common_attribute"]["mtime"] =
            static_cast<uint64_t>(View(response)["common_attribute"]["mtime"].asUInt32() & ~1u);
    }
}

bool Worker::ReplyMtime(const PObject& response, uint32_t& mtime) {
    if (response.hasMember("mtime")) {
        if (response["mtime"]["refer"].asBool()) {
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): last motify time is not changed\n");
            return false;
        }
        mtime = response["mtime"]["mtime"].asUInt32();
    } else if (response.hasMember("common_attribute")) {
        mtime = response["common_attribute"]["mtime"].asUInt32();
    } else {
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): last motify time is not provided, might be out of sync\n");
        return false;
    }
    return true;
}

int Worker::UpdateAttribute(const ustring& full_path, const PObject& response) {
    uint32_t mtime;
    if (!ReplyMtime(response, mtime)) return 0;
    // The user's own path is reached beneath the session folder; a prepared file of the
    // working folder directly.
    if (full_path == GetFullPath())
        SetTimeBeneath(GetPath(), mtime);
    else
        FSUTime(full_path, 0, mtime);
    return 0;
}

int Worker::ProcessDownloadDirectory(const PObject& response) {
    OwnWrites& own = OwnWrites::getInstance();
    const uint64_t sess = context.current_event.m_sess_id;
    own.NoteFolder(sess, GetPath());
    if (MkdirBeneath(context.root_entry.local_path, GetPath(), true) != 0) {
        own.Forget(sess, GetPath());
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): ProcessDownloadDirectory: Cannot create directory %s\n",
             GetFullPath().c_str_utf8());
        return ERR_SYS;
    }
    own.Note(sess, GetPath(), GetFullPath());
    UpdateAttribute(GetFullPath(), response);
    return 0;
}

int Worker::PrepareDownloadFile(const PObject& response, ustring& new_file, TempFile& sign_file) {
    const ustring full_path = GetFullPath();
    const PObject& file = response["file"];
    if (!response.hasMember("file") || file["refer"].asBool()) {
        new_file = full_path;
        return 0;
    }
    // Whole content that the stream hashed and signed as it arrived is not read again.
    const ReceivedContent& got = received_content;
    const PObject::binary_type& data = file["data"].asBinary();
    const bool received = !file["is_delta"].asBool() && got.sign != nullptr && got.path == data.path &&
                          got.length == data.length;
    if (received) {
        sign_file = *got.sign;
    } else if (sign_file.create() != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): PrepareDownloadFile: failed to prepare temporary file\n");
        return ERR_SYS;
    }
    // After a failed patch or hash: 0 when the local file already is the new version (its
    // signature is then written again from it), else the handler's code.
    auto local_is_new = [&](bool rebuilt) -> int {
        const int r = HandleDownloadPatchError(response);
        if (r < 0) return r;
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): PrepareDownloadFile: basis file is the same as the new file...\n");
        if (rebuilt) FSRemove(new_file, false);
        new_file = full_path;
        ustring md4;
        SimpleFileReader again;
        again.setAbortFlag(&abort_flag);
        again.setFile(full_path);
        again.setHashString(md4);
        again.setSignature(sign_file.getPath(), kBlockSize, kStrongLength);
        const int a = again.readFile();
        if (a < 0) return ReaderFailure(a, errno);
        return md4 == file["hash"].asString() ? 0 : ERR_SYS;
    };
    ustring md4;
    if (file["is_delta"].asBool()) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): PrepareDownloadFile: download patch file\n");
        if (FSMktemp(context.working_directory, new_file) != 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): PrepareDownloadFile: failed to prepare temporary file\n");
            return ERR_SYS;
        }
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): new file will be generated at %s\n", new_file.c_str_utf8());
        // The basis is read only when it is a regular file reached without a link.
        FILE_INFO basis;
        int r = FileReader::ERROR_ARGUMENT;
        int saved_errno = 0;
        if (StatLocal(basis) == 0 && basis.isExist && basis.type == FT_FILE) {
            DeltaFileReader reader;
            reader.setAbortFlag(&abort_flag);
            reader.setFile(file["data"].asBinary().path, full_path);
            reader.setNewFile(new_file);
            reader.setHashString(md4);
            reader.setSignature(sign_file.getPath(), kBlockSize, kStrongLength);
            // A patch never writes more than the size the server announced.
            reader.setSizeLimit(file["size"].asUInt64());
            // The conflict test below needs the basis's hash: the pass reads it anyway.
            struct stat opened;
            reader.setBasisHash(basis_seen.md4, opened);
            r = reader.readFile();
            saved_errno = errno;
            if (r == 0 && !basis_seen.md4.empty()) basis_seen.opened = SnapshotOf(opened);
        }
        if (r < 0) {
            if (r == FileReader::ERROR_ABORT || saved_errno == ENOSPC) return ReaderFailure(r, saved_errno);
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): PrepareDownloadFile: Check basis file of (%s) after patching failure ...\n",
                 full_path.c_str_utf8());
            return local_is_new(true);
        }
    } else {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): PrepareDownloadFile: download whole file\n");
        new_file = data.path;
        if (received) {
            md4 = got.md4;
        } else {
            SimpleFileReader reader;
            reader.setAbortFlag(&abort_flag);
            reader.setFile(new_file);
            reader.setHashString(md4);
            reader.setSignature(sign_file.getPath(), kBlockSize, kStrongLength);
            const int r = reader.readFile();
            if (r < 0) {
                const int saved_errno = errno;
                VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): PrepareDownloadFile: Failed to verify new file, try it again\n");
                return ReaderFailure(r, saved_errno);
            }
        }
    }
    if (md4 == file["hash"].asString()) return 0;
    VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): PrepareDownloadFile: Check basis file of (%s) after incorrect patch file ...\n",
         full_path.c_str_utf8());
    return local_is_new(file["is_delta"].asBool());
}

int Worker::ProcessDownloadFile(const PObject& response, TempFile& sign_file, ustring& prepared,
                                bool* set_mtime, uint32_t* mtime) {
    const ustring full_path = GetFullPath();
    ustring new_file;
    prepared.clear();
    if (set_mtime) *set_mtime = false;
    // Only a file of the working folder is ever deleted here, never the user's.
    auto drop_prepared = [&]() {
        if (InFolder(new_file, context.working_directory)) FSRemove(new_file, false);
    };
    int r = PrepareDownloadFile(response, new_file, sign_file);
    if (r >= 0 && !new_file.empty()) {
        // Content of the working folder gets its time with its mode, in one open (Submit).
        if (set_mtime && mtime && new_file != full_path && InFolder(new_file, context.working_directory))
            *set_mtime = ReplyMtime(response, *mtime);
        else
            r = UpdateAttribute(new_file, response);
    }
    if (r < 0) {
        drop_prepared();
        return r;
    }
    if (new_file == full_path) return 0;
    if (SessionRelative(new_file).empty() || !InFolder(new_file, context.working_directory)) {
        // Content that the stream did not receive into the working folder is never moved.
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): ProcessDownloadFile: unexpected content path '%s'\n",
             new_file.c_str_utf8());
        return ERR_SYS;
    }
    r = HandleDownloadConflict(response);
    if (r != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): ProcessDownloadFile: HandleDownloadConflict(%s) failed\n",
             full_path.c_str_utf8());
        drop_prepared();
        return r;
    }
    if (MakeParents() != 0) {
        drop_prepared();
        return ERR_SYS;
    }
    prepared = new_file;
    return 0;
}

void Worker::DownloadRequest(PObject& request, uint64_t target_sync_id, bool content) {
    ConnectionPool* pool = g_pool.load();
    request["session"] = pool ? pool->getSession() : ustring("");
    request["view_id"] = GetViewId();
    request["target_sync_id"] = target_sync_id;
    request["path"] = ServerPath(GetRemoteWatch(), GetPath());
    request["file"]["ignore"] = static_cast<uint64_t>(content ? 0 : 1);
    request["file"]["offset"] = static_cast<uint64_t>(0);
    request["mtime"]["ignore"] = static_cast<uint64_t>(0);
    request["mtime"]["offset"] = static_cast<uint64_t>(0);
    request["mac_attribute"]["ignore"] = static_cast<uint64_t>(1);
    request["mac_attribute"]["offset"] = static_cast<uint64_t>(0);
    request["exec_bit"]["ignore"] = static_cast<uint64_t>(1);
    request["exec_bit"]["offset"] = static_cast<uint64_t>(0);
    request["force_current_version"] = static_cast<uint64_t>(content ? 0 : 1);
    request["_action"] = "resume_download";
    AppendAgent(request);
}

int Worker::DownloadRemote() {
    const int id = GetId();
    Event& ev = context.current_event;
    const ustring full_path = GetFullPath();
    basis_seen = BasisSeen();

    const int filter = TestDownloadRemoteFilter();
    if (filter != 1) {
        VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): DownloadRemote: File '%s' cannot pass filter testing '%d'.\n",
             full_path.c_str_utf8(), filter);
        return filter;
    }
    // Paths are checked where events are built; one that is not valid here is dropped, and the
    // session root is never replaced by a file.
    if (!IsValidSessionPath(ev.m_path) || (ev.m_path == "/" && !ev.isDir())) {
        VLOG(Logger::L_WARNING, kComp, "[WARNING] worker(%d): DownloadRemote: refused path '%s'; event dropped.\n",
             ev.m_path.c_str_utf8());
        return 0;
    }
    // One look tells whether there is a local item to test for locks at all.
    FILE_INFO info;
    const int looked = StatLocal(info);
    const int look_errno = errno;
    if (looked == 0 && info.isExist && isFileLocked(full_path, kDownloadAccess)) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Worker (%d): unable to handle locked/no permission file '%s'.\n",
             id, full_path.c_str_utf8());
        return ERR_LOCKED_FILE;
    }
    SetCurrentProcessEventInfo(ev.m_sess_id, ev.m_path, W_TYPE_DOWNLOAD);
    ClientFileEventInfo record = context.database_record;
    const bool forced = ev.m_sync_id == Event::FORCED_SYNC_ID;
    if (record.syncID == 0 && forced) {
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): Force download '%s' but cannot find any record in event DB, skipping....\n",
             full_path.c_str_utf8());
        return 0;
    }
    if (looked != 0) {
        if (look_errno == ELOOP || look_errno == EXDEV) {
            // A link (or a way out of the folder) in the path: no later attempt can pass it.
            VLOG(Logger::L_WARNING, kComp,
                 "[WARNING] worker(%d): DownloadRemote: '%s' passes a link; event dropped.\n",
                 ev.m_path.c_str_utf8());
            return 0;
        }
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): DownloadRemote: Failed to get local file info (%s)\n",
             full_path.c_str_utf8());
        return ERR_SYS;
    }
    if (forced) {
        if (info.isExist && !LocallyModified(info, record, ustring(""))) {
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): Force download event but NOT LocallyModified.\n");
            return 0;
        }
        if (g_server_version.load() == kOldServerBuild) {
            ev.m_sync_id = record.maxSyncID;
            ev.m_max_id = record.maxSyncID;
        } else {
            ev.m_sync_id = record.syncID;
            ev.m_max_id = record.maxSyncID;
        }
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): (%d) Convert MAX_SYNC_ID  to target_sync_id [%" PRIu64 "]\n", id,
             ev.m_sync_id);
        record = ClientFileEventInfo();
    }
    if (record.syncID != 0 && record.fileType == 0 &&
        (record.signaturePath.empty() || !IsFileExist(record.signaturePath, false)))
        VLOG(Logger::L_NOTICE, kComp, "[NOTE] worker(%d): DownloadRemote: missing signature while downloading '%s'.\n",
             full_path.c_str_utf8());
    if (!info.isExist) {
        record = ClientFileEventInfo();
        // A path without a row has none below it either: with no transfer noted, only its
        // withheld local change is left to forget.
        if (!ev.isDir()) {
            if (context.database_record.path.empty() && !context.transfers_noted) {
                ForgetFilteredChange();
            } else {
                RemoveDatabaseInfo();
            }
        }
    }
    if (ev.m_sync_id <= record.syncID) {
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): DownloadRemote: File '%s' is already up-to-date (server echo).\n",
             full_path.c_str_utf8());
        // The server holds what the record says, but the file changed since: a local change
        // merged into this event (the echo of the daemon's own upload came back while the
        // file was written again) would be lost with it, so it goes up by an event of its own.
        // Of the record's size and time it may still be another content, when the record's
        // was last seen within that second: then the content decides.
        if (!ev.isDir() && record.syncID != 0 && record.fileType == 0 && info.isExist &&
            info.type == FT_FILE &&
            (LocallyModified(info, record, ustring()) ||
             (RecordMayHideChange(record, info.mtime) &&
              MatchesRecordContent(full_path, record, info.mtime) != 1))) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): DownloadRemote: '%s' changed locally since its sync, upload it\n",
                 full_path.c_str_utf8());
            PushUploadEvent(ev.m_path, false);
        }
        return 0;
    }
    // Only a local file or folder can already hold the event's version: a path found absent
    // above is not looked at again (one that appears meanwhile meets the conflict handling).
    if (info.isExist && MergeEvent() == 0) {
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): DownloadRemote: '%s' is merged successfully\n", ev.m_path.c_str_utf8());
        notify_event_type = NOTIFY_SERVER_MODIFY;
        return 0;
    }
    if (!ev.isDir()) {
        if (PrepareFileFromLocal() == 0) {
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): DownloadRemote: PreparFileFromLocal successfully.\n");
            notify_event_type = NOTIFY_SERVER_MODIFY;
            return 0;
        }
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): DownloadRemote: Cannot PreparFileFromLocal, download from server directly.\n");
    }

    // The patches against the local file kept failing: this attempt asks for the version
    // whole, with no basis in the request; the record stays the base of the new one.
    const bool no_basis = !ev.isDir() && patch_err_count >= kWholeFetch && record.syncID != 0;
    if (no_basis)
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): DownloadRemote: '%s' is downloaded whole, without a basis\n",
             full_path.c_str_utf8());
    // Without a basis the reply is the whole content: hashed and signed as it arrives.
    TempFile received_sign(GetSignDirectory());
    struct Forget {  // the content names received_sign, which goes with this call
        Worker& w;
        ~Forget() {
            w.received_content = ReceivedContent();
            w.DropSignatureCopy();
        }
    } forget{*this};
    std::unique_ptr<ContentDigest> digest;
    int sign_fd = -1;
    if ((record.syncID == 0 || no_basis) && !ev.isDir() && received_sign.create(&sign_fd) == 0) {
        KeepSignatureCopy(received_sign.getPath(), sign_fd);
        digest = std::make_unique<ContentDigest>(received_sign.getPath(), sign_fd);
    }

    // The request: the cached one of an earlier attempt, continued from the bytes held.
    PObject request, reply;
    const bool resumed = cached_request.isMap() && !cached_request.asMap().empty();
    if (resumed) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): cached_request %s\n", id,
             cached_request.toMaskedString().c_str_utf8());
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): cached_response %s\n", id,
             cached_response.toMaskedString().c_str_utf8());
        request = cached_request;
        const PObject& held = View(cached_response)["file"]["data"];
        if (held.isBinary() && !held.isEmpty()) {
            request["file"]["offset"] = held.asBinary().length;
            reply["file"]["data"] = held;
            VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): continue download file to %s, offset %" PRIu64 "\n",
                 id, held.asBinary().path.c_str_utf8(), held.asBinary().length);
        }
    } else {
        ClearPObject(cached_response);
        DownloadRequest(request, ev.m_sync_id, true);
    }
    int r;
    {
        ObserverScope follow(trans_stream, digest.get());
        r = ServerRequest(
        GetViewId(),
        [&](Channel& ch) {
            if (!request.hasMember("sync_id")) {
                // The server's form is known once the connection is greeted.
                if (g_server_version.load() == kOldServerBuild) {
                    request["sync_id"] = no_basis ? 0 : record.maxSyncID;
                } else {
                    request["sync_id"] = no_basis ? 0 : record.syncID;
                    request["max_id"] = no_basis ? 0 : record.maxSyncID;
                }
                cached_request = request;
            }
            return ProtoResumeDownloadObject(ch, request, reply);
        },
        reply);
    }
    if (digest && digest->whole)
        received_content =
            ReceivedContent{digest->file, digest->seen, digest->md4, &received_sign, &digest->kept};
    if (r < 0 && ChannelFailed()) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): DownloadRemote: Failed to establish communication channel %s\n",
             GetErrorString(r));
    } else if (r < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Worker (%d): failed to download '%s'. %s.\n", id,
             full_path.c_str_utf8(), GetErrorString(r));
    }
    if (r < 0) {
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): partial response %s\n", id,
             reply.toMaskedString().c_str_utf8());
        const PObject& data = View(reply)["file"]["data"];
        const bool kept = cached_request.isMap() && !cached_request.asMap().empty();
        if (kept && data.isBinary() && !data.isEmpty()) {
            VLOG(Logger::L_DEBUG, kComp,
                 "[DEBUG] worker(%d): Worker (%d): partial file in response is stored (at '%s' with size %" PRIu64 ").\n",
                 id, data.asBinary().path.c_str_utf8(), data.asBinary().length);
            cached_response["file"]["data"] = data;
        } else {
            // Nothing continues from these bytes: they leave the working folder now.
            ClearPObject(reply);
        }
        return r;
    }

    // The reply now owns the received file; the cache no longer names it.
    cached_response.clear();

    if (reply.hasMember("error")) {
        const uint32_t code = View(reply)["error"]["code"].asUInt32();
        const int mapped = ReplyError(reply);
        ClearCache();
        ClearPObject(reply);
        ClearPObject(request);
        if (code == kDownloadNoFile) {
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): DownloadRemote: Object %s is removed, fake event, abort anyway\n",
                 full_path.c_str_utf8());
            return RemoveLocal();
        }
        if ((code & kFamilyMask) == kResumeFamily) return ERR_INT;
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): DownloadRemote: Bad response: %s\n", GetErrorString(mapped));
        return mapped;
    }

    if (context.root_entry.isMSDOS) AdjustMtimeForMSDOS(reply);
    TempFile sign_file(GetSignDirectory());
    int result = 0;
    if (View(reply)["sync_id"].asUInt64() == View(request)["sync_id"].asUInt64()) {
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): DownloadRemote: %s is already up to date\n", full_path.c_str_utf8());
        notify_event_type = NOTIFY_SERVER_MODIFY;
    } else {
        ustring prepared;
        bool set_mtime = false;
        uint32_t mtime = 0;
        if (!View(reply)["is_dir"].asBool()) {
            result = ProcessDownloadFile(reply, sign_file, prepared, &set_mtime, &mtime);
        } else {
            // A local file in the folder's place is handled first (renamed aside when changed,
            // removed when not), so the folder can be created.
            result = HandleDownloadConflict(reply);
            if (result == 0) result = ProcessDownloadDirectory(reply);
        }
        if (result == 0) {
            // The content takes the user's path once it is on disk, and the record is
            // committed once that rename is (Submit).
            const DownloadedContent content{prepared, set_mtime, mtime};
            const ustring sign_path = sign_file.getPath();
            sign_file.convert_permanent();
            notify_event_type = NOTIFY_SERVER_MODIFY;
            const int x = CommitDatabaseDownload(reply, record, sign_path, &content);
            if (x == 1) {
                notify_event_type = NOTIFY_NONE;  // finished, without commit
            } else if (x != 0) {
                notify_event_type = NOTIFY_NONE;
                if (x != ERR_INT)
                    VLOG(Logger::L_ERR, kComp,
                         "[ERROR] worker(%d): DownloadRemote: Failed to commit changes to '%s' "
                         "into local database. Error Code = %d\n",
                         ev.m_path.c_str_utf8(), x);
                result = x;
            }
        }
    }
    ClearPObject(reply);
    ClearPObject(request);
    return result;
}
