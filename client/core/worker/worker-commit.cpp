// The worker's database side: the local item against the path's last synchronised record, and
// the commits that write what a transfer agreed with the server into the session's event
// database (and forget the path's withheld change in the filter database).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <ctime>

#include "client/core/filter/filter-db.h"
#include "client/core/worker/worker.h"
#include "lib/log.h"

namespace {

// Builds the event database records that follow a transfer and judges whether a local item still
// matches its record. Upload and download commits take one path: RecordFrom sets the identity
// fields from the reply, TakeContent and TakeAttributes fill in the rest from the request, the
// reply or the base record, and the result goes to Submit as a PendingCommit. The modification
// checks go from cheap to costly: type, size and time, then the hash. They share one piece of
// state on disk, the signature file's mtime, which NoteRecordSeen sets and RecordMayHideChange
// reads.
constexpr const char* kComp = "worker_debug";

// An attribute a commit takes from a request or reply map: map[member][value] unless
// map[member]["refer"] says it is unchanged, in which case the base record's value stays.
struct AttributeField {
    const char* member;
    const char* value;
    void (*store)(ClientFileEventInfo& rec, const PObject& v);
    void (*keep)(ClientFileEventInfo& rec, const ClientFileEventInfo& base);
};

const AttributeField kAttributeFields[] = {
    {"mtime", "mtime",
     [](ClientFileEventInfo& r, const PObject& v) { r.fileModTime = v.asUInt32(); },
     [](ClientFileEventInfo& r, const ClientFileEventInfo& b) { r.fileModTime = b.fileModTime; }},
    {"mac_attribute", "hash",
     [](ClientFileEventInfo& r, const PObject& v) { r.macHash = v.asString(); },
     [](ClientFileEventInfo& r, const ClientFileEventInfo& b) { r.macHash = b.macHash; }},
    {"exec_bit", "exec_bit",
     [](ClientFileEventInfo& r, const PObject& v) { r.execBit = v.asUInt32(); },
     [](ClientFileEventInfo& r, const ClientFileEventInfo& b) { r.execBit = b.execBit; }},
};

// Applies the attribute table to rec from `source` (the request of an upload, the reply of a
// download). A download reply without "mtime" may carry the time in "common_attribute".
void TakeAttributes(ClientFileEventInfo& rec, const PObject& source,
                    const ClientFileEventInfo& base, bool common_attribute_time) {
    for (const AttributeField& f : kAttributeFields) {
        const PObject& m = source[f.member];
        // Absence counts as unchanged, just like "refer". With exec_bit as the example:
        // {"exec_bit": {"exec_bit": 1}} stores 1, while {"exec_bit": {"refer": true}} and a source
        // without the member both keep the base's value.
        if (source.hasMember(f.member) && !m["refer"].asBool()) {
            f.store(rec, m[f.value]);
        } else if (common_attribute_time && !source.hasMember(f.member) &&
                   std::string(f.member) == "mtime" && source.hasMember("common_attribute")) {
            f.store(rec, source["common_attribute"]["mtime"]);
        } else {
            f.keep(rec, base);
        }
    }
}

// Reads rec.fileType, so the type must be set before this runs; RecordFrom does that before it
// calls its fill function.
void TakeContent(ClientFileEventInfo& rec, const PObject& file, const ClientFileEventInfo& base,
                 bool from_file) {
    // A folder has neither size nor checksum, whatever the base says: when a file became a folder,
    // the base still holds the file's values.
    if (rec.fileType == 1) {
        rec.fileSize = 0;
        rec.fileCheckSum.clear();
    } else if (from_file) {
        rec.fileSize = file["size"].asUInt64();
        rec.fileCheckSum = file["hash"].asString();
    } else {
        // Size and checksum are taken from the base as a pair, so that the two describe the same
        // content.
        rec.fileSize = base.fileSize;
        rec.fileCheckSum = base.fileCheckSum;
    }
}

}  // namespace

// Does not touch maxSyncID or execBit: RecordFrom assigns the first and TakeAttributes the second,
// so a new user of this function has to set both itself.
void ClearCommitInfo(ClientFileEventInfo& info) {
    info.syncID = 0;
    info.fileType = 0;
    info.isExist = 0;
    info.fileModTime = 0;
    info.fileSize = 0;
    info.pDirID = 0;
    info.path.clear();
    info.updateClient.clear();
    info.fileCheckSum.clear();
    info.macHash.clear();
    info.baseName.clear();
    info.filePrivilege.clear();
    info.signaturePath.clear();
    info.windowsHash.clear();
    info.linuxHash.clear();
    info.velmHash.clear();
}

int Worker::GetFilesystemInfo(FILE_INFO& info) const {
    return FSStat(context.full_path, info, true) != 0 ? -1 : 0;
}

// True means modified. An empty hash means that the caller has none, and then size and time alone
// decide. Example: with size 10 and an equal time on both sides, an empty hash gives false, and a
// hash other than the record's gives true.
bool Worker::LocallyModified(const FILE_INFO& info, const ClientFileEventInfo& record,
                             const ustring& hash) const {
    if (info.type == FT_DIR) {
        if (record.fileType != 0) return false;
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): ModificationCheck: '%s' appears as FILE in database, but now it "
             "is a directory\n",
             info.path.c_str_utf8());
        return true;
    }
    if (record.fileType == 1) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): ModificationCheck: '%s' appears as DIR in database, but now it "
             "is a file\n",
             info.path.c_str_utf8());
        return true;
    }
    // An item that is neither a folder nor a regular file has no content to compare, so against a
    // file record it counts as unmodified.
    if (info.type != FT_FILE) return false;
    if (info.size != record.fileSize ||
        !FSTimeEqual(info.mtime, record.fileModTime, context.root_entry.isMSDOS)) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): ModificationCheck: '%s' is modified (size and mtime not match)\n",
             info.path.c_str_utf8());
        return true;
    }
    if (hash.empty() || hash == record.fileCheckSum) return false;
    VLOG(Logger::L_INFO, kComp,
         "[INFO] worker(%d): ModificationCheck: '%s' is modified (hash does not match)\n",
         info.path.c_str_utf8());
    return true;
}

// Tells whether equal size and time are too weak a proof that the file is unchanged. If the file's
// time is second 100 and the signature was stamped in that same second, a later write within
// second 100 could leave size and time as they were. The signature's time must lie past that
// second, as FSSecondOver judges it; otherwise the answer is true.
bool Worker::RecordMayHideChange(const ClientFileEventInfo& record, uint32_t mtime) const {
    // A change to an empty file's content shows in its size, so it needs no further proof.
    if (record.fileType != 0 || record.fileSize == 0) return false;
    struct stat st;
    // Without a signature file there is no evidence of when the content was last seen, so the
    // careful answer is true.
    if (record.signaturePath.empty() || stat(record.signaturePath.c_str_utf8(), &st) != 0)
        return true;
    return !FSSecondOver(st.st_mtim.tv_sec, std::max(mtime, record.fileModTime),
                         context.root_entry.isMSDOS);
}

// Stamps the signature with the moment at which the content was known to match, so that
// RecordMayHideChange can answer false next time. A moment still within the second of the file's
// time would prove nothing, so no stamp is made then.
void Worker::NoteRecordSeen(const ClientFileEventInfo& record, uint32_t mtime,
                            const struct timespec& at) const {
    if (record.fileType != 0 || record.signaturePath.empty() ||
        !FSSecondOver(at.tv_sec, std::max(mtime, record.fileModTime), context.root_entry.isMSDOS))
        return;
    const struct timespec times[2] = {at, at};
    // The result is not checked: without the stamp, RecordMayHideChange goes on judging by the
    // signature's old time.
    utimensat(AT_FDCWD, record.signaturePath.c_str_utf8(), times, 0);
}

// Returns 1 when the content matches the record, 0 when it differs and -1 when it could not be
// hashed, which includes an abort.
int Worker::MatchesRecordContent(const ustring& full_path, const ClientFileEventInfo& record,
                                 uint32_t mtime) {
    struct timespec at;
    // The time is taken before the file is read. Taken afterwards, the stamp could cover a write
    // that came in during the hashing and that the hash did not see.
    clock_gettime(CLOCK_REALTIME_COARSE, &at);
    ustring hash;
    if (CalculateMD4(full_path, hash) != 0) return -1;
    if (hash != record.fileCheckSum) return 0;
    NoteRecordSeen(record, mtime, at);
    return 1;
}

int Worker::UpdateDatabaseInfo(FileEventDB* db, const std::vector<ClientFileEventInfo>& records,
                               std::vector<int>& stored, std::vector<char>& moved,
                               const std::vector<std::pair<ustring, FileEventDB::Transfer>>& notes,
                               bool* noted) {
    // Every record starts as failed, so a caller that reads the per-record results after a missing
    // database finds -1 for each.
    stored.assign(records.size(), -1);
    moved.assign(records.size(), 0);
    if (!db) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): UpdateDatabaseInfo: missing databasehandle\n");
        return -1;
    }
    db->setEventInfos(records, stored, notes, noted, &moved);
    // One failed record makes the whole result -1, but the loop goes on so that each failure is
    // logged; which records were stored is read from `stored`.
    int result = 0;
    for (const int x : stored) {
        if (x == 0) continue;
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): UpdateDatabaseInfo: failed to update database, error code %d\n",
             x);
        result = -1;
    }
    return result;
}

int Worker::RemoveDatabaseInfo() {
    FileEventDB* db = GetEventDatabase();
    if (!db) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): RemoveDatabaseInfo: missing databasehandle\n");
        return -1;
    }
    // The cached record is emptied before the database is asked, so it is blank even when the
    // removal fails.
    context.database_record = ClientFileEventInfo();
    const int x = db->rmEventInfoAndTransfers(GetPath());
    if (x != 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): RemoveDatabaseInfo: failed to update database, error code %d\n",
             x);
        return -1;
    }
    // Reached only once the record is gone. A failure here also returns -1, although the record
    // has already been removed.
    return ForgetFilteredChange();
}

int Worker::ForgetFilteredChange() {
    const uint64_t sess = context.current_event.m_sess_id;
    if (FilterDB::getInstance()->rmLocalFilteredEventByPath(sess, GetPath()) < 0) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): RemoveDatabaseInfo : failed to rmLocalFilteredEventByPath for "
             "session '%" PRIu64 "', path '%s' .\n",
             sess, GetPath().c_str_utf8());
        return -1;
    }
    return 0;
}

ClientFileEventInfo Worker::RecordFrom(const PObject& reply,
                                      const std::function<void(ClientFileEventInfo&)>& fill) {
    ClientFileEventInfo rec;
    ClearCommitInfo(rec);
    rec.syncID = reply["sync_id"].asUInt64();
    // For the old server build, sync_id stands in for max_id.
    rec.maxSyncID = g_server_version.load() == kOldServerBuild ? reply["sync_id"].asUInt64()
                                                               : reply["max_id"].asUInt64();
    rec.fileType = reply["is_dir"].asBool() ? 1 : 0;
    rec.isExist = 1;
    rec.path = GetPath();
    // Runs last because the fill functions depend on the fileType set above.
    fill(rec);
    return rec;
}

// With with_ready set, NoteWithReadyRecords is tried first, and addTransfer is the fallback when
// it returns false. A failure is only logged, and transfers_noted is set in either case.
void Worker::NoteTransfer(const FileEventDB::Transfer& t, bool with_ready) {
    context.transfers_noted = true;
    FileEventDB* db = GetEventDatabase();
    if (db && ((with_ready && NoteWithReadyRecords(db, t)) || db->addTransfer(GetPath(), t) == 0))
        return;
    VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Failed to note the transfer of '%s'\n",
         GetPath().c_str_utf8());
}

void Worker::ForgetTransfer(const FileEventDB::Transfer& t) {
    if (FileEventDB* db = GetEventDatabase()) db->rmTransfer(GetPath(), t);
}

void Worker::ForgetTransfers() {
    if (FileEventDB* db = GetEventDatabase()) db->rmTransfers(GetPath());
}

ClientFileEventInfo Worker::UploadRecord(const PObject& request, const PObject& reply,
                                         const ClientFileEventInfo& base,
                                         const ustring& sign_path) {
    return RecordFrom(reply, [&](ClientFileEventInfo& rec) {
        const PObject& rfile = reply["file"];
        // Content stays the base's only if the reply says "refer" and gives no file_id, or a zero
        // one. {"refer": true} keeps the base's size and hash; {"refer": true, "file_id": 7} takes
        // those of the request.
        const bool by_reference =
            rfile["refer"].asBool() && (!rfile.hasMember("file_id") || rfile["file_id"].asUInt64() == 0);
        TakeContent(rec, request["file"], base, request.hasMember("file") && !by_reference);
        TakeAttributes(rec, request, base, false);
        rec.signaturePath = sign_path.empty() ? base.signaturePath : sign_path;
    });
}

// Unlike an upload, which takes content and attributes from its own request, a download takes both
// from the reply.
ClientFileEventInfo Worker::DownloadRecord(const PObject& reply, const ClientFileEventInfo& base,
                                           const ustring& sign_path) {
    return RecordFrom(reply, [&](ClientFileEventInfo& rec) {
        TakeContent(rec, reply["file"], base,
                    reply.hasMember("file") && !reply["file"]["refer"].asBool());
        TakeAttributes(rec, reply, base, true);
        rec.signaturePath = sign_path.empty() ? base.signaturePath : sign_path;
    });
}

// Both commits store their record only once the content it claims is on disk (Submit).
int Worker::CommitDatabaseUpload(const PObject& request, const PObject& reply,
                                 const ClientFileEventInfo& base, const ustring& sign_path) {
    // True only for a signature that is new with this commit. A path equal to the base's is still
    // named by the base record, so it is not passed on as the commit's own.
    const bool owns = !sign_path.empty() && sign_path != base.signaturePath;
    PendingCommit item = PendingFor(UploadRecord(request, reply, base, sign_path), owns);
    // The file the upload read is flushed through a copy of the descriptor it was read by.
    if (upload_item.content_fd >= 0)
        item.content_fd = fcntl(upload_item.content_fd, F_DUPFD_CLOEXEC, 0);
    return Submit(std::move(item)) == 0 ? 0 : -1;
}

// Without prepared content, only the record is submitted, as after a change of attributes. With
// it, the commit starts at kPlace and carries the received file along with the record.
int Worker::CommitDatabaseDownload(PObject& reply, const ClientFileEventInfo& base,
                                   const ustring& sign_path, const DownloadedContent* content) {
    const bool owns = !sign_path.empty() && sign_path != base.signaturePath;
    PendingCommit item = PendingFor(DownloadRecord(reply, base, sign_path), owns);
    if (content != nullptr && !content->prepared.empty()) {
        const ustring& prepared = content->prepared;
        item.stage = PendingCommit::kPlace;
        item.prepared = prepared;
        // The local state as HandleDownloadConflict left it: the item it saw, or an empty snapshot
        // once the path was cleared or had nothing there.
        item.expected = download_expected;
        item.keep_content = true;
        // Noted just before the rename, for a restart after a crash before the commit.
        item.note_transfer = true;
        item.transfer.download = true;
        const PObject& got = reply;  // read without adding members
        item.transfer.syncID = got["sync_id"].asUInt64();
        item.transfer.fileSize = got["file"]["size"].asUInt64();
        item.transfer.fileCheckSum = got["file"]["hash"].asString();
        item.set_mtime = content->set_mtime;
        item.mtime = content->mtime;
        // The received file is still open: its time and mode are set through that.
        if (received_content.fd != nullptr && *received_content.fd >= 0 &&
            received_content.path == prepared) {
            // The descriptor changes owner: the holder's copy becomes -1, so that the same number
            // is not used or closed from two places.
            item.content_fd = *received_content.fd;
            *received_content.fd = -1;
        }
        item.mod_time_of_content = true;
        // The received file is the commit's now, not the reply's to delete.
        const PObject& data = got["file"]["data"];
        if (data.isBinary() && data.asBinary().path == prepared) reply["file"]["data"] = PObject();
    }
    return Submit(std::move(item));
}
