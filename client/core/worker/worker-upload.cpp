// The upload of a local change to the server: filters and the lock test, the comparison with
// the path's last synchronised record, the content as the whole file, a delta against the
// previous signature or a reference to content the server holds, the send (resumable above
// kResumableThreshold), the commit of the reply and the actions of the server's error replies.
//
// The item is reached only through its folder, opened beneath the session folder without
// following a link (upload_item.reach, a /proc/self/fd name): the lock test, the reader, the
// stream of a whole file and the time set back all use that name, so a link put in place of
// a parent folder never lets an upload read or touch anything outside the session folder.
//
// A file that changes while it is read is caught by the second stat, which compares size,
// nanosecond mtime, ctime and inode with the first; content that changes while it is sent is
// refused by the server, which checks the data against "file"."hash"; a change after that is
// found once the reply is committed and queues the path's upload again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <ctime>
#include <string>
#include <utility>

#include "client/core/server/connection-pool.h"
#include "client/core/worker/worker.h"
#include "client/event-manager.h"
#include "include/error-code.h"
#include "lib/file-op.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "lib/utility.h"
#include "protocol/proto-common.h"
#include "rsapi-cpp/api.h"

namespace {

constexpr const char* kComp = "worker_debug";

// Files above this size go through the resumable transfer.
constexpr uint64_t kResumableThreshold = 0x80000;
constexpr size_t kSignatureBlock = 2048;
constexpr size_t kSignatureStrong = 8;
constexpr int kReadAccess = static_cast<int>(0x80000000u);  // GENERIC_READ

const PObject& View(const PObject& p) { return p; }

// What an error reply does, besides clearing the request cache.
enum class ReplyEffect {
    kNone,
    kForget,       // RemoveDatabaseInfo: the next attempt uploads the path as new
    // A file is settled against the server's current version (ResolveUploadConflict).
    kSettleFile,
    // The same for a file; a folder moves aside under a conflict name.
    kRenameAside,
};

struct ReplyRow {
    uint32_t code;
    uint32_t mask;  // 0xFFFF: this number; 0xF000: its whole family
    void (*log)(const ustring& full_path);
    ReplyEffect effect;
    int result;
};

// Tested in order; a number no row takes is mapped by ReplyError.
const ReplyRow kReplyRows[] = {
    {0x9001, 0xFFFF,
     [](const ustring&) {
         VLOG(Logger::L_INFO, kComp,
              "[INFO] worker(%d): UploadFile: file is removed during transfer, try it again.\n");
     },
     ReplyEffect::kForget, ERR_INT},
    // The delta's basis is no longer the server's version: for a file that is a conflict
    // with a version the record does not know, settled as the conflict family is.
    {0x9002, 0xFFFF,
     [](const ustring& p) {
         VLOG(Logger::L_INFO, kComp,
              "[INFO] worker(%d): UploadFile: '%s' is changed on the server side, wait \n",
              p.c_str_utf8());
     },
     ReplyEffect::kSettleFile, 0},
    {0x6001, 0xFFFF,
     [](const ustring& p) {
         VLOG(Logger::L_INFO, kComp,
              "[INFO] worker(%d): UploadFile: wait until '%s' is synced with server ... \n",
              p.c_str_utf8());
     },
     ReplyEffect::kNone, 0},
    {0x6000, 0xF000,
     [](const ustring& p) {
         VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): UploadFile: Pathname '%s' conflict.\n",
              p.c_str_utf8());
     },
     ReplyEffect::kRenameAside, ERR_INT},
    // The record stays: an attempt without it would upload a changed file as new, which
    // the server refuses as a conflict with its own copy of the path.
    // The mapping of an internal error logs its own line and gives 0, whose text would call
    // the server's failure a success.
    {0x7000, 0xFFFF,
     [](const ustring&) {
         ProtoResp2ErrorCode(0x7000);
         VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): UploadFile: Bad response: %s\n",
              GetErrorString(ERR_SERVER));
     },
     ReplyEffect::kNone, ERR_INT},
    {0xB000, 0xF000, [](const ustring&) {}, ReplyEffect::kNone, ERR_INT},
};

}  // namespace

bool Worker::IsUploadLocalFakeEvent(const FILE_INFO& item, const ClientFileEventInfo&) {
    if (!item.isExist) {
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): UploadLocal: '%s' cannot be uploaded (vanish)\n",
             GetFullPath().c_str_utf8());
        return true;
    }
    if (item.type != FT_FILE && item.type != FT_DIR) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): UploadLocal: '%s' cannot be uploaded (unsupported file)\n",
             GetFullPath().c_str_utf8());
        notify_event_type = NOTIFY_FILTERED;
        return true;
    }
    return false;
}

bool Worker::IsUploadLocalFakeRequest(const PObject& q) const {
    if (!q["is_dir"].asBool() && q.hasMember("file") && !q["file"]["refer"].asBool()) return false;
    if (q.hasMember("mac_attribute") && !q["mac_attribute"]["refer"].asBool()) return false;
    if (q.hasMember("exec_bit") && !q["exec_bit"]["refer"].asBool()) return false;
    VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): upload fake request\n");
    return true;
}

int Worker::PrepareMtime(const FILE_INFO& item, const ClientFileEventInfo& base, PObject& q) {
    q["mtime"]["refer"] =
        base.syncID != 0 && FSTimeEqual(item.mtime, base.fileModTime, context.root_entry.isMSDOS);
    q["mtime"]["mtime"] = static_cast<uint64_t>(item.mtime);
    return 0;
}

int Worker::PrepareMacAttrFile(const ClientFileEventInfo&, PObject& q) {
    q["mac_attribute"]["refer"] = true;
    return 0;
}

int Worker::PrepareExecBit(const ClientFileEventInfo&, PObject& q) {
    q["exec_bit"]["refer"] = true;
    return 0;
}

int Worker::PrepareFileBlock(PObject& q, TempFile& sign_temp) {
    const ustring& full = GetFullPath();
    TempFile delta_temp(context.working_directory);
    // The first stat is the attempt's own (UploadLocal took it), so the threshold, the size
    // sent and the change test below all rest on one stat.
    const FILE_INFO& first = upload_item.info;
    if (!first.isExist || first.type != FT_FILE) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): PrepareFileBlock: Failed to get file status for '%s', redo\n",
             full.c_str_utf8());
        return ERR_SYS;
    }
    const ClientFileEventInfo b = context.database_record;
    ustring hash;
    bool unchanged = false;
    bool weak = b.syncID != 0 && !LocallyModified(first, b, ustring());
    if (weak && RecordMayHideChange(b, first.mtime)) {
        // The size and the second are the record's, but a save within that second (a new file
        // renamed over the old one) keeps both: the content decides.
        const int same = HoldsRecordContent(b);
        if (same < 0) {
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] worker(%d): PrepareFileBlock: Failed to read file for '%s', try it again\n",
                 full.c_str_utf8());
            return ERR_SYS;
        }
        weak = same == 1;
        if (weak) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): PrepareFileBlock: File content of '%s' is not changed, do refer\n",
                 full.c_str_utf8());
            NoteRecordSeen(b, first.mtime, upload_item.looked_at);
            hash = b.fileCheckSum;
            unchanged = true;
        } else {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): PrepareFileBlock: File '%s' has its record's size and time "
                 "but not its content\n",
                 full.c_str_utf8());
        }
    } else if (weak) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): PrepareFileBlock: File '%s' is not modified (weak check)\n",
             full.c_str_utf8());
        hash = b.fileCheckSum;
        unchanged = true;
    }
    if (!unchanged) {
        // The signature is written through the descriptor that created it, and the file read
        // through the one the lock probe opened (the file of the first stat).
        int sign_fd = -1;
        if (sign_temp.create(&sign_fd) != 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): PrepareFileBlock: Failed to create signature \n");
            return ERR_SYS;
        }
        KeepSignatureCopy(sign_temp.getPath(), sign_fd);
        SimpleFileReader reader;
        reader.setSignature(sign_temp.getPath(), kSignatureBlock, kSignatureStrong, sign_fd);
        reader.setAbortFlag(&abort_flag);
        // The descriptor stays the item's: the send reads the same file through it. The lock
        // probe found it the regular file of the attempt's stat, which stands for its own.
        reader.setFile(upload_item.reach, upload_item.content_fd, true, &upload_item.seen);
        reader.setHashString(hash);
        bool delta = false;
        if (b.syncID != 0 && b.fileType == 0 && !b.signaturePath.empty() &&
            IsFileExist(b.signaturePath, true) && b.fileSize != 0) {
            if (delta_temp.create() != 0) {
                VLOG(Logger::L_ERR, kComp,
                     "[ERROR] worker(%d): PrepareFileBlock: Failed to create temporary delta file, "
                     "try it again\n");
                return ERR_SYS;
            }
            VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): PrepareFileBlock: prepare delta file at '%s'\n",
                 delta_temp.getPath().c_str_utf8());
            reader.setDelta(delta_temp.getPath(), b.signaturePath);
            delta = true;
        } else {
            VLOG(Logger::L_DEBUG, kComp,
                 "[DEBUG] worker(%d): PrepareFileBlock: Cannot retrieve base event info for file '%s'\n",
                 full.c_str_utf8());
        }
        if (reader.readFile() < 0) {
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] worker(%d): PrepareFileBlock: Failed to read file for '%s', try it again\n",
                 full.c_str_utf8());
            return ERR_SYS;
        }
        upload_item.content_read = upload_item.content_fd >= 0;
        // The new signature's time is when this content was first looked at: a record made of
        // it trusts size and time only for a file whose second was over by then.
        const struct timespec seen[2] = {upload_item.looked_at, upload_item.looked_at};
        utimensat(AT_FDCWD, sign_temp.getPath().c_str_utf8(), seen, 0);
        if (hash == b.fileCheckSum) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): PrepareFileBlock: File content of '%s' is not changed, do refer\n",
                 full.c_str_utf8());
            if (b.syncID != 0) NoteRecordSeen(b, first.mtime, upload_item.looked_at);
            unchanged = true;
        } else {
            LocalSnapshot second;
            if (SnapshotLocal(second) != 0) {
                VLOG(Logger::L_ERR, kComp,
                     "[ERROR] worker(%d): PrepareFileBlock: Failed to get file status for '%s', undo\n",
                     full.c_str_utf8());
                return ERR_SYS;
            }
            if (second != upload_item.stamp) {
                VLOG(Logger::L_INFO, kComp,
                     "[INFO] worker(%d): PrepareFileBlock: File '%s' is modified while preparing "
                     "upload (file system), try it again\n",
                     full.c_str_utf8());
                return ERR_INT;
            }
        }
        if (!unchanged) {
            PObject::binary_type data;
            data.offset = 0;
            if (delta) {
                FILE_INFO d;
                const int r = FSStat(delta_temp.getPath(), d, false);
                if (r != 0 || !d.isExist) {
                    VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): PrepareFileBlock: FSStat(%s) returns %d\n",
                         delta_temp.getPath().c_str_utf8(), r);
                    return ERR_SYS;
                }
                // The request streams it, and a resumable one keeps it across retries.
                delta_temp.convert_permanent();
                data.path = delta_temp.getPath();
                data.length = d.size;
            } else {
                data.path = upload_item.reach;
                data.length = first.size;
            }
            q["file"]["size"] = first.size;
            q["file"]["hash"] = hash;
            q["file"]["refer"] = false;
            q["file"]["is_delta"] = delta;
            q["file"]["data"] = data;
            return 0;
        }
    }
    q["file"]["size"] = first.size;
    q["file"]["hash"] = hash;
    q["file"]["refer"] = true;
    return 0;
}

int Worker::HoldsRecordContent(const ClientFileEventInfo& b) {
    ustring hash;
    SimpleFileReader reader;
    reader.setAbortFlag(&abort_flag);
    reader.setFile(upload_item.reach, upload_item.content_fd, true, &upload_item.seen);
    reader.setHashString(hash);
    if (reader.readFile() < 0) return -1;
    // The descriptor serves the send's read as well: it starts again from the beginning.
    if (upload_item.content_fd >= 0 && lseek(upload_item.content_fd, 0, SEEK_SET) != 0) return -1;
    return hash == b.fileCheckSum ? 1 : 0;
}

int Worker::CheckLocalModification(const PObject& q, const PObject&) {
    LocalSnapshot now;
    if (SnapshotLocal(now) != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Failed to get local file info at '%s'.\n",
             GetFullPath().c_str_utf8());
        return -1;
    }
    if (!now.exists) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): File removed during upload progress, add event remove for '%s'\n",
             GetFullPath().c_str_utf8());
        PushRemoveEvent(GetPath(), q["is_dir"].asBool());
        return 0;
    }
    // A file whose change the server did not get (it was written after its bytes went out)
    // has its new content uploaded by an event of its own.
    if (!q["is_dir"].asBool() && now != upload_item.stamp) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): UploadLocal: '%s' changed during the upload, upload it again\n",
             GetFullPath().c_str_utf8());
        PushUploadEvent(GetPath(), false);
    }
    return 0;
}

int Worker::UploadLocal() {
    const ustring& path = GetPath();
    const ustring& full = GetFullPath();
    const ustring name = path.substr(path.rfind('/') + 1);

    int r = TestUploadLocalFilter();
    if (r != 1) {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): UploadLocal: File '%s' cannot pass filter testing '%d'.\n",
             full.c_str_utf8(), r);
        return r;
    }
    if (path.empty() || path == "/") {
        // The session folder is the server folder the session was set up on.
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): UploadLocal: the session root '%s' is not uploaded\n",
             full.c_str_utf8());
        return 0;
    }

    // The item's folder, beneath the session folder and reached without a link.
    struct DirGuard {
        Worker& w;
        ~DirGuard() {
            UploadItem& item = w.upload_item;
            if (item.dir_fd >= 0) close(item.dir_fd);
            if (item.content_fd >= 0) close(item.content_fd);
            item = UploadItem();
            w.DropSignatureCopy();
        }
    } dir_guard{*this};
    const ustring parent = path.substr(0, path.rfind('/'));
    upload_item.dir_fd = OpenBeneath(context.root_entry.local_path, parent, O_RDONLY | O_DIRECTORY, 0);
    if (upload_item.dir_fd < 0) {
        const int e = errno;
        if (e == ELOOP || e == EXDEV) {
            VLOG(Logger::L_WARNING, kComp,
                 "[WARNING] worker(%d): UploadLocal: '%s' lies under a link, event dropped\n",
                 full.c_str_utf8());
            return 0;
        }
        if (e == ENOENT || e == ENOTDIR) {
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): UploadLocal: '%s' cannot be uploaded (vanish)\n",
                 full.c_str_utf8());
            return 0;
        }
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): UploadLocal: failed to get local file system info of '%s'\n",
             full.c_str_utf8());
        return ERR_SYS;
    }
    upload_item.name = name;
    upload_item.reach = ustring("/proc/self/fd/") + std::to_string(upload_item.dir_fd).c_str() + "/" + name;

    FILE_INFO& item = upload_item.info;
    // A link or a device is never opened, not even to be stat'ed by descriptor. The stamp that
    // later looks are compared with is this same stat, and the lock probe starts from it.
    struct stat st;
    clock_gettime(CLOCK_REALTIME_COARSE, &upload_item.looked_at);
    const int looked = StatAt(upload_item.dir_fd, name, full, item, &st);
    if (looked == 0 && item.isExist &&
        isFileLocked(upload_item.reach, kReadAccess, &st, &upload_item.content_fd)) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): unable to handle locked/no permission file '%s'.\n",
             GetId(), full.c_str_utf8());
        return ERR_LOCKED_FILE;
    }
    SetCurrentProcessEventInfo(context.current_event.m_sess_id, path, W_TYPE_UPLOAD);

    if (looked != 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): UploadLocal: failed to get local file system info of '%s'\n",
             full.c_str_utf8());
        return ERR_SYS;
    }
    if (item.isExist && (item.type == FT_FILE || item.type == FT_DIR)) {
        upload_item.stamp = SnapshotOf(st);
        upload_item.seen = st;
    }
    const ClientFileEventInfo b = context.database_record;
    if (IsUploadLocalFakeEvent(item, b)) return 0;

    r = TestBaseNameConflict(name);
    if (r != 1) return r;

    if (!cached_request.isEmpty() &&
        (View(cached_request)["mtime"]["mtime"].asUInt32() != item.mtime ||
         View(cached_request)["file"]["size"].asUInt64() != item.size)) {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): cached_request is differ from local file system for file '%s', "
             "just clear cache\n",
             path.c_str_utf8());
        ClearCache();
    }

    PObject q;
    bool resumable = false;
    TempFile sign_temp(context.sign_directory);
    if (!cached_request.isEmpty()) {
        q = cached_request;
        resumable = true;
        // The whole file is reached through this attempt's folder descriptor.
        if (!View(q)["file"]["is_delta"].asBool() && View(q)["file"]["data"].isBinary())
            q["file"]["data"].asBinary().path = upload_item.reach;
    } else {
        ConnectionPool* pool = g_pool.load();
        q["session"] = pool ? pool->getSession() : ustring("");
        q["view_id"] = GetViewId();
        q["path"] = ServerPath(GetRemoteWatch(), path);
        q["is_dir"] = item.type == FT_DIR;
        q["common_attribute"]["mtime"] = static_cast<uint64_t>(item.mtime);
        if (item.type != FT_DIR) {
            r = PrepareFileBlock(q, sign_temp);
            if (r < 0) {
                VLOG(Logger::L_ERR, kComp,
                     "[ERROR] worker(%d): UploadLocal: failed to prepare file block for '%s'. %s\n",
                     full.c_str_utf8(), GetErrorString(r));
                return r;
            }
        }
        PrepareMtime(item, b, q);
        PrepareMacAttrFile(b, q);
        PrepareExecBit(b, q);
        if (item.type != FT_DIR && View(q)["file"]["size"].asUInt64() > kResumableThreshold) {
            q["_action"] = "resume_upload";
            AppendAgent(q);
            cached_request = q;
            sign_temp.convert_permanent();
            upload_sign_file = sign_temp.getPath();
            resumable = true;
        } else {
            q["_action"] = "upload";
            AppendAgent(q);
        }
    }

    // A plain request keeps nothing once this attempt ends: its delta goes with it, whatever
    // the outcome. A resumable one keeps its files in the cache for the retry.
    struct PlainGuard {
        Worker& w;
        PObject& q;
        const bool& resumable;
        ~PlainGuard() {
            if (!resumable) w.ClearPObject(q);
        }
    } plain_guard{*this, q, resumable};

    if (b.syncID != 0 && IsUploadLocalFakeRequest(q)) {
        if (q.hasMember("mtime") && !View(q)["mtime"]["refer"].asBool()) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): UploadLocal: Dir attr of '%s' is not changed, adjust mtime back\n",
                 path.c_str_utf8());
            FSUTime(upload_item.reach, b.fileModTime, b.fileModTime);
        }
        if (resumable) ClearCache();
        return 0;
    }

    // From here the server may store the content without this daemon hearing of it. The
    // note stays until the path's next commit: a refusal of this request says nothing of an
    // earlier one of the same content that a crash cut off.
    FileEventDB::Transfer noted;
    noted.syncID = b.syncID;
    noted.fileSize = View(q)["file"]["size"].asUInt64();
    noted.fileModTime = item.mtime;
    noted.fileCheckSum = View(q)["file"]["hash"].asString();
    if (item.type == FT_FILE && !noted.fileCheckSum.empty()) NoteTransfer(noted, true);

    // The whole file goes out through the descriptor the pass read it by, as long as that file
    // is still as the attempt's stat saw it when its bytes go; otherwise the send opens the
    // path as it always did. A file replaced at its path no longer is: losing its name moved
    // its change time.
    struct LentGuard {
        PStream& stream;
        ~LentGuard() { stream.ClearLentFile(); }
    } lent_guard{trans_stream};
    if (upload_item.content_read)
        trans_stream.LendFile(upload_item.reach, upload_item.content_fd, upload_item.seen);
    PObject p;
    r = ServerRequest(
        GetViewId(),
        [&](Channel& ch) {
            // The greeting has told which form the server takes.
            if (g_server_version.load() == kOldServerBuild) {
                q["sync_id"] = b.maxSyncID;
                if (q.isMap()) q.asMap().erase(ustring("max_id"));
            } else {
                q["sync_id"] = b.syncID;
                q["max_id"] = b.maxSyncID;
            }
            return resumable ? ProtoResumeUploadObject(ch, q, p) : ProtoUploadObject(ch, q, p);
        },
        p);
    if (r < 0 && ChannelFailed())
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): UploadFile: Failed to establish communication channel.\n");
    if (r < 0) return r;

    if (!p.hasMember("error")) {
        const ustring sign_path = resumable ? upload_sign_file : sign_temp.getPath();
        int result = 0;
        const int committed = CommitDatabaseUpload(q, p, b, sign_path);
        // The new signature is the commit's now (kept or deleted there), not the cache's.
        upload_sign_file.clear();
        sign_temp.convert_permanent();
        if (committed < 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): UploadLocal: Failed to update local event database.\n");
            result = ERR_SYS;
        } else {
            if (CheckLocalModification(q, p) < 0)
                VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): UploadLocal: Failed to CheckLocalModification.\n");
            notify_event_type = NOTIFY_CLIENT_MODIFY;
        }
        ClearPObject(p);
        ClearPObject(q);
        if (resumable && result == 0) ClearCache();
        return result;
    }

    const uint32_t code = p["error"]["code"].asUInt32();
    ClearCache();
    for (const ReplyRow& row : kReplyRows) {
        if ((code & row.mask) != row.code) continue;
        row.log(full);
        switch (row.effect) {
        case ReplyEffect::kNone:
            break;
        case ReplyEffect::kForget:
            RemoveDatabaseInfo();
            break;
        case ReplyEffect::kSettleFile:
            if (item.type == FT_FILE)
                return ResolveUploadConflict(View(q)["file"]["hash"].asString());
            break;
        case ReplyEffect::kRenameAside: {
            if (item.type == FT_FILE)
                return ResolveUploadConflict(View(q)["file"]["hash"].asString());
            const int moved = RenameAside("Conflict");
            if (moved < 0) return ERR_SYS;
            if (moved == 1) return 0;  // the session root stays where it is
            break;
        }
        }
        return row.result;
    }
    // Every other number fails the upload: an unmapped one is a server error, retried, and
    // never counts as done.
    r = ReplyError(p);
    VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): UploadFile: Bad response: %s\n", GetErrorString(r));
    return r;
}

// The server holds a version of the path that the record does not know. Its event may never
// come: the change list that named it was consumed already, or the version was written over
// one the pull had brought. So it is asked for here and filed as the pull would file it. A
// local file of the same content is that version already (a kill -9 between a download's move
// into place and its commit, a first sync over identical trees): its download merges it, and
// nothing is kept twice. A different one is renamed aside, so that both versions are kept and
// both reach the server: the copy goes up as a new file and the server's version comes down
// in its place. The event is filed before the rename, so the removal the rename shows the
// watcher merges into it and the server's version stands. A server without a file of that
// path (a name it holds in another form) gets the copy alone.
int Worker::ResolveUploadConflict(const ustring& local_hash) {
    const ustring& full = GetFullPath();
    Event e;
    bool refused = false;
    const int r = FileServerVersion(e, &refused);
    if (r < 0) {
        if (refused) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): UploadFile: Bad response: %s\n",
                 GetErrorString(r));
        }
        return r;
    }
    if (r == 1) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): UploadFile: the server has no file at '%s'\n", full.c_str_utf8());
        return RenameAside("Conflict") < 0 ? ERR_SYS : ERR_INT;
    }
    const bool server_dir = e.isDir();

    // The server's version may be this daemon's own upload, whose reply or commit a crash
    // lost: then it is the record from now on, and the local file goes up on top of it when
    // the event just filed finds it changed since.
    if (!server_dir && SettleOwnUpload(e)) return 0;
    if (!server_dir && !local_hash.empty() && e.m_data_hash == local_hash) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): UploadFile: '%s' holds the server's version %" PRIu64
             " already, no conflict to keep\n",
             full.c_str_utf8(), e.m_sync_id);
        return 0;
    }
    const int moved = RenameAside("Conflict");
    if (moved < 0) return ERR_SYS;
    return moved == 1 ? 0 : ERR_INT;
}

int Worker::FileServerVersion(Event& e, bool* refused) {
    PObject version;
    const int r = GetServerVersion(version);
    if (r < 0) return r;
    if (version.hasMember("error")) {
        if (version["error"]["code"].asUInt32() == SPROTO_ERR_DOWNLOAD_NOFILE) return 1;
        if (refused) *refused = true;
        return ReplyError(version);
    }
    e.m_type = Event::EV_CREATE;
    e.m_mode = Event::F_SERVER | (View(version)["is_dir"].asBool() ? Event::F_DIR : 0u);
    e.m_sess_id = context.current_event.m_sess_id;
    e.m_path = GetPath();
    e.m_sync_id = View(version)["sync_id"].asUInt64();
    e.m_max_id = version.hasMember("max_id") ? View(version)["max_id"].asUInt64() : e.m_sync_id;
    e.m_data_hash = View(version)["file"]["hash"].asString();
    e.m_data_size = View(version)["file"]["size"].asUInt64();
    e.m_time = version.hasMember("mtime") ? View(version)["mtime"]["mtime"].asUInt32()
                                          : View(version)["common_attribute"]["mtime"].asUInt32();
    ClearPObject(version);
    EventManager::getInstance().PushServerEvent(e);
    return 0;
}

int Worker::GetServerVersion(PObject& version) {
    PObject request;
    DownloadRequest(request, 0, false);
    const int r = ServerRequest(
        GetViewId(),
        [&](Channel& ch) {
            // No basis: nothing is to be patched.
            request["sync_id"] = static_cast<uint64_t>(0);
            if (g_server_version.load() != kOldServerBuild)
                request["max_id"] = static_cast<uint64_t>(0);
            return ProtoResumeDownloadObject(ch, request, version);
        },
        version);
    // Its token names no transfer to resume.
    ClearCache();
    return r;
}
