/*
 * Builds the text form of an event for log lines and resets an event to its default value.
 */
#include "client/event.h"

#include <cinttypes>
#include <cstdio>

namespace {

const char* TypeName(Event::Type type) {
    static const char* const kNames[] = {"EV_EMPTY", "EV_ADD", "EV_REMOVE", "EV_MODIFY",
                                         "EV_RENAME"};
    const auto index = static_cast<uint32_t>(type);
    // The names must stand in the numeric order of Event::Type; the unsigned cast lets one
    // comparison catch every value past the table.
    return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "EV_UNKNOWN";
}

void AppendNumber(ustring& out, uint64_t value) {
    // The largest 64-bit value has 20 digits, so 24 bytes also hold the terminator.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    out += digits;
}

}  // namespace

void Event::clear() { *this = Event(); }

ustring Event::toString() const {
    ustring out("Event<");
    out += TypeName(m_type);
    if (m_type == EV_RENAME) {
        out += ">: from '";
        out += m_path;
        out += "', to '";
        out += m_opt;
        out += "'";
    } else {
        out += ">: [";
        AppendNumber(out, m_sync_id);
        out += "] ";
        out += m_path;
        out += isServerEvent() ? " (server" : " (local";
        out += isDir() ? ",dir" : ",file";
        if (isExpand()) out += ",expand";
        out += ")";
    }
    // Tested apart from the type, so renames and removes without F_DIR get this tail too.
    if (isFile()) {
        out += " size = ";
        AppendNumber(out, m_data_size);
        out += ", hash = ";
        out += m_data_hash;
    }
    return out;
}
