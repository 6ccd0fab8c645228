// The event builders: free functions that turn what the rest of the daemon finds into events
// of one session and hand them to the event manager. The server-change builder drops the echo
// of a change this client already applied; the others make local upload and remove events,
// server remove events and forced downloads, and replay a local change a filter withheld.
//
// Every builder fills a fresh Event with the session's id; paths are session-relative,
// '/'-separated and begin with '/'. A path of a server change entry comes from outside and is
// checked first (IsValidSessionPath); one that fails is dropped with a WARNING, never
// retried. One with a name longer than the event tree keeps whole (EventList2::kMaxName) is
// set aside with an ERROR naming it: no folder here takes such a name, and in the tree it
// would share a node with another path alike in its first bytes. No builder files an event of
// a path in a working folder (the session's own at the root, another session's below it):
// such an event is dropped with an INFO line. The echo test's look at the local item stays
// beneath the synchronised folder and follows no link. A null event database counts as a
// failed look-up.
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
// A removal the server announced at sync_id for the path, dealt with here (carried out, or
// the echo of this client's own): the records of the folders above the path now hold that
// version (the server's folders do), each as far out as no server event waits or is in work
// below it (a version announced earlier and not yet in place here stays uncovered; an event
// at the path itself does not count). The outermost of them whose record it raised and which
// is gone from the folder here is a removal the user made that the server refused as changed
// meanwhile: its local EV_REMOVE goes in again, to be sent with the raised version. 1 when
// such a removal was queued, else 0.
int CoverServerRemoval(Registry::Entry& entry, const ustring& path, uint64_t sync_id);
