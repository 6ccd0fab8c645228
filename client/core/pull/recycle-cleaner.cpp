// The recycle-folder cleaner task (see recycle-cleaner.h).
#include "client/core/pull/recycle-cleaner.h"

#include <cstring>
#include <ctime>
#include <set>

#include "client/event-db.h"
#include "lib/log.h"
#include "lib/safe-path.h"

namespace {

constexpr const char* kComp = "recycle_cleaner_debug";
constexpr const char* kRecycleFolder = "/.VellamorWorkingDirectory/#VelmRecycle";
constexpr const char* kNameAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
constexpr size_t kNameLength = 8;

// Whether a top-level record names an item the workers put there: "/" and 8 characters of
// the temporary-name alphabet.
bool IsRecycleName(const ustring& path) {
    // Nine characters in all, such as "/aB3_x-9Z". The check keeps names like "/.." or ones with a
    // further slash away from deletion.
    if (path.length() != kNameLength + 1 || path[0] != '/') return false;
    // strchr also finds the null that ends the alphabet, so a null character must be ruled out by
    // itself.
    for (size_t i = 1; i < path.length(); ++i)
        if (path[i] == '\0' || std::strchr(kNameAlphabet, path[i]) == nullptr) return false;
    return true;
}

}  // namespace

RecycleCleaner::RecycleCleaner(TaskManager* owner) : Task(owner, nullptr) { context.entry.clear(); }

RecycleCleaner::~RecycleCleaner() = default;

int RecycleCleaner::Pause() {
    abort_flag.store(1);
    SetState(PAUSE);
    return 0;
}

int RecycleCleaner::Resume() {
    abort_flag.store(0);
    SetState(RUN);
    return 0;
}

int RecycleCleaner::Stop() {
    abort_flag.store(1);
    SetState(STOP);
    return 0;
}

// The state is read once per turn, so a stop or pause that comes during Rotate takes effect after
// it returns. UpdateContext moves on before each Rotate, so a session that fails does not hold up
// the next one.
void RecycleCleaner::DoTask() {
    VLOG(Logger::L_DEBUG, kComp, "[DEBUG] recycle-cleaner(%d): RecycleCleaner START.\n");
    for (;;) {
        const State state = GetState();
        if (state == STOP) {
            VLOG(Logger::L_DEBUG, kComp, "[DEBUG] recycle-cleaner(%d): RecycleCleaner : stop working\n");
            return;
        }
        if (state == PAUSE) {
            // A resume or stop ends the wait at once.
            WaitWhilePaused(kPausedSleepSec == 0 ? 100 : kPausedSleepSec * 1000);
            continue;
        }
        if (UpdateContext() == -1) {
            Wait(kFailWaitSec);
            continue;
        }
        if (Rotate() == -1) {
            Wait(kFailWaitSec);
            continue;
        }
        Wait(kTurnWaitSec);
    }
}

// The last session's id, kept in context.entry, marks the place in the round. When FindNext finds
// none, clearing the entry makes the next call start from the beginning.
int RecycleCleaner::UpdateContext() {
    const uint64_t current = context.entry.sess_id;
    if (Registry::getInstance().FindNext(current, context.entry) == 0) {
        context.entry.clear();
        return -1;
    }
    return 0;
}

ustring RecycleCleaner::GetRecycleBinDir() const { return context.entry.local_path + kRecycleFolder; }

int RecycleCleaner::Rotate() {
    Registry::Entry& e = context.entry;
    if (e.recycle_time == 0) return 0;
    // A session whose folder was replaced keeps its recycle items until it is set up again.
    if (!Registry::getInstance().FolderIntact(e)) return 0;
    const uint32_t t = now ? now() : static_cast<uint32_t>(time(nullptr));
    // With a recycle time of 10000, a clock of 11799 gives 1799 and nothing is due; 11800 gives
    // 1800 and a cutoff of 10000. If the clock was set back, the unsigned difference wraps to a
    // huge number and the database is asked anyway.
    if (static_cast<uint32_t>(t - e.recycle_time) < kRecycleAge) return 0;
    const uint32_t cutoff = t - kRecycleAge;

    FileEventDB* db = e.event_db.get();
    std::set<ustring> due;
    if (db == nullptr || db->getRotateList(cutoff, due) != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] recycle-cleaner(%d): Failed to getRotateList.\n");
        return -1;
    }

    // Items that stay, with their records, for a later turn.
    std::set<ustring> kept;
    for (const ustring& path : due) {
        const ustring item = GetRecycleBinDir() + path;
        if (!IsRecycleName(path)) {
            VLOG(Logger::L_WARNING, kComp,
                 "[WARNING] recycle-cleaner(%d): '%s' is not a recycle name; record dropped, "
                 "nothing deleted.\n",
                 item.c_str_utf8());
            // The path is not put into kept, so rmRotateRecords below does not spare its record.
            continue;
        }
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] recycle-cleaner(%d): Need rotate '%s'.\n", item.c_str_utf8());
        if (RemoveBeneath(e.local_path, ustring(kRecycleFolder) + path) != 0) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] recycle-cleaner(%d): Failed to remove file. at '%s'\n",
                 item.c_str_utf8());
            kept.insert(path);
        }
    }

    // Records go only after the items: the other way round, a stop in between would leave items on
    // disk with no record to find them by.
    if (db->rmRotateRecords(cutoff, kept) != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] recycle-cleaner(%d): Failed to rmRotateRecords.\n");
        return -1;
    }
    unsigned int oldest = 0;
    if (db->getOldestRecyleTime(oldest) != 0) {
        VLOG(Logger::L_ERR, kComp, "[ERROR] recycle-cleaner(%d): Failed to getOldestRecyleTime.\n");
        return -1;
    }
    // Reached only when the database steps above worked; after an earlier failure the old time
    // stays and the session's next visit tries again.
    Registry::getInstance().UpdateRecycleTime(e, oldest);
    e.recycle_time = oldest;
    return kept.empty() ? 0 : -1;
}
