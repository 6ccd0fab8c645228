#include "client/core/daemon/settings.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "include/config.h"
#include "lib/log.h"

namespace {

const ustring& Comp() {
    static const ustring comp("client_debug");
    return comp;
}

// Applies a text value: an absent or empty value leaves the current one.
void ApplyText(Config& cfg, const char* key, ustring& field) {
    auto it = cfg.store.find(ustring(key));
    if (it != cfg.store.end() && !it->second.empty()) field = it->second;
}

bool Present(const Config& cfg, const char* key) {
    auto it = cfg.store.find(ustring(key));
    return it != cfg.store.end() && !it->second.empty();
}

void ApplyInt(Config& cfg, const char* key, int& field) {
    if (Present(cfg, key)) field = cfg.get_int(ustring(key));
}

void ApplyBool(Config& cfg, const char* key, bool& field) {
    if (Present(cfg, key)) field = cfg.store[ustring(key)] == ustring("true");
}

// Every key the daemon reads; another one is most likely a typo of one of them.
const char* const kKnownKeys[] = {
    "db_path",     "fstat_db_path",   "filter_db_path", "system_filter_path",
    "pid_file_path", "log_file_path", "log_level_file_path", "worker_count",
    "socket_path", "ui_sock_path",    "ui_port",        "is_daemon",
    "client_name", "use_ssl",         "session",        "server_port",
    "server_ip",   "ca_file",         "ca_path",
};

// The keys whose values are paths.
const char* const kPathKeys[] = {
    "db_path",        "pid_file_path",      "log_file_path", "log_level_file_path", "fstat_db_path",
    "filter_db_path", "system_filter_path", "socket_path",   "ui_sock_path",        "ca_file",
    "ca_path",
};

bool Known(const ustring& key) {
    for (const char* k : kKnownKeys) {
        if (key == ustring(k)) return true;
    }
    return false;
}

std::string OnLine(const Config& cfg, const char* key) {
    auto it = cfg.line_of.find(ustring(key));
    return it == cfg.line_of.end() ? std::string() : "line " + std::to_string(it->second) + ": ";
}

// A count or a port the daemon would otherwise run with silently changed: a value that is not
// a whole number of its range fails the load. "" when the key is absent or fine.
std::string CheckRange(Config& cfg, const char* key, long long min, long long max,
                       const char* why) {
    if (!Present(cfg, key)) return std::string();
    const std::string text = cfg.store[ustring(key)].c_str_utf8();
    long long n = 0;
    if (ParseWholeNumber(text, min, max, n)) return std::string();
    return OnLine(cfg, key) + key + " must be a whole number from " + std::to_string(min) +
           " to " + std::to_string(max) + why + ", not '" + text + "'";
}

// The path as an absolute one: a relative path is taken from `start`; "." and empty
// components are dropped (".." is kept: only the file system knows what it names), a trailing
// '/' is kept.
ustring Absolute(const ustring& path, const std::string& start) {
    const std::string p = path.c_str_utf8();
    if (p.empty() || p[0] == '/') return path;
    std::string out = start == "/" ? "" : start;
    size_t at = 0;
    while (at <= p.size()) {
        size_t end = p.find('/', at);
        if (end == std::string::npos) end = p.size();
        const std::string part = p.substr(at, end - at);
        if (!part.empty() && part != ".") out += "/" + part;
        at = end + 1;
    }
    if (out.empty() || p.back() == '/') out += '/';  // a trailing '/' says "a folder"
    return ustring(out);
}

}  // namespace

bool ParseWholeNumber(const std::string& text, long long min, long long max, long long& out) {
    if (text.empty() || text.size() > 18) return false;
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < min || n > max) return false;
    out = n;
    return true;
}

Settings& Settings::getInstance() {
    static Settings instance;
    return instance;
}

void Settings::resetForTest() {
    std::lock_guard<std::mutex> guard(lock);
    db_path = "/tmp/db.sqlite";
    pid_file_path = "/var/run/nerovane-daemon.pid";
    log_file_path = "/var/log/nerovane-daemon.log";
    log_level_file_path = "/var/log/nerovane-daemon.debug";
    fstat_db_path = "/tmp/file-status.sqlite";
    filter_db_path = "/tmp/filter.sqlite";
    system_filter_path = "/tmp/filter";
    worker_count = kDefaultWorkerCount;
    socket_path = "/tmp/nerovane-socket";
    ui_sock_path = "/tmp/nerovane-ui-socket";
    ui_port = 1024;
    is_daemon = true;
    client_name = "user";
    use_ssl = false;
    session = "InvalidSession";
    server_port = 0;
    server_ip = "InvalidAddress";
    ca_file.clear();
    ca_path.clear();
    settings_file_path.clear();
    load_error.clear();
    load_warnings.clear();
}

std::string Settings::loadError() const {
    std::lock_guard<std::mutex> guard(lock);
    return load_error;
}

std::vector<std::string> Settings::loadWarnings() const {
    std::lock_guard<std::mutex> guard(lock);
    return load_warnings;
}

void Settings::logLoadWarnings() {
    for (const std::string& w : loadWarnings()) {
        VLOG(Logger::L_WARNING, Comp(), "[WARNING] settings(%d): %s\n", w.c_str());
    }
}

int Settings::loadConfigSettings(const ustring& path) {
    std::lock_guard<std::mutex> guard(lock);
    load_error.clear();
    load_warnings.clear();
    if (path.empty()) {
        load_error = "no path";
        return -1;
    }
    Config cfg;
    if (cfg.read(path) != 0) {
        load_error = cfg.error_line > 0 ? "line " + std::to_string(cfg.error_line) + ": " : "";
        load_error += cfg.error_reason;
        return -1;
    }
    load_error = CheckRange(cfg, "worker_count", kMinWorkerCount, kMaxWorkerCount,
                            " (worker_count - 1 workers run)");
    if (load_error.empty()) load_error = CheckRange(cfg, "ui_port", 1, 65535, "");
    if (!load_error.empty()) return -1;
    char start_buf[PATH_MAX];
    const char* start = getcwd(start_buf, sizeof start_buf);
    if (start == nullptr) {
        const int err = errno;
        // Without the start folder a relative path names nothing the daemon could check.
        std::string relative = path.c_str_utf8()[0] != '/' ? path.c_str_utf8() : "";
        for (const char* key : kPathKeys) {
            if (relative.empty() && Present(cfg, key) &&
                cfg.store[ustring(key)].c_str_utf8()[0] != '/')
                relative = OnLine(cfg, key) + cfg.store[ustring(key)].c_str_utf8();
        }
        if (!relative.empty()) {
            load_error = "the current folder cannot be read (" + std::string(strerror(err)) +
                         "), so the relative path " + relative + " cannot be resolved";
            return -1;
        }
        start = "/";  // every path is absolute already
    }
    std::map<int, std::string> unknown;  // by line
    for (const auto& [key, line] : cfg.line_of) {
        if (!Known(key)) unknown[line] = key.c_str_utf8();
    }
    for (const auto& [line, key] : unknown) {
        load_warnings.push_back("line " + std::to_string(line) + ": unknown key '" + key +
                                "' ignored");
    }
    settings_file_path = path;

    ApplyText(cfg, "db_path", db_path);
    ApplyText(cfg, "fstat_db_path", fstat_db_path);
    ApplyText(cfg, "filter_db_path", filter_db_path);
    ApplyText(cfg, "system_filter_path", system_filter_path);
    ApplyText(cfg, "pid_file_path", pid_file_path);
    ApplyText(cfg, "log_file_path", log_file_path);
    ApplyText(cfg, "log_level_file_path", log_level_file_path);
    if (Present(cfg, "worker_count")) {
        worker_count = static_cast<size_t>(cfg.get_int(ustring("worker_count")));
    }
    ApplyText(cfg, "socket_path", socket_path);
    ApplyText(cfg, "ui_sock_path", ui_sock_path);
    ApplyInt(cfg, "ui_port", ui_port);
    ApplyBool(cfg, "is_daemon", is_daemon);
    ApplyText(cfg, "client_name", client_name);
    ApplyBool(cfg, "use_ssl", use_ssl);
    ApplyText(cfg, "session", session);
    ApplyInt(cfg, "server_port", server_port);
    ApplyText(cfg, "server_ip", server_ip);
    ApplyText(cfg, "ca_file", ca_file);
    ApplyText(cfg, "ca_path", ca_path);
    // Every path is resolved once, here, against the folder the daemon was started in: the
    // checks that keep a session off the daemon's own files compare absolute paths.
    for (ustring* f : PathFields()) *f = Absolute(*f, start);
    return 0;
}

std::vector<ustring*> Settings::PathFields() {
    return {
        &db_path,        &pid_file_path,      &log_file_path, &log_level_file_path, &fstat_db_path,
        &filter_db_path, &system_filter_path, &socket_path,   &ui_sock_path,        &ca_file,
        &ca_path,        &settings_file_path};
}
