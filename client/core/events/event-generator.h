// The event builders: free functions that turn what the rest of the daemon finds into events
// of one session and hand them to the event manager. The server-change builder drops the echo
// of a change this client already applied; the others make local upload and remove events,
// server remove events and forced downloads, and replay a local change a filter withheld.
//
// Every builder fills a fresh Event with the session's id; paths are session-relative,
// '/'-separated and begin with '/'. A path of a server change entry comes from outside and is
// checked first (IsValidSessionPath); one that fails is dropped with a WARNING, never
// retried. No builder files an event of a path in a working folder (the session's own at the
// root, another session's below it): such an event is dropped with an INFO line. The echo test's look at the local item stays beneath the synchronised folder and
// follows no link. A null event database counts as a failed look-up.
//
// No builder keeps state or takes a lock of its own: the event database takes its mutex, the
// event manager its lock. Log lines go to "worker_debug".
// Results: 1 when the event was handed to the event manager, 0 when it was dropped.
#pragma once

#include <cstdint>

#include "client/core/filter/filter-db.h"
#include "client/core/session/registry.h"
#include "protocol/object.h"
#include "ustring/ustring.h"

// One entry of a server change list ("event_list" of a "pull_event" reply) as a server event.
// With removed_is_echo, a change at a version the item's record holds is an echo also when the
// item has been removed locally since (its removal goes to the server); without, such an item
// is fetched again (a part of the folder that a selective-sync rule no longer hides).
int PushEvent(Registry::Entry& entry, const PObject& item, bool removed_is_echo = false);
// A local EV_MODIFY of the path.
int PushUploadEvent(Registry::Entry& entry, const ustring& path, bool is_dir);
// A local EV_REMOVE of the path.
int PushLocalRemoveEvent(Registry::Entry& entry, const ustring& path, bool is_dir);
// A server EV_REMOVE of the path with the given ids.
int PushServerRemoveEvent(Registry::Entry& entry, const ustring& path, bool is_dir,
                          uint64_t sync_id, uint64_t max_id);
// A forced download of what the server holds (sync and max id Event::FORCED_SYNC_ID), with the
// time, size and hashes of the path's row when there is one.
int PushDownloadEvent(Registry::Entry& entry, const ustring& path, bool is_dir);
// A withheld change again: a forced download when the local item was gone, else an upload.
int PushEvent(Registry::Entry& entry, const FilterLocalEvent& ev);
