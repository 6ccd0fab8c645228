// The worker's server requests: greeting, request runner, error mappings, the resumable
// transfers and the request cache they live in.
#include "client/core/worker/worker.h"

#include <cinttypes>

#include "client/core/server/connection-pool.h"
#include "client/event-manager.h"
#include "include/error-code.h"
#include "lib/channel.h"
#include "lib/file-op.h"
#include "lib/log.h"
#include "protocol/proto-common.h"

namespace {

// Both the VLOG calls and the LogComponent in TracesExchanges use this name, so the test of
// whether DEBUG lines are wanted looks at the same component that prints them.
constexpr const char* kComp = "worker_debug";

// The server's error families (the number's bits 12 to 15).
constexpr uint32_t kFamilyMask = 0xF000;
// This is family 11, one past the last entry of ProtoResp2ErrorCode's table: such an error gets 0
// there, and ForgetStaleToken deals with it separately.
constexpr uint32_t kResumeFamily = 0xB000;

// Reading through the const reference picks PObject's const operator[] even when the object itself
// is mutable. The result refers to the argument, so it must not outlive it.
const PObject& View(const PObject& p) { return p; }

}  // namespace

// Four exact codes are tested first because each has a more specific meaning than its family;
// everything else is mapped by family alone. For example 0x5003, if it is none of the four, gives
// (0x5003 & 0xF000) >> 12 = 5 and so ERR_VERSION. A result of 0 means no mapping, not success, so
// the caller has to supply a code of its own.
int ProtoResp2ErrorCode(uint32_t perr) {
    switch (perr) {
    case SPROTO_ERR_ACCESS_DENY:
        return ERR_PERMISS;
    case SPROTO_ERR_QUOTA:
        return ERR_QUOTA;
    case SPROTO_ERR_DISKFULL:
        return ERR_DISKFULL;
    case SPROTO_ERR_VIEW_INVALID_PATH:
        return ERR_VIEW_PATH;
    default:
        break;
    }
    // One entry per family 0 to 10; 1 marks the internal family, which logs its own line.
    static constexpr int kUnhandled = 0;
    // The marker has to stay distinct from the ErrorCodes in the table, which are negative.
    static constexpr int kInternal = 1;
    // The position is the family number, so entries can be appended but never reordered or left
    // out.
    static constexpr int kFamilies[] = {
        kUnhandled,   // 0 general
        ERR_AUTH,     // 1 user
        ERR_AUTH,     // 2 session
        ERR_VIEW,     // 3 view
        kUnhandled,   // 4 system
        ERR_VERSION,  // 5 version
        kUnhandled,   // 6 conflict
        kInternal,    // 7 internal
        ERR_INT,      // 8 download
        ERR_INT,      // 9 upload
        ERR_INT,      // 10 remove
    };
    const uint32_t family = (perr & kFamilyMask) >> 12;
    // The mask lets family reach 15 while the table ends at 10; families 11 to 15 take the
    // unhandled branch instead of reading past the end.
    const int entry = family < sizeof(kFamilies) / sizeof(kFamilies[0]) ? kFamilies[family]
                                                                          : kUnhandled;
    if (entry == kInternal) {
        VLOG(Logger::L_CRIT, kComp, "[CRIT] worker(%d): server error: %lu\n",
             static_cast<unsigned long>(perr));
        return 0;
    }
    if (entry == kUnhandled) {
        VLOG(Logger::L_CRIT, kComp, "[CRIT] worker(%d): unhandled error code: %lu\n",
             static_cast<unsigned long>(perr));
        return 0;
    }
    return entry;
}

// Base classes are constructed before members, so the runner receives the addresses of abort_flag
// and trans_stream before either exists. Its constructor may keep the pointers but must not use
// what they point to.
Worker::Worker(TaskManager* owner, TaskContext* ctx)
    : Task(owner, ctx), ServerRunner(&abort_flag, &trans_stream) {
    detach_for_upload = true;
    ClearCache();
}

// Members are still alive in the destructor's body, so the cache can be cleared against
// context.working_directory. Temporaries of a transfer that was not handed on with its event go
// here.
Worker::~Worker() { ClearCache(); }

int Worker::SetAbort(bool abort) {
    // The store comes before the wake-up: a walk woken first could still read the old value and go
    // back to waiting.
    abort_flag.store(abort ? 1 : 0);
    // A walk waiting for room looks at its flag again.
    if (abort) EventManager::getInstance().Wake();
    return 0;
}

bool Worker::TracesExchanges() const {
    // One object serves all workers; C++ guarantees that its initialization runs once even when
    // several threads arrive together.
    static const LogComponent comp(kComp);
    return Logger::MayLog(Logger::L_DEBUG) && comp.Admits(Logger::L_DEBUG);
}

// The runner reports its progress through this override, and the note decides what the arguments
// mean: code is a stream error for a failed send, a port for a connect and a build number for the
// greeting. There is no default case, so a newly added note prints nothing until it gets a case
// here.
void Worker::Log(Note note, const NoteArgs& a) {
    const int id = GetId();
    switch (note) {
    case Note::kRequest:
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): RunProtocol <<< %s\n", id,
             a.text);
        break;
    case Note::kReply:
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): RunProtocol >>> %s\n", id,
             a.text);
        break;
    case Note::kKeepAlive:
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): get keepalive message\n",
             id);
        break;
    case Note::kHeaderFailed:
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): RunProtocol(%s): failed to send header, stream "
             "error code = %d.\n",
             id, a.text, a.code);
        break;
    case Note::kSendFailed:
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): RunProtocol(%s): failed to send request. stream "
             "error code = %d.\n",
             id, a.text, a.code);
        break;
    case Note::kRecvFailed:
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): RunProtocol(%s): failed to recv response. stream "
             "error code = %d.\n",
             id, a.text, a.code);
        break;
    case Note::kTcpConnect:
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): Connect to server (%s:%d).\n",
             id, a.text, a.code);
        break;
    case Note::kTcpFailed:
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): Failed to establish TCP connection to server. %s\n",
             id, GetErrorString(a.code));
        break;
    case Note::kConnectFailed:
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Worker (%d): failed to connect to server.\n",
             id);
        break;
    case Note::kRequestSsl:
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): Worker (%d): request ssl channel\n", id);
        break;
    case Note::kSslRefused:
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Worker (%d): request SSL: %s\n", id,
             a.text);
        break;
    case Note::kSslConvert:
        VLOG(Logger::L_DEBUG, kComp, "[DEBUG] worker(%d): Worker (%d): convert to SSL channel\n",
             id);
        break;
    case Note::kSslFailed:
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): Convert to SSL channel failed (%d)\n", id, a.code);
        break;
    case Note::kSslDone:
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): Worker (%d): channel is now encrypted using SSL\n", id);
        break;
    case Note::kGreetingError:
        VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Worker (%d): request channel: %s\n", id,
             a.text);
        break;
    case Note::kServerBuild:
        // The build number travels in a signed int. Going through uint32_t first stops sign
        // extension where long has 64 bits: a stored -1 prints as 4294967295, not as a 20-digit
        // number.
        VLOG(Logger::L_INFO, kComp, "[INFO] worker(%d): Connect with Nerovane server build %lu\n",
             static_cast<unsigned long>(static_cast<uint32_t>(a.code)));
        break;
    case Note::kRefused:
        VLOG(Logger::L_INFO, kComp,
             "[INFO] worker(%d): Worker (%d): connection refused by server.\n", id);
        break;
    case Note::kNoPool:
        VLOG(Logger::L_ERR, kComp,
             "[ERROR] worker(%d): Worker (%d): no server connection pool\n", id);
        break;
    }
}

int Worker::ServerRequest(uint64_t view_id, const std::function<int(Channel&)>& exchange,
                          const PObject& reply) {
    return Transact(view_id, exchange, reply);
}

int Worker::RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& response) {
    // The folder depends on the session of the event in work, so it is set again before each
    // exchange rather than once per worker.
    recv_folder = GetReceiveDirectory();
    return Exchange(ch, cmd, request, response);
}

// Decides, besides the code, whether the request cache survives. It is kept for a pause, a timeout
// and an I/O error, where a later attempt can resume; every other path clears it and deletes its
// temporaries. The abort flag is looked at first, so a stopped attempt is reported as such
// whatever code the stream gave.
int Worker::streamErr2DaemonErr(int err) {
    if (abort_flag.load() != 0) {
        // The flag is reset for the requests that may follow; the loop still has to know that
        // this attempt was stopped, not failed.
        abort_flag.store(0);
        attempt_aborted = true;
        // A pause, of the worker or of the event's session (a drop record is set then): the
        // transfer goes on from the bytes it has once the pause is over.
        if (GetState() == PAUSE || pause_instance.load() != nullptr) return ERR_CH_CONNECTION_ABORT;
        // Stopped without a pause: nothing will resume this transfer, so its partial files go now.
        ClearCache();
        return ERR_INT;
    }
    switch (static_cast<PStream::StreamError>(err)) {
    case PStream::StreamError::ERR_INPUT:
    case PStream::StreamError::ERR_STREAM:
    case PStream::StreamError::ERR_SYS:
        ClearCache();
        return ERR_SYS;
    case PStream::StreamError::ERR_DISKFULL:
        ClearCache();
        // Distinct from ERR_DISKFULL, which ProtoResp2ErrorCode uses for a full disk on the
        // server.
        return ERR_LOCAL_DISKFULL;
    case PStream::StreamError::ERR_TIMEOUT:
    case PStream::StreamError::ERR_IO:
        // No ClearCache here: the token and the partly received file are what the next attempt
        // continues from.
        return ERR_IO;
    default:
        // No other code comes from the stream; a failure is never success.
        ClearCache();
        return ERR_SYS;
    }
}

int Worker::ProtoUploadDirectory(Channel& ch, const PObject& request, PObject& response) {
    return RunProtocol(ch, SCMD_EVT_RECV_4, request, response);
}

int Worker::ProtoUploadFile(Channel& ch, const PObject& request, PObject& response) {
    int r = RunProtocol(ch, SCMD_EVT_RECV_4, request, response);
    // A positive result of the runner counts as success and becomes 0. ProtoUploadDirectory passes
    // it on as it is, so callers of ProtoUploadObject should test for a negative value, not for
    // non-zero.
    return r > 0 ? 0 : r;
}

int Worker::ProtoUploadObject(Channel& ch, const PObject& request, PObject& response) {
    if (request["is_dir"].asBool()) return ProtoUploadDirectory(ch, request, response);
    return ProtoUploadFile(ch, request, response);
}

int Worker::ProtoRemoveObject(Channel& ch, const PObject& request, PObject& response) {
    return RunProtocol(ch, SCMD_EVT_REMOVE, request, response);
}

// A return of 0 does not prove that a token was obtained: a refusal by the server also returns 0,
// with the error in response. Both callers therefore test response for "error" before they go on.
int Worker::FetchResumeToken(Channel& ch, PObject& request, PObject& response) {
    PObject req, rep;
    req["_action"] = "resume_get_token";
    req["session"] = View(request)["session"];
    req["view_id"] = View(request)["view_id"];
    AppendAgent(req);
    int r = RunProtocol(ch, SCMD_RESUME_TRANSFER, req, rep);
    if (r < 0) return r;
    if (rep.hasMember("error")) {
        response = rep;
        return 0;
    }
    // The token goes into two places: request for the transfer that follows at once,
    // cached_request so that a retry finds it and resumes.
    request["_resume_token"] = View(rep)["resume_token"];
    cached_request["_resume_token"] = View(rep)["resume_token"];
    return 0;
}

void Worker::ForgetStaleToken(const PObject& reply, PObject& request) {
    if (!reply.hasMember("error")) return;
    // Only the family counts: 0xB003 & 0xF000 is 0xB000 and matches, while 0xA001 does not. Other
    // errors leave the token in place.
    if ((reply["error"]["code"].asUInt32() & kFamilyMask) != kResumeFamily) return;
    // Both copies must lose the token. If one kept it, a retry built from that copy would skip
    // FetchResumeToken and present the dead token again.
    if (request.isMap()) request.asMap().erase(ustring("_resume_token"));
    if (cached_request.isMap()) cached_request.asMap().erase(ustring("_resume_token"));
}

// Every download asks for its own token, as a retry of it reuses it; but behind the download
// of a small file (its announced size at most kPipelinedMax) the token of the next download is
// asked for in the same round trip, and kept for it (for the same view, for kSpareTokenSec at
// most): small downloads in a row cost one round trip each. Not behind a large one: a server
// that closes the connection on a cut while that request is unread resets it, and the reply's
// bytes still in flight would be lost to the resume.
int Worker::ProtoResumeDownloadObject(Channel& ch, PObject& request, PObject& response) {
    const uint64_t view = View(request)["view_id"].asUInt64();
    const time_t now = time(nullptr);
    // The age limit is inclusive: with kSpareTokenSec at 30, a token 30 seconds old is still used
    // and one of 31 is not.
    const bool spare = spare_token_view == view && now - spare_token_time <= kSpareTokenSec &&
                       !spare_token.isEmpty();
    if (!request.hasMember("_resume_token") && spare) {
        request["_resume_token"] = spare_token;
        cached_request["_resume_token"] = spare_token;
        // A spare token serves one download only; clearing it also lets the request below ask for
        // the next one.
        spare_token.clear();
    } else if (!request.hasMember("_resume_token")) {
        int r = FetchResumeToken(ch, request, response);
        // On an error reply r is 0, and the caller finds the reason in response.
        if (r < 0 || response.hasMember("error")) return r;
    }
    const Event& ev = context.current_event;
    // The limit of 1 << 20 is inclusive, so a file of exactly 1048576 bytes still counts as small.
    // Folders and an invalid event do not.
    const bool small = ev.isValid() && !ev.isDir() && ev.m_data_size <= kPipelinedMax;
    int r;
    if (spare_token.isEmpty() && small) {
        PObject ask, next;
        ask["_action"] = "resume_get_token";
        ask["session"] = View(request)["session"];
        ask["view_id"] = View(request)["view_id"];
        AppendAgent(ask);
        // Exchange is called directly for the paired requests, so the receive folder that
        // RunProtocol would set has to be set here.
        recv_folder = GetReceiveDirectory();
        // Receives the outcome of the second request, apart from r, which is the download's. If it
        // ends non-zero after a good download, the token's reply may still be on its way, and
        // "alive" is set to 0 so that the connection is closed instead of handing that reply to
        // the next request.
        int asked = 0;
        r = Exchange(ch, SCMD_RESUME_TRANSFER, request, response, SCMD_RESUME_TRANSFER, ask, next,
                     asked);
        if (asked == 0 && !next.hasMember("error") && next.hasMember("resume_token")) {
            spare_token = View(next)["resume_token"];
            spare_token_view = view;
            // now was taken before the exchange, so the time the download took counts towards the
            // token's age and it expires early rather than late.
            spare_token_time = now;
        } else if (r >= 0 && asked != 0 && View(response)["alive"].asUInt32() != 0) {
            // The reply behind this one is still owed: this connection is not used again.
            response["alive"] = static_cast<uint64_t>(0);
        }
    } else {
        r = RunProtocol(ch, SCMD_RESUME_TRANSFER, request, response);
    }
    if (r > 0) r = 0;
    // An error reply also arrives with r at 0, which is why the stale token is looked for on this
    // path.
    if (r == 0) ForgetStaleToken(response, request);
    return r;
}

// Without a token this is a new upload: fetch one, then let a dry run find out whether the server
// refuses the item or already has its content. With a token it is a retry: ask how many bytes
// arrived and skip them. Both ways end in the same transfer request.
int Worker::ProtoResumeUploadObject(Channel& ch, PObject& request, PObject& response) {
    const int id = GetId();
    if (!request.hasMember("_resume_token")) {
        int r = FetchResumeToken(ch, request, response);
        if (r < 0 || response.hasMember("error")) return r;

        // The dry run works on a copy, because its binaries are erased while request still needs
        // them for the real transfer.
        PObject dry = request;
        dry["_action"] = "upload";
        dry["dry_run"] = true;
        if (View(dry)["file"].isMap()) dry["file"].asMap().erase(ustring("data"));
        if (View(dry)["mac_attribute"].isMap()) dry["mac_attribute"].asMap().erase(ustring("data"));
        PObject dry_reply;
        r = RunProtocol(ch, SCMD_EVT_RECV_4, dry, dry_reply);
        if (r < 0) return r;
        // A refusal found here ends the upload before any content is sent; the caller sees it as
        // the reply to the upload itself.
        if (dry_reply.hasMember("error")) {
            VLOG(Logger::L_ERR, kComp, "[ERROR] worker(%d): Worker (%d): upload file: %s\n", id,
                 dry_reply["error"].toMaskedString().c_str_utf8());
            response = dry_reply;
            ForgetStaleToken(response, request);
            return 0;
        }
        // An id of 0 means that the server named no matching file, and the content is sent as
        // prepared.
        const uint64_t file_id = dry_reply["file"]["file_id"].asUInt64();
        if (file_id != 0) {
            VLOG(Logger::L_INFO, kComp,
                 "[INFO] worker(%d): Server side has same file hash '%s' in file_id '%" PRIu64
                 "'.\n",
                 View(request)["file"]["hash"].asString().c_str_utf8(), file_id);
            request["file"]["refer"] = true;
            request["file"]["file_id"] = file_id;
            // With "refer" and the id set, the server takes the content from the file it has, so
            // the request must not carry the bytes as well.
            request["file"].asMap().erase(ustring("data"));
        }
    } else {
        PObject req, rep;
        req["_action"] = "resume_get_status";
        req["session"] = View(request)["session"];
        req["view_id"] = View(request)["view_id"];
        req["_resume_token"] = View(request)["_resume_token"];
        AppendAgent(req);
        int r = RunProtocol(ch, SCMD_RESUME_TRANSFER, req, rep);
        if (r < 0) return r;
        if (rep.hasMember("error")) {
            response = rep;
            ForgetStaleToken(response, request);
            return 0;
        }
        // A request that only refers to a file on the server has no binary data, so there is
        // nothing to skip.
        if (rep.hasMember("file") && View(request)["file"]["data"].isBinary()) {
            const uint64_t offset = rep["file"]["offset"].asUInt64();
            PObject::binary_type& data = request["file"]["data"].asBinary();
            // The lengths are unsigned, so this test must come before the subtraction below: 500 -
            // 600 would wrap to a huge length. An offset equal to the length is fine and leaves 0
            // bytes to send.
            if (offset > data.length) {
                // The server claims more than there is to send: start the transfer afresh.
                VLOG(Logger::L_ERR, kComp,
                     "[ERROR] worker(%d): Worker (%d): resume offset %" PRIu64
                     " beyond the %" PRIu64 " bytes of the upload\n",
                     id, offset, data.length);
                ClearCache();
                return ERR_INT;
            }
            VLOG(Logger::L_DEBUG, kComp,
                 "[DEBUG] worker(%d): Worker (%d): adjust upload file offset to %" PRIu64 "\n", id,
                 offset);
            // data is a reference into request, so the transfer below sends only the rest. With
            // offset 0, length 1000 and 300 bytes on the server, it becomes offset 300, length
            // 700.
            data.offset += offset;
            data.length -= offset;
        }
    }
    int r = RunProtocol(ch, SCMD_RESUME_TRANSFER, request, response);
    if (r > 0) r = 0;
    if (r == 0) ForgetStaleToken(response, request);
    return r;
}

void Worker::ClearPObject(PObject& p) { ClearPObjectIn(p, context.working_directory); }

bool Worker::InFolder(const ustring& path, const ustring& folder) {
    // A path must be longer than the folder plus its slash, so the folder itself never passes. For
    // folder "/w", the path "/w/" has length 3 and is rejected, while "/w/a" goes on to the prefix
    // test.
    if (folder.empty() || path.length() <= folder.length() + 1) return false;
    // The added slash keeps siblings out: "/wx/a" begins with "/w" but not with "/w/".
    const ustring inside = folder + "/";
    return path.compare(inside, inside.length()) == 0;
}

// The folder is a parameter because Attempts, which has no worker, calls this from its destructor
// with the folder it recorded itself.
void Worker::ClearPObjectIn(PObject& p, const ustring& working_directory) {
    auto remove_if_ours = [&](const PObject& v) {
        if (!v.isBinary() || v.isEmpty()) return;
        const ustring& path = v.asBinary().path;
        if (InFolder(path, working_directory)) FSRemove(path, false);
    };
    remove_if_ours(View(p)["file"]["data"]);
    remove_if_ours(View(p)["mac_attribute"]["data"]);
    // Emptying comes last, since the paths to delete are read from p.
    p.clear();
}

// Runs for each Attempts, taken or not. Whoever takes the cache over must leave these fields
// empty, or the files would be deleted while the new owner still uses them.
Worker::Attempts::~Attempts() {
    ClearPObjectIn(cached_request, working_directory);
    ClearPObjectIn(cached_response, working_directory);
    if (!upload_sign_file.empty()) FSRemove(upload_sign_file, false);
}

// Must run while context still holds the working folder of the cached transfer: with an empty
// folder InFolder rejects every path, and the temporaries would stay on disk. The signature file
// is removed by its own path, without that test.
void Worker::ClearCache() {
    ClearPObject(cached_request);
    ClearPObject(cached_response);
    if (!upload_sign_file.empty()) FSRemove(upload_sign_file, false);
    // With the name emptied, a second call deletes nothing, so the error paths may clear the cache
    // more than once.
    upload_sign_file.clear();
}
