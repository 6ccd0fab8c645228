/*
 * Holds the daemon's settings in one shared object and overlays them with the values of a
 * configuration file. loadConfigSettings reads the file into a Config, and the Apply helpers copy
 * over the keys that have a value, leaving the other fields alone. A worker_count out of range is
 * only remembered during the load; logLoadWarnings reports it when called afterwards. The methods
 * that touch the fields take the same mutex, and the helpers rely on their caller holding it.
 */
#include "client/core/settings.h"

#include <sstream>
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
    // Only the text "true" switches a field on; any other non-empty value, such as "1" or "yes",
    // switches it off even where the default is true.
    if (Present(cfg, key)) field = cfg.store[ustring(key)] == ustring("true");
}

}  // namespace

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
    // Keeps a value refused in one test's load from being reported in the next.
    refused_worker_count.clear();
}

void Settings::logLoadWarnings() {
    ustring refused;
    size_t count;
    {
        // Copies both values under the mutex and logs after letting it go, so the log call does
        // not run with the settings locked. The refused text is not cleared here: each call warns
        // again until the next successful read or a reset.
        std::lock_guard<std::mutex> guard(lock);
        refused = refused_worker_count;
        count = worker_count;
    }
    if (refused.empty()) return;
    VLOG(Logger::L_WARNING, Comp(),
         "[WARNING] settings(%d): worker_count '%s' is outside %zu to %zu, keeping %zu\n",
         refused.c_str_utf8(), kMinWorkerCount, kMaxWorkerCount, count);
}

int Settings::loadConfigSettings(const ustring& path) {
    std::lock_guard<std::mutex> guard(lock);
    if (path.empty()) return -1;
    Config cfg;
    // An empty path or a failed read returns before any field changes, so the earlier settings
    // stay whole.
    if (cfg.read(path) != 0) return -1;
    settings_file_path = path;
    refused_worker_count.clear();

    ApplyText(cfg, "db_path", db_path);
    ApplyText(cfg, "fstat_db_path", fstat_db_path);
    ApplyText(cfg, "filter_db_path", filter_db_path);
    ApplyText(cfg, "system_filter_path", system_filter_path);
    ApplyText(cfg, "pid_file_path", pid_file_path);
    ApplyText(cfg, "log_file_path", log_file_path);
    ApplyText(cfg, "log_level_file_path", log_level_file_path);
    if (Present(cfg, "worker_count")) {
        // Read wide: a negative count would wrap into a huge table, and one beyond int would
        // read as INT_MAX; both keep the default instead.
        std::istringstream ss(cfg.store[ustring("worker_count")].c_str_utf8());
        // Text without a leading number, such as "abc", gives 0, and a number too big for long
        // long gives its limit; both then face the range test. "8 threads" reads as 8.
        long long n = 0;
        ss >> n;
        if (n >= static_cast<long long>(kMinWorkerCount) &&
            n <= static_cast<long long>(kMaxWorkerCount)) {
            worker_count = static_cast<size_t>(n);
        } else {
            // worker_count keeps its earlier value and the load still returns 0; the refused text
            // is the only trace.
            refused_worker_count = cfg.store[ustring("worker_count")];
        }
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
    return 0;
}
