// Downloads that need no transfer: the local item already matches the server's event (merge),
// or an identical file lies in the recycle folder or elsewhere in the synchronised folder
// (local copy). A candidate is accepted only after its content was hashed again; one pass
// computes the MD4, writes the block signature and, for a copy, writes the copy.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <vector>

#include "client/core/filter/filter-db.h"
#include "client/core/worker/worker.h"
#include "client/own-writes.h"
#include "include/error-code.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "lib/utility.h"
#include "rsapi-cpp/api.h"

namespace {

constexpr const char* kComp = "worker_debug";
constexpr size_t kBlockSize = 2048;
constexpr size_t kStrongLength = 8;

// The record a download without transfer commits: the event's version of the path.
ClientFileEventInfo EventRecord(const Event& ev, uint32_t mod_time, const ustring& sign_path) {
    ClientFileEventInfo rec;
    ClearCommitInfo(rec);
    rec.syncID = ev.m_sync_id;
    rec.maxSyncID = ev.m_max_id;
    rec.path = ev.m_path;
    rec.fileType = ev.isDir() ? 1 : 0;
    rec.isExist = 1;
    rec.fileSize = ev.m_data_size;
    rec.fileCheckSum = ev.m_data_hash;
    rec.fileModTime = mod_time;
    rec.signaturePath = sign_path;
    rec.execBit = ev.m_exec_bit;
    return rec;
}

// Reads the path's noted transfers; false when there are none (or they cannot be read).
bool NotedTransfers(FileEventDB* db, const ustring& path, std::vector<FileEventDB::Transfer>& noted) {
    return db && db->getTransfers(path, noted) == 0 && !noted.empty();
}

}  // namespace

void Worker::EventAsReply(PObject& reply) const {
    const Event& ev = context.current_event;
    reply["is_dir"] = static_cast<uint64_t>(ev.isDir() ? 1 : 0);
    reply["file"]["size"] = ev.m_data_size;
    reply["file"]["hash"] = ev.m_data_hash;
}

int Worker::MergeEvent() {
    // A file unchanged since its record holds the recorded content: when that is not the
    // event's, no merge can follow, and a large file is not read in vain. This only ever sends
    // the download on to the server, never takes a file as merged unread.
    const Event& ev = context.current_event;
    const ClientFileEventInfo& record = context.database_record;
    FILE_INFO info;
    if (!ev.isDir() && record.syncID != 0 && record.fileType == 0 && !record.fileCheckSum.empty() &&
        record.fileCheckSum != ev.m_data_hash && StatLocal(info) == 0 && info.isExist &&
        info.type == FT_FILE && !LocallyModified(info, record, ustring())) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): MergeEvent: local file is the recorded version, merge failed\n");
        return -1;
    }
    return MergeVersion(ev);
}

int Worker::MergeVersion(const Event& ev) {
    FILE_INFO info;
    if (StatLocal(info) != 0) return -1;
    if (!info.isExist) {
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): MergeEvent: missing local file, merge failed\n");
        return -1;
    }
    const bool fat = context.root_entry.isMSDOS;
    TempFile sign_file(GetSignDirectory());
    uint32_t merge_time = ev.m_time != 0 ? ev.m_time : info.mtime;
    if (fat) merge_time &= ~1u;
    if (info.type == FT_DIR) {
        if (!ev.isDir()) {
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): MergeEvent: type different 1\n");
            return -1;
        }
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): MergeEvent: both sides are folders and ea not change.\n");
    } else {
        if (ev.isDir()) {
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): MergeEvent: type different 2\n");
            return -1;
        }
        // Only a regular file is read; a FIFO or device never is.
        if (info.type != FT_FILE || info.size != ev.m_data_size) {
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): MergeEvent: local file is different in size, merge failed\n");
            return -1;
        }
        if (sign_file.create() != 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): MergeEvent: failed to create temp file'\n");
            return -1;
        }
        ustring md4;
        SimpleFileReader reader;
        reader.setAbortFlag(&abort_flag);
        reader.setFile(GetFullPath());
        reader.setHashString(md4);
        reader.setSignature(sign_file.getPath(), kBlockSize, kStrongLength);
        if (reader.readFile() < 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): MergeEvent: failed to read '%s'\n", GetFullPath().c_str_utf8());
            return -1;
        }
        if (md4 != ev.m_data_hash) {
            VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): MergeEvent: local file is different in hash, merge failed\n");
            return -1;
        }
        if (merge_time != info.mtime) {
            if (SetTimeBeneath(GetPath(), merge_time) != 0)
                VLOG(Logger::L_WARNING, kComp,
                     "[WARNING] worker(%d): MergeEvent: failed to set modified time\n");
            else
                OwnWrites::getInstance().Note(ev.m_sess_id, GetPath(), GetFullPath());
        }
    }

    ClientFileEventInfo rec = EventRecord(ev, merge_time, ev.isDir() ? ustring("") : sign_file.getPath());
    rec.macHash = ev.m_mac_attr_hash;
    // The record claims the local file's content: committed once that is on disk (Submit).
    PendingCommit item = PendingFor(rec, !ev.isDir());
    sign_file.convert_permanent();
    if (Submit(std::move(item), false) != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): CommitDatabase: Failed to update local event database.\n");
        return -1;
    }
    return 0;
}

void Worker::AfterSettling() {
    ForgetTransfers();
    ClientFileEventInfo rec;
    FileEventDB* db = GetEventDatabase();
    context.database_record =
        db && db->getEventInfo(GetPath(), rec) == 1 ? rec : ClientFileEventInfo();
}

bool Worker::SettleOwnUpload(const Event& version, const std::vector<FileEventDB::Transfer>* known) {
    std::vector<FileEventDB::Transfer> read;
    const ClientFileEventInfo record = context.database_record;
    if (version.isDir() || version.m_type == Event::EV_REMOVE ||
        version.m_sync_id == Event::FORCED_SYNC_ID || version.m_sync_id <= record.syncID)
        return false;
    if (!known) {
        if (!NotedTransfers(GetEventDatabase(), GetPath(), read)) return false;
        known = &read;
    }
    for (const FileEventDB::Transfer& t : *known) {
        if (t.download || version.m_data_hash != t.fileCheckSum || version.m_data_size != t.fileSize)
            continue;
        // The signature of the old version no longer describes the basis, so it goes before
        // the record changes.
        if (!record.signaturePath.empty()) FSRemove(record.signaturePath, false);
        ClientFileEventInfo rec = EventRecord(version, t.fileModTime, ustring(""));
        rec.macHash = version.m_mac_attr_hash;
        // It claims the local file's content: committed once that is on disk, before the
        // record is read again.
        if (Submit(PendingFor(rec, false), false) != 0) return false;
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): '%s': version %" PRIu64 " is this daemon's interrupted upload\n",
             GetFullPath().c_str_utf8(), version.m_sync_id);
        AfterSettling();
        return true;
    }
    return false;
}

void Worker::SettleTransfers() {
    const Event& ev = context.current_event;
    // One read of the path's notes serves both cases.
    std::vector<FileEventDB::Transfer> noted;
    FileEventDB* db = GetEventDatabase();
    if (!db || db->getTransfers(GetPath(), noted) != 0) return;
    context.transfers_noted = !noted.empty();
    if (noted.empty()) return;
    if (ev.isServerEvent() && SettleOwnUpload(ev, &noted)) return;
    for (const FileEventDB::Transfer& t : noted) {
        if (!t.download) continue;
        if (t.syncID > context.database_record.syncID) {
            // The content may have been renamed into place before the record was written: if
            // the path holds that version, it is the basis from now on, not a local change.
            Event version;
            version.m_type = Event::EV_MODIFY;
            version.m_mode = Event::F_SERVER;
            version.m_sess_id = ev.m_sess_id;
            version.m_path = ev.m_path;
            version.m_sync_id = version.m_max_id = t.syncID;
            version.m_data_size = t.fileSize;
            version.m_data_hash = t.fileCheckSum;
            version.m_time = t.fileModTime;
            if (MergeVersion(version) == 0) {
                VLOG(Logger::L_INFO, kComp,
                     "[INFO] worker(%d): '%s' holds the version %" PRIu64 " an interrupted download put in place\n",
                     GetFullPath().c_str_utf8(), t.syncID);
                AfterSettling();
                return;
            }
        }
        // Committed already, or its content never got to the path or was changed since.
        ForgetTransfer(t);
    }
}

int Worker::PrepareFileFromLocal() {
    const Event& ev = context.current_event;
    FileEventDB* db = GetEventDatabase();
    if (!db) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): PreparFileFromLocal: missing databasehandle\n");
        return -1;
    }
    // Without a content hash there is nothing to look up (folder rows have none either).
    if (ev.m_data_hash.empty()) return -1;
    const ustring& local = context.root_entry.local_path;

    ustring rel, source;
    bool from_recycle = false;
    // The place read with the row serves unless it is this path's own row, which the event
    // may have removed since (another row may hold the content as well).
    const FileEventDB::ContentPlace& place = context.content_place;
    if (place.found >= 0 && context.content_hash == ev.m_data_hash &&
        (place.found == 0 || place.inRecycle || "/" + place.path != ev.m_path)) {
        if (place.found != 1) return -1;
        rel = place.path;
        from_recycle = place.inRecycle;
    } else if (db->getFilePathByHashAnywhere(ev.m_data_hash, ev.m_mac_attr_hash, rel,
                                             from_recycle) != 1) {
        return -1;
    }
    if (from_recycle) {
        if (!IsValidSessionPath(rel)) return -1;
        source = GetRecycleBinDir() + rel;
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): Copy file from recycle bin '%s'\n", rel.c_str_utf8());
    } else {
        rel = "/" + rel;
        if (!IsValidSessionPath(rel) || rel == ev.m_path) return -1;
        source = local + rel;
    }
    // The source is read only when it is a regular file reached without a link.
    FILE_INFO src_info;
    if (StatBeneath(local, SessionRelative(source), src_info) != 0 || !src_info.isExist ||
        src_info.type != FT_FILE)
        return -1;

    // The copy of a synchronised file, deleted unless it was moved into place.
    TempFile copy(context.working_directory);
    ustring moved = source;
    if (!from_recycle) {
        if (copy.create() != 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): PreparFileFromLocal: Failed to create temp file.\n");
            return -1;
        }
        moved = copy.getPath();
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): Copy file from syncfolder '%s'.\n", rel.c_str_utf8() + 1);
    }
    TempFile sign_file(GetSignDirectory());
    if (sign_file.create() != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): PreparFileFromLocal: Failed to create temp signature file.\n");
        return -1;
    }
    ustring md4;
    SimpleFileReader reader;
    reader.setAbortFlag(&abort_flag);
    reader.setFile(source);
    reader.setHashString(md4);
    reader.setSignature(sign_file.getPath(), kBlockSize, kStrongLength);
    if (!from_recycle) reader.setCopyFile(moved);
    const int r = reader.readFile();
    if (r < 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): PreparFileFromLocal: Failed to prepare file [%d].\n", r);
        return -1;
    }
    if (md4 != ev.m_data_hash) {
        VLOG(Logger::L_WARNING, kComp,
             "[WARNING] worker(%d): PreparFileFromLocal: File locally modification, can not use local copy.\n");
        return -1;
    }
    // An event without a time keeps the source's.
    uint32_t copy_time = ev.m_time != 0 ? ev.m_time : src_info.mtime;
    if (context.root_entry.isMSDOS) copy_time &= ~1u;
    FSUTime(moved, 0, copy_time);

    // The user's file at the path is protected like any download's target: a changed one is
    // renamed aside first, and a change after that test hands over to the server request.
    PObject server_version;
    EventAsReply(server_version);
    if (HandleDownloadConflict(server_version) != 0 || MakeParents() != 0) return -1;
    // Into place once the copy is on disk, the record once that rename is (Submit); the
    // recycle record goes with the move.
    PendingCommit item = PendingFor(EventRecord(ev, copy_time, sign_file.getPath()), true);
    item.stage = PendingCommit::kPlace;
    item.prepared = moved;
    item.expected = download_expected;
    if (from_recycle) item.recycle_record = rel;
    item.transfer.download = true;
    item.transfer.syncID = ev.m_sync_id;
    item.transfer.fileSize = ev.m_data_size;
    item.transfer.fileModTime = copy_time;
    item.transfer.fileCheckSum = ev.m_data_hash;
    item.note_transfer = true;
    copy.convert_permanent();
    sign_file.convert_permanent();
    if (Submit(std::move(item)) != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): PreparFileFromLocal: Cannot rename from %s -> %s\n",
             moved.c_str_utf8(), GetFullPath().c_str_utf8());
        return -1;
    }
    return 0;
}
