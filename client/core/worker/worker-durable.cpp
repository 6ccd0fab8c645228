// Records that wait for their content to be on disk. A download's verified content, a
// record an upload or a merge wants to commit: each is handed to Submit, which asks the
// flusher to make durable what was written so far. In the task loop the event is then parked
// with the event manager (its path stays in work, so nothing else runs for it) and the worker
// takes the next event; between events it moves its items on as their flushes end:
//
//   kPlace   the content is on disk: the user's path is checked once more and the content
//            renamed into place (the rename is not flushed), then a second flush is asked for;
//   kCommit  what the record claims is on disk (the content at its path, the record's new
//            signature): the ready records of the worker are committed in one transaction
//            per session, and their events completed.
//
// Both steps run in rounds: while the worker has other events to carry, the items whose
// flushes have ended gather for a moment (kGatherMs below), so that one transaction commits
// the records of many small files and notes the transfers of the next ones.
//
// So a power cut never leaves a record naming content or a signature the disk lost, nor a
// user's file replaced by content that was not yet on disk, and a thousand small files cost
// a few flushes of the disk and a few commits instead of thousands. Outside the loop (tests,
// the rare paths that want the result at once) Submit waits for each flush itself.
//
// An item's steps run with its own event, session and folders loaded as the worker's context,
// so the helpers of the download (MoveIntoPlace, the recycle folder) work as they do for the
// event in work; the context of the event in work is put back afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <map>
#include <utility>

#include "client/core/filter/filter-db.h"
#include "client/core/worker/flusher.h"
#include "client/core/worker/worker.h"
#include "client/event-manager.h"
#include "include/error-code.h"
#include "lib/file-status-db.h"
#include "lib/log.h"

namespace {

constexpr const char* kComp = "worker_debug";
constexpr int kPathTooLong = -100;
constexpr unsigned kFlushWaitMs = 1000;
// A round of ready items (records to commit, downloads to note and put in place) is due once
// the oldest has waited kGatherMs or kGatherItems have gathered; the loop also runs it at once
// when the worker runs out of events, a stop or a pause comes, or its items are many. A
// commit writes each page it changed once, and most pages (the table's and most indexes'
// last leaves, the file states) are shared by the records of a round: a round of a few
// dozen small files costs about half the journal writes and lock calls per file of one of
// five, while a parked event waits a tenth of a second longer for its end.
constexpr auto kGatherMs = std::chrono::milliseconds(100);
constexpr size_t kGatherItems = 64;
using Clock = std::chrono::steady_clock;

// Each item's flush as it stands now (flushed, asked once), and whether the round of the ready
// items is due. An item is ready once committed or once its flush has ended; each is stamped
// with the moment it was first seen so.
template <class Items>
bool RoundDue(Items& items, std::vector<Flusher::Result>& flushed) {
    using Item = typename Items::value_type;
    Flusher& flusher = Flusher::getInstance();
    flushed.clear();
    flushed.reserve(items.size());
    const Clock::time_point seen = Clock::now();
    Clock::time_point oldest = seen;
    size_t gathered = 0;
    for (Item& item : items) {
        flushed.push_back(flusher.State(item.flush_ticket));
        if (item.stage != Item::kCommitted && flushed.back() == Flusher::kPending)
            continue;
        if (item.due_since == Clock::time_point{}) item.due_since = seen;
        oldest = std::min(oldest, item.due_since);
        ++gathered;
    }
    return gathered >= kGatherItems || (gathered > 0 && seen - oldest >= kGatherMs);
}

// Only the daemon's own temporaries are ever deleted here: files of the working folder and of
// the signature folder.
bool OursToDelete(const ustring& path, const ustring& working, const ustring& sign) {
    return Worker::InFolder(path, working) || Worker::InFolder(path, sign);
}

ustring FolderOf(const ustring& path) {
    const size_t slash = path.rfind('/');
    return slash == ustring::npos || slash == 0 ? ustring("/") : path.substr(0, slash);
}

}  // namespace

// The parts of the context an item's steps read, saved while the item's own are loaded.
template <class F>
int Worker::WithContextOf(PendingCommit& item, F&& step) {
    Event event = std::move(context.current_event);
    Registry::Entry entry = std::move(context.root_entry);
    ClientFileEventInfo record = std::move(context.database_record);
    ustring working = std::move(context.working_directory);
    ustring sign = std::move(context.sign_directory);
    ustring full = std::move(context.full_path);
    const LocalSnapshot expected = download_expected;
    context.current_event = item.event;
    context.root_entry = item.entry;
    context.database_record = ClientFileEventInfo();
    context.working_directory = item.working_directory;
    context.sign_directory = item.sign_directory;
    context.full_path = item.full_path;
    const int r = step();
    context.current_event = std::move(event);
    context.root_entry = std::move(entry);
    context.database_record = std::move(record);
    context.working_directory = std::move(working);
    context.sign_directory = std::move(sign);
    context.full_path = std::move(full);
    download_expected = expected;
    return r;
}

void Worker::KeepSignatureCopy(const ustring& path, int fd) {
    DropSignatureCopy();
    signature_copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (signature_copy >= 0) signature_copy_path = path;
}

void Worker::DropSignatureCopy() {
    if (signature_copy >= 0) close(signature_copy);
    signature_copy = -1;
    signature_copy_path.clear();
}

Worker::PendingCommit Worker::PendingFor(const ClientFileEventInfo& record, bool owns_signature) {
    PendingCommit item;
    item.event = context.current_event;
    item.entry = context.root_entry;
    item.working_directory = context.working_directory;
    item.sign_directory = context.sign_directory;
    item.full_path = context.full_path;
    item.record = record;
    item.owns_signature = owns_signature && !record.signaturePath.empty();
    return item;
}

void Worker::DropPendingFiles(PendingCommit& item) {
    if (!item.prepared.empty() && item.recycle_record.empty() &&
        OursToDelete(item.prepared, item.working_directory, item.sign_directory))
        FSRemove(item.prepared, false);
    if (item.owns_signature &&
        OursToDelete(item.record.signaturePath, item.working_directory, item.sign_directory))
        FSRemove(item.record.signaturePath, false);
}

int Worker::Submit(PendingCommit&& item, bool may_defer) {
    if (!item.entry.event_db) {
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): UpdateDatabaseInfo: missing databasehandle\n");
        if (item.content_fd >= 0) close(item.content_fd);
        DropPendingFiles(item);
        return ERR_SYS;
    }
    // What the record claims must be on disk before it is committed: the content at its path
    // (for a download, flushed before it takes the path, then the rename) with the path's
    // folders, and the new signature.
    std::vector<ustring> first;
    std::vector<ustring>& then = item.commit_flush;
    std::vector<Flusher::Handed> handed;  // flushed through their descriptors
    if (item.stage == PendingCommit::kPlace) {
        // The content's mode goes to disk with it.
        if (GiveFileMode(item) != 0) {
            DropPendingFiles(item);
            return errno == ENOSPC ? ERR_LOCAL_DISKFULL : ERR_SYS;
        }
        handed.push_back({item.prepared, item.content_fd});
    } else if (item.content_fd >= 0) {
        handed.push_back({item.full_path, item.content_fd});
    } else {
        then.push_back(item.full_path);
    }
    item.content_fd = -1;
    then.push_back(FolderOf(item.full_path));
    for (const ustring& made : made_folders) {
        then.push_back(made);
        then.push_back(FolderOf(made));
    }
    made_folders.clear();
    if (item.owns_signature && signature_copy >= 0 &&
        signature_copy_path == item.record.signaturePath) {
        handed.push_back({item.record.signaturePath, signature_copy});
        signature_copy = -1;
        signature_copy_path.clear();
    } else if (item.owns_signature) {
        (item.stage == PendingCommit::kPlace ? first : then).push_back(item.record.signaturePath);
    }
    // The row's signature describes the version it names until the new record commits: it
    // goes now, and the flush before the commit takes its removal to disk as well, so that
    // after a crash the row never names a file of another version.
    const ClientFileEventInfo& base = context.database_record;
    if (item.owns_signature && base.syncID != 0 && base.fileType == 0 &&
        !base.signaturePath.empty() && base.signaturePath != item.record.signaturePath &&
        FSRemove(base.signaturePath, false) == 0)
        then.push_back(FolderOf(base.signaturePath));
    Flusher& flusher = Flusher::getInstance();
    item.flush_ticket = flusher.Request(item.stage == PendingCommit::kPlace ? first : then, handed);
    if (defer_commits && may_defer) {
        {
            std::lock_guard<std::mutex> lock(worker_state_lock);
            pending_sessions.insert(item.event.m_sess_id);
        }
        pending.push_back(std::move(item));
        staged = true;
        return 0;
    }
    for (;;) {
        Flusher::Result f;
        while ((f = flusher.Wait(item.flush_ticket, kFlushWaitMs)) == Flusher::kPending) {
        }
        if (f == Flusher::kFailed) {
            DropPendingFiles(item);
            return ERR_SYS;
        }
        if (item.stage == PendingCommit::kCommit) break;
        const int r = PlacePending(item);
        if (r != 0) return r == kPathTooLong ? 1 : r;
        item.stage = PendingCommit::kCommit;
        item.flush_ticket = flusher.Request(item.commit_flush);
    }
    std::vector<PendingCommit*> one{&item};
    std::vector<int> results;
    CommitPending(one, results);
    return results[0];
}

int Worker::PlacePending(PendingCommit& item) {
    download_expected = item.expected;
    if (item.note_transfer && !item.transfer_noted) NoteTransfer(item.transfer);
    const int r = MoveIntoPlace(item.prepared, &item.content);
    if (r != 0 && item.note_transfer) ForgetTransfer(item.transfer);
    if (r == 0) {
        if (!item.recycle_record.empty() &&
            item.entry.event_db->rmRecycleByPath(item.recycle_record) < 0)
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Failed to rmRecycleByPath for '%s'\n",
                 item.recycle_record.c_str_utf8());
        return 0;
    }
    VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): DownloadRemote: Cannot rename from %s -> %s\n",
         item.prepared.c_str_utf8(), item.full_path.c_str_utf8());
    if (r == kPathTooLong) {
        VLOG(
            Logger::L_CRIT, kComp,
            "[CRIT] worker(%d): ProcessDownloadFile : encounter MAX_PATH_ERR when renaming '%s'.\n",
            item.full_path.c_str_utf8());
        DropPendingFiles(item);
        return kPathTooLong;
    }
    // Verified content is kept for a later attempt (taken back as a local copy); content that
    // came from the recycle folder is still there.
    if (item.keep_content) {
        moveFileToRecycleBin(item.prepared, item.record.fileSize, item.record.fileCheckSum,
                             item.record.macHash);
        item.prepared.clear();
    }
    DropPendingFiles(item);
    return r == ERR_INT ? r : ERR_SYS;
}

void Worker::CommitPending(std::vector<PendingCommit*>& items, std::vector<int>& results,
                           NotesByDatabase* notes) {
    results.assign(items.size(), ERR_SYS);
    // One transaction per session's database, the records in the order they came, with the
    // transfer notes given for that database.
    std::map<FileEventDB*, std::vector<size_t>> by_db;
    for (size_t i = 0; i < items.size(); ++i) by_db[items[i]->entry.event_db.get()].push_back(i);
    if (notes) {
        for (auto& [db, batch] : *notes) by_db[db];
    }
    // The committed ones, whose withheld local changes go next.
    std::vector<size_t> stored_ok;
    for (auto& [db, which] : by_db) {
        std::vector<ClientFileEventInfo> records;
        records.reserve(which.size());
        for (size_t i : which) records.push_back(items[i]->record);
        std::vector<int> stored;
        std::vector<char> moved;
        auto batch = notes ? notes->find(db) : NotesByDatabase::iterator();
        if (notes && batch != notes->end()) {
            UpdateDatabaseInfo(db, records, stored, moved, batch->second.notes,
                               &batch->second.noted);
        } else {
            UpdateDatabaseInfo(db, records, stored, moved);
        }
        for (size_t k = 0; k < which.size(); ++k) {
            PendingCommit& item = *items[which[k]];
            if (stored[k] != 0) {
                VLOG(Logger::L_ERR, kComp,
                     "[ERROR] worker(%d): CommitDatabase: Failed to update local event database. "
                     "Error "
                     "code = %d\n",
                     -1);
            } else {
                stored_ok.push_back(which[k]);
            }
            // A new signature the store did not take (its row is newer) is this commit's to
            // delete.
            if (item.owns_signature && !moved[k] &&
                OursToDelete(item.record.signaturePath, item.working_directory,
                             item.sign_directory) &&
                IsFileExist(item.record.signaturePath, false))
                FSRemove(item.record.signaturePath, false);
        }
    }
    // The filter database is one for all sessions: one transaction for the round. When it
    // fails, each item removes its own, and an item whose removal fails is not done.
    FilterDB* filter = FilterDB::getInstance();
    if (stored_ok.size() > 1) {
        std::vector<std::pair<uint64_t, ustring>> rows;
        rows.reserve(stored_ok.size());
        for (size_t i : stored_ok) rows.emplace_back(items[i]->event.m_sess_id, items[i]->event.m_path);
        if (filter->rmLocalFilteredEventsByPaths(rows) == 0) {
            for (size_t i : stored_ok) results[i] = 0;
            return;
        }
    }
    for (size_t i : stored_ok) {
        const Event& event = items[i]->event;
        if (filter->rmLocalFilteredEventByPath(event.m_sess_id, event.m_path) < 0) {
            VLOG(Logger::L_ERR, kComp,
                 "[ERROR] worker(%d): CommitDatabase: Failed to remvoe filter db record for "
                 "session '%" PRIu64 "', path '%s' .\n",
                 event.m_sess_id, event.m_path.c_str_utf8());
        } else {
            results[i] = 0;
        }
    }
}

bool Worker::NoteWithReadyRecords(FileEventDB* db, const FileEventDB::Transfer& t) {
    if (!defer_commits || pending.empty()) return false;
    // The note goes alone (into the transfer file only) unless the ready records' round is
    // due; then they are committed with it.
    std::vector<Flusher::Result> flushed;
    if (!RoundDue(pending, flushed)) return false;
    std::vector<PendingCommit*> items;
    for (size_t i = 0; i < pending.size(); ++i) {
        PendingCommit& item = pending[i];
        if (item.stage == PendingCommit::kCommit && item.entry.event_db.get() == db &&
            flushed[i] == Flusher::kDone)
            items.push_back(&item);
    }
    if (items.empty()) return false;
    NotesByDatabase notes;
    notes[db].notes.emplace_back(GetPath(), t);
    std::vector<int> results;
    CommitPending(items, results, &notes);
    // The loop completes them as it completes the records it commits itself.
    for (size_t k = 0; k < items.size(); ++k) {
        items[k]->stage = PendingCommit::kCommitted;
        items[k]->committed = results[k];
    }
    return notes[db].noted;
}

void Worker::FinishParked(PendingCommit& item, int result, bool take,
                          std::vector<ustring>& synced) {
    if (result != 0 && result != 1) {
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): Worker (%d): '%s' was not committed (%s), it is taken again "
             "later\n",
             GetId(), item.full_path.c_str_utf8(), GetErrorString(result));
        if (take && EventManager::getInstance().UnparkEvent(item.park_ticket, this) == 0) {
            // The event in work again, with the attempts it had: the retry rule decides, as
            // for any failed attempt (an item that keeps failing is set aside).
            context.current_event = item.event;
            context.root_entry = item.entry;
            context.working_directory = item.working_directory;
            context.sign_directory = item.sign_directory;
            context.full_path = item.full_path;
            ResetEventState();
            failed_attempts = item.failed_attempts;
            item_failed_attempts = item.item_failed_attempts;
            patch_err_count = item.patch_errors;
            failure_reason = "its content could not be put in place or its record committed";
            // A commit's failure is the item's: no request of an earlier attempt speaks here.
            channel_failed = false;
            const int action = HandleError(result);
            if (action == ACTION_DONE) {
                DoneEvent();
            } else {
                FailedAttempt(result, action);
            }
            return;
        }
        // No attempt is counted while the worker holds an event of its own, or gives up
        // everything it holds.
        EventManager::getInstance().RedoParkedEvent(item.park_ticket, kRetryFirstMs);
        return;
    }
    Event follow;
    WithContextOf(item, [&] {
        if (result == 0 && item.notify > NOTIFY_FILTERED) NotifyEvent(item.notify);
        Event next;
        if (EventManager::getInstance().DoneParkedEvent(item.park_ticket, this, take, next) < 0 &&
            next.isValid()) {
            follow = next;
        } else if (!item.full_path.empty()) {
            synced.push_back(item.full_path);
        }
        return 0;
    });
    if (follow.isValid()) {
        VLOG(Logger::L_DEBUG, kComp,
             "[DEBUG] worker(%d): Worker (%d): processing event '%s' not yet done.\n", GetId(),
             follow.m_path.c_str_utf8());
        context.current_event = follow;
        ClearCache();
        ResetEventState();
    }
}

void Worker::AdvancePending(bool block, bool take, bool now) {
    if (pending.empty()) return;
    Flusher& flusher = Flusher::getInstance();
    if (block) flusher.Wait(pending.front().flush_ticket, kFlushWaitMs);
    std::vector<std::pair<size_t, int>> finished;
    std::vector<size_t> ready;
    // Each item's flush as it stands now, asked once for the round. The ready items wait for
    // others to share their transaction, unless their round is due.
    std::vector<Flusher::Result> flushed;
    const bool due = RoundDue(pending, flushed);
    if (!due && !((block || now) && HoldsReady())) return;
    // The transfers of the items about to be renamed into place are noted in the transaction
    // that commits the ready records of their session, before any of them is renamed; an item
    // whose notes failed notes its own in PlacePending.
    std::map<FileEventDB*, std::vector<PendingCommit*>> placing;
    NotesByDatabase notes;
    for (size_t i = 0; i < pending.size(); ++i) {
        PendingCommit& item = pending[i];
        if (item.stage == PendingCommit::kCommitted) {
            finished.emplace_back(i, item.committed);
            continue;
        }
        if (flushed[i] != Flusher::kDone) continue;
        if (item.stage == PendingCommit::kCommit) {
            ready.push_back(i);
        } else if (item.note_transfer && !item.transfer_noted) {
            placing[item.entry.event_db.get()].push_back(&item);
            notes[item.entry.event_db.get()].notes.emplace_back(item.event.m_path, item.transfer);
        }
    }
    if (!ready.empty() || !notes.empty()) {
        std::vector<PendingCommit*> items;
        for (size_t i : ready) items.push_back(&pending[i]);
        std::vector<int> results;
        CommitPending(items, results, &notes);
        for (size_t k = 0; k < ready.size(); ++k) finished.emplace_back(ready[k], results[k]);
        for (auto& [db, batch] : notes) {
            if (!batch.noted) continue;
            for (PendingCommit* item : placing[db]) item->transfer_noted = true;
        }
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        PendingCommit& item = pending[i];
        const Flusher::Result f = flushed[i];
        if (f == Flusher::kPending || item.stage == PendingCommit::kCommitted) continue;
        if (f == Flusher::kFailed) {
            DropPendingFiles(item);
            finished.emplace_back(i, ERR_SYS);
        } else if (item.stage == PendingCommit::kPlace) {
            const int r = WithContextOf(item, [&] { return PlacePending(item); });
            if (r == 0) {
                item.stage = PendingCommit::kCommit;
                item.flush_ticket = flusher.Request(item.commit_flush);
                item.due_since = {};
            } else {
                finished.emplace_back(i, r == kPathTooLong ? 1 : r);
            }
        }
    }
    if (finished.empty()) return;
    std::sort(finished.begin(), finished.end());
    std::vector<ustring> synced;
    for (const auto& [i, result] : finished)
        FinishParked(pending[i], result, take && !context.current_event.isValid(), synced);
    // The round's file states go in one transaction; when it fails, each path on its own.
    if (synced.size() < 2 || FileStatusDB::rmFileStatByPaths(synced) != 0) {
        for (const ustring& path : synced) FileStatusDB::rmFileStatByPath(path);
    }
    std::lock_guard<std::mutex> lock(worker_state_lock);
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        auto sess = pending_sessions.find(pending[it->first].event.m_sess_id);
        if (sess != pending_sessions.end()) pending_sessions.erase(sess);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(it->first));
    }
}

bool Worker::HoldsReady() const {
    return std::any_of(pending.begin(), pending.end(), [](const PendingCommit& item) {
        return item.due_since != Clock::time_point{};
    });
}

void Worker::FinishPending() {
    while (!pending.empty()) AdvancePending(true, false);
}

bool Worker::HasPendingOf(uint64_t sess_id) {
    std::lock_guard<std::mutex> lock(worker_state_lock);
    return sess_id == 0 ? !pending_sessions.empty() : pending_sessions.count(sess_id) != 0;
}
