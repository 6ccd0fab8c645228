// Settings: the daemon's process-wide settings, built-in defaults replaced by the values of the
// settings file named on the command line (key = value lines, include/config.h's syntax).
//
// The file is read once by the process entry before any other thread exists; afterwards the
// settings are only read, from any thread. Only the log paths, the two database paths, the
// system filter, worker_count and ui_port act on the daemon; the other keys are read and kept.
//
// Thread-safety: `lock` guards every field; each getter holds it only while it copies one
// value (getMember), and the loader holds it for the whole read. It is a leaf lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "ustring/ustring.h"

class Settings {
public:
    // worker_count - 1 workers run (the first slots of the task table are the watcher, the
    // cleaner and the two pullers), so a daemon below 2 would sync nothing; each worker holds
    // a thread and a pooled connection.
    static constexpr size_t kMinWorkerCount = 2;
    static constexpr size_t kMaxWorkerCount = 64;
    static constexpr size_t kDefaultWorkerCount = 3;

    static Settings& getInstance();

    // Reads the file: 0 when it was read and applied, -1 when nothing was applied: an empty
    // path, a file that cannot be opened or read, a line that breaks the syntax, or a
    // worker_count or ui_port that is not a whole number of its range. loadError() then says
    // why, with the line to blame when there is one. Every path of the settings (the file's
    // own included) is made absolute against the current folder, the one the daemon was
    // started in; -1 as well when that folder cannot be read and a path is relative.
    int loadConfigSettings(const ustring& path);
    std::string loadError() const;
    // What the last load passed over: each key the daemon does not know, with its line.
    std::vector<std::string> loadWarnings() const;

    ustring getDbPath() const { return getMember(db_path); }
    ustring getPidFilePath() const { return getMember(pid_file_path); }
    ustring getLogFilePath() const { return getMember(log_file_path); }
    ustring getLogLevelFilePath() const { return getMember(log_level_file_path); }
    ustring getFStatDbPath() const { return getMember(fstat_db_path); }
    ustring getFilterDbPath() const { return getMember(filter_db_path); }
    ustring getSystemFilterPath() const { return getMember(system_filter_path); }
    size_t getWorkerCount() const { return getMember(worker_count); }
    ustring getSocketPath() const { return getMember(socket_path); }
    ustring getUISocketPath() const { return getMember(ui_sock_path); }
    int getUIPort() const { return getMember(ui_port); }
    bool isDaemon() const { return getMember(is_daemon); }
    ustring getClientName() const { return getMember(client_name); }
    bool useSSL() const { return getMember(use_ssl); }
    ustring getSession() const { return getMember(session); }
    int getServerPort() const { return getMember(server_port); }
    ustring getServerIp() const { return getMember(server_ip); }
    // The trust store for the server's certificate: a CA file and a CA folder; both empty
    // means the system's.
    ustring getCAFile() const { return getMember(ca_file); }
    ustring getCAPath() const { return getMember(ca_path); }
    // The settings file last read, as named on the command line, made absolute ("" before
    // any).
    ustring getSettingsFilePath() const { return getMember(settings_file_path); }

    // Writes loadWarnings() to the log as WARNING lines (the file is read before the logger
    // starts); the entry calls it once the logger runs.
    void logLoadWarnings();

    // Back to the built-in defaults (tests build several configurations in one process).
    void resetForTest();

private:
    Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Every path field, for the loader's resolution (lock held).
    std::vector<ustring*> PathFields();

    template <class T>
    T getMember(const T& member) const {
        std::lock_guard<std::mutex> guard(lock);
        return member;
    }

    // All guarded by lock.
    ustring db_path = "/tmp/db.sqlite";
    ustring pid_file_path = "/var/run/nerovane-daemon.pid";
    ustring log_file_path = "/var/log/nerovane-daemon.log";
    ustring log_level_file_path = "/var/log/nerovane-daemon.debug";
    ustring fstat_db_path = "/tmp/file-status.sqlite";
    ustring filter_db_path = "/tmp/filter.sqlite";
    ustring system_filter_path = "/tmp/filter";
    size_t worker_count = kDefaultWorkerCount;
    ustring socket_path = "/tmp/nerovane-socket";
    ustring ui_sock_path = "/tmp/nerovane-ui-socket";
    int ui_port = 1024;
    bool is_daemon = true;
    ustring client_name = "user";
    bool use_ssl = false;
    // Read and kept, never shown: print_settings leaves it out.
    ustring session = "InvalidSession";
    int server_port = 0;
    ustring server_ip = "InvalidAddress";
    ustring ca_file;
    ustring ca_path;
    ustring settings_file_path;
    std::string load_error;              // why the last load failed, "" after a good one
    std::vector<std::string> load_warnings;
    mutable std::mutex lock;
};

// A decimal whole number from min to max and nothing else (no sign, no blanks, no trailing
// text): true with out set, false otherwise.
bool ParseWholeNumber(const std::string& text, long long min, long long max, long long& out);
