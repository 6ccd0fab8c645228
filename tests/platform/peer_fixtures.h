// Fixtures for the proxy and relay tests: a Python peer process with line-wise reports, a
// tinyproxy started on a free loopback port, a throw-away CA with a relay certificate, a
// descriptor count, and a small reader of the flat JSON reports the peers print.
// Header-only, shared by tests/platform and tests/libvelmtunnelclient.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/line_reader.h"
#include "tests/support/temp_dir.h"

namespace peerfix {

inline int OpenFdCount() { return testsupport::OpenFdCount(); }

// The raw text of a top-level value in a one-line JSON object: "x" with its quotes, a
// number, true/false/null, or an array with its brackets. Empty when the key is absent.
inline std::string JsonRaw(const std::string& json, const std::string& key) {
    std::string needle = "\"" + key + "\": ";
    size_t pos = json.find(needle);
    if (pos == std::string::npos) return "";
    size_t start = pos + needle.size();
    size_t i = start;
    int depth = 0;
    bool in_string = false;
    for (; i < json.size(); ++i) {
        char c = json[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') {
                in_string = false;
                if (depth == 0) return json.substr(start, i + 1 - start);
            }
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') {
            if (depth == 0) break;
            if (--depth == 0) return json.substr(start, i + 1 - start);
        } else if (c == ',' && depth == 0) break;
    }
    return json.substr(start, i - start);
}

// A child process whose standard input is a pipe (closing it asks a peer to stop) and whose
// standard output is read line by line with a deadline.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, const std::string& log_path = "") {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (!log_path.empty()) {
                int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) dup2(fd, 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }
    ~Process() { Stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The next line of output without its line feed; empty after the deadline or at the end.
    std::string ReadLine(int timeout_ms = 30000) {
        return testsupport::ReadLineWithDeadline(m_stdout, m_buffer, timeout_ms);
    }

    // Writes one line (a line feed is added) to the process's standard input.
    bool WriteLine(const std::string& line) {
        std::string text = line + "\n";
        return m_stdin >= 0 &&
               write(m_stdin, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Waits up to timeout_ms for the process to end by itself: its wait status, or -1 when it
    // still runs at the deadline.
    int WaitExit(int timeout_ms) {
        if (m_pid <= 0) return -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!m_reaped) {
            if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                m_reaped = true;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                return -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return m_status;
    }

    // Closes standard input, then ends the process (SIGTERM after a grace period).
    void Stop(int grace_ms = 3000) {
        if (m_pid <= 0) return;
        if (m_stdin >= 0) close(m_stdin);
        m_stdin = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
        int status;
        while (!m_reaped && waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGTERM);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
        close(m_stdout);
        m_stdout = -1;
    }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;  // WaitExit has collected the process
    int m_status = 0;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_buffer;
};

// A test peer: `$VELM_PYTHON -m peers.<module> args...`; the first line gives its port.
class Peer : public Process {
public:
    Peer(const std::string& module, const std::vector<std::string>& args)
        : Process(Argv(module, args)) {
        std::string first = ReadLine(15000);
        m_port = std::atoi(JsonRaw(first, "port").c_str());
        if (m_port <= 0) throw std::runtime_error("peer " + module + " gave no port: " + first);
    }
    int port() const { return m_port; }
    std::string Report(int timeout_ms = 30000) { return ReadLine(timeout_ms); }

private:
    static std::vector<std::string> Argv(const std::string& module,
                                         const std::vector<std::string>& args) {
        setenv("PYTHONPATH", (testsupport::SourceDir() + "/tests").c_str(), 1);
        std::vector<std::string> argv = {testsupport::Python(), "-m", "peers." + module};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    int m_port = 0;
};

inline int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// tinyproxy on 127.0.0.1, in the foreground, with Basic authentication when a user is given.
class Tinyproxy {
public:
    Tinyproxy(const std::string& user = "", const std::string& password = "") {
        for (int attempt = 0; attempt < 3 && !m_process; ++attempt) {
            m_port = FreeLoopbackPort();
            std::string conf = m_dir / "tinyproxy.conf";
            std::string text = "Port " + std::to_string(m_port) +
                               "\nListen 127.0.0.1\nTimeout 15\nMaxClients 16\nLogLevel Info\n";
            if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
            testsupport::WriteFile(conf, text);
            auto p = std::make_unique<Process>(
                std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, m_dir / "tinyproxy.log");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline && !CanConnect(m_port))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (CanConnect(m_port)) m_process = std::move(p);
        }
        if (!m_process) throw std::runtime_error("tinyproxy did not start");
    }
    ~Tinyproxy() {
        if (m_process) kill(m_process->pid(), SIGTERM);
    }
    int port() const { return m_port; }
    std::string Log() const { return testsupport::ReadFile(m_dir / "tinyproxy.log"); }

private:
    testsupport::TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<Process> m_process;
};

// A throw-away CA and a certificate it signed for the given DNS name.
class RelayPki {
public:
    explicit RelayPki(const std::string& name) {
        const std::string d = m_dir.path();
        auto run = [](const std::string& cmd) {
            if (testsupport::RunCommand(cmd + " >/dev/null 2>&1") != 0)
                throw std::runtime_error("failed: " + cmd);
        };
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
            "/ca.crt -days 2 -subj '/CN=throwaway relay CA'");
        run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/relay.key -out " + d +
            "/relay.csr -subj '/CN=" + name + "'");
        testsupport::WriteFile(d + "/ext.cnf", "subjectAltName=DNS:" + name + "\n");
        run("openssl x509 -req -in " + d + "/relay.csr -CA " + d + "/ca.crt -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/relay.crt -days 2 -extfile " + d + "/ext.cnf");
    }
    std::string ca() const { return m_dir / "ca.crt"; }
    std::string cert() const { return m_dir / "relay.crt"; }
    std::string key() const { return m_dir / "relay.key"; }

private:
    testsupport::TempDir m_dir;
};

}  // namespace peerfix
