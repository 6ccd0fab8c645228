// Worker: one of the daemon's tasks that carry out change events. This header holds the
// whole class; its members are defined in several sources of client/core, one per concern
// (worker.cpp: the server requests below; further sources: the task loop, upload, download,
// removal, expansion). A new concern adds its members here and its own source file; it
// calls the request runner and never changes it.
//
// Server requests (worker.cpp), the contract every operation relies on:
// - Borrowing: ServerRequest(view_id, exchange, reply) borrows one connection of g_pool
//   (ERR_INT when there is no pool), greets it with RequestChannel unless it is within its
//   keep-alive, runs `exchange` on its channel, then drops the connection on a negative
//   result or renews it with reply["alive"] (absent: closed), and gives it back on every
//   path, before the caller looks at the reply. Fill the record-dependent members
//   ("sync_id", "max_id": see g_server_version) inside `exchange`: the greeting of the
//   first request decides the server's form.
// - RunProtocol(ch, cmd, request, response): one framed request and its reply through the
//   shared runner (client/core/server-runner.h: header, keep-alive maps, 90 s reply wait,
//   abort flag, masked DEBUG lines). A reply with "error" is success (0); map it with
//   ReplyError (ERR_SERVER for numbers ProtoResp2ErrorCode leaves at 0). A failed send or
//   receive gives streamErr2DaemonErr: ERR_IO keeps the request cache (a retry resumes),
//   the others clear it; an abort gives ERR_INT, or ERR_CH_CONNECTION_ABORT while paused.
// - Binary values of replies are received into the working folder (working_directory); a
//   binary the response already names (a partly received download) is resumed in place.
// - The abort flag ends a send, a connect or a download receive within about a second; the
//   reply to "upload" and "resume_upload" is awaited whatever the flag says.
// - Resumable transfers keep their token in cached_request["_resume_token"]; a retry rebuilt
//   from the cache resumes with it. A token the server no longer knows (error family 0xB000)
//   is forgotten, so the next attempt fetches a new one and starts over.
// - Paths: "path" is ServerPath(remote_path, event path); server paths are checked where
//   events are built, and local operations on them use lib/safe-path.h's *Beneath calls.
//
// Threads: every member runs on the worker's thread except SetAbort (any thread: it only
// stores the atomic abort flag).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "client/core/server-runner.h"
#include "client/task.h"
#include "protocol/object.h"
#include "protocol/stream.h"
#include "ustring/ustring.h"

class Channel;
class Connection;

// A server error number as the daemon's ErrorCode; 0 (after a CRIT line) for internal
// server errors and numbers of no handled family.
int ProtoResp2ErrorCode(uint32_t perr);

class Worker : public Task, protected ServerRunner {
public:
    explicit Worker(TaskManager* owner = nullptr);
    ~Worker() override;

    int SetAbort(bool abort) override;

    // ---- server requests (worker.cpp) ----
    // Borrow, greet, run `exchange`, renew or drop, give back (see the header comment).
    int ServerRequest(uint64_t view_id, const std::function<int(Channel&)>& exchange,
                      const PObject& reply);
    int RequestChannel(Connection* conn, uint64_t view_id);
    int EstablishConnection(Connection* conn);
    int RunProtocol(Channel& ch, uint8_t cmd, const PObject& request, PObject& response);
    int ProtoUploadObject(Channel& ch, const PObject& request, PObject& response);
    int ProtoRemoveObject(Channel& ch, const PObject& request, PObject& response);
    int ProtoResumeUploadObject(Channel& ch, PObject& request, PObject& response);
    int ProtoResumeDownloadObject(Channel& ch, PObject& request, PObject& response);
    int streamErr2DaemonErr(int err);
    using ServerRunner::ReplyError;

    // ---- request cache ----
    // Deletes the temporary files the cached request and reply refer to, then empties both.
    void ClearCache();
    // Deletes the files of p's "file"."data" and "mac_attribute"."data" when they lie inside
    // the working folder (deltas, temporaries, partly received files; never a user's file),
    // then empties p.
    void ClearPObject(PObject& p);

    // The request of the event in work, kept across its retries (resume token included),
    // and the reply a retry resumes from.
    PObject cached_request;
    PObject cached_response;

protected:
    void Log(Note note, const NoteArgs& args) override;
    int StreamFailure(int stream_code) override { return streamErr2DaemonErr(stream_code); }
    int MapServerError(uint32_t code) override { return ProtoResp2ErrorCode(code); }

    int ProtoUploadDirectory(Channel& ch, const PObject& request, PObject& response);
    int ProtoUploadFile(Channel& ch, const PObject& request, PObject& response);
    // Fetches a resume token into request and cached_request; 0 with the server's "error"
    // reply copied into response, or a negative code.
    int FetchResumeToken(Channel& ch, PObject& request, PObject& response);
    // Forgets the token when the reply says the server no longer knows it.
    void ForgetStaleToken(const PObject& reply, PObject& request);

    std::atomic<int> abort_flag{0};
    PStream trans_stream;
    // The working folder of the session in work (set with the event's context): received
    // binaries go there, and only files inside it are ever deleted with the cache.
    ustring working_directory;
};
