// velmsyncd: the daemon's entry. Usage: velmsyncd [settings-file [ui-port]]
//
// Loads the settings, starts the file logger, prints the help text, starts the application
// object's control thread, listens for orders on the first free port above the user
// interface's port (127.0.0.1), greets the user interface with that port and then serves one
// order per connection until a "stop" order arrives.
//
// Exit status: 0 after a "stop"; 255 (-1) when the start fails before the application object
// exists (more than two arguments, a settings path that is not UTF-8 or too long, a logger that
// does not start); 1 when it fails after (no control thread, a UI port outside 1 to 65535, no
// free port, no user interface of this user to greet, the greeting not written).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <openssl/ssl.h>

#include "client/core/flusher.h"
#include "client/core/ipc.h"
#include "client/core/nerovane.h"
#include "client/core/settings.h"
#include "client/core/ui-ipc.h"
#include "lib/log.h"
#include "protocol/stream.h"
#include "ustring/ustring.h"

namespace {

const ustring& Comp() {
    static const ustring comp("client_debug");
    return comp;
}

// The longest settings path, in UTF-16 units.
constexpr size_t kMaxSettingsPathUnits = 8191;

void usage() {
    static const char* const kLines[] = {
        "* Controling application: ",
        "    Control <action>",
        "",
        "* Controling session: ",
        "    ControlSession <action> <session_id> ",
        "",
        "* Supported actions: ",
        "    stop",
        "    link",
        "    unlink",
        "    pause",
        "    resume",
        "    reload_setting",
        "    reload_session",
        "    add_session",
        "    remove_session",
        "",
    };
    for (const char* line : kLines) {
        fputs(line, stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
}

size_t Utf16Units(const ustring& s) {
    size_t n = 0;
    for (const char16_t* p = s.c_str_utf16(); *p; ++p) ++n;
    return n;
}

// Serves orders, one connection at a time, until a "stop" was carried out.
void serve(IPCListener& listener, Nerovane& app) {
    const uid_t self = getuid();
    for (;;) {
        if (!listener.isReady()) continue;
        int fd = listener.accept();
        if (fd < 0) continue;

        uid_t owner = 0;
        if (PeerUid(fd, owner) != 0 || owner != self) {
            VLOG(Logger::L_WARNING, Comp(),
                 "[WARNING] main(%d): an order connection of uid %d closed unanswered\n",
                 PeerUid(fd, owner) == 0 ? static_cast<int>(owner) : -1);
            IPCListener::CloseSocket(fd);
            continue;
        }
        OrderChannel ch;
        if (ch.Open(fd, true) != 0) {
            IPCListener::CloseSocket(fd);
            continue;
        }
        // No receive folder: an order never carries a file, and a binary value is refused.
        PStream stream;
        PObject order;
        if (stream.Recv(ch, order) != 0) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): Failed to recieve message from channel.\n");
            ch.Close();
            continue;
        }
        if (Logger::IsLogged(Logger::L_DEBUG, Comp())) {
            VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] main(%d): recieve msg >>> %s\n",
                 order.toMaskedString().c_str_utf8());
        }
        PObject reply;
        app.send_message(order, reply);
        if (order["action"].asString() == "stop") {
            ch.Close();
            return;
        }
        if (Logger::IsLogged(Logger::L_DEBUG, Comp())) {
            VLOG(Logger::L_DEBUG, Comp(), "[DEBUG] main(%d): send rsp <<< %s\n",
                 reply.toMaskedString().c_str_utf8());
        }
        if (stream.Send(ch, reply) != 0) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): Failed to send message from channel.\n");
        }
        ch.Close();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) return -1;
    setlocale(LC_ALL, "");
    OPENSSL_init_ssl(0, nullptr);

    Settings& settings = Settings::getInstance();
    if (argc >= 2) {
        ustring path(argv[1]);
        if (!ustring::is_valid(path) || Utf16Units(path) > kMaxSettingsPathUnits) return -1;
        settings.loadConfigSettings(path);
    }
    const int ui_port = argc == 3 ? atoi(argv[2]) : 1024;

    const ustring log_path = settings.getLogFilePath();
    const ustring level_path = settings.getLogLevelFilePath();
    if (Logger::Initialize(Logger::FILE_LOGGER, log_path, level_path, 50) < 0) {
        fprintf(stderr, "Nerovane: client is not enabled %s %s\n", log_path.c_str_utf8(),
                level_path.c_str_utf8());
        return -1;
    }
    settings.logLoadWarnings();
    UI_IPC::SetUIPort(settings.getUIPort());
    // Notifications go out from a thread of their own: no task waits for the user interface.
    UI_IPC::StartQueue();
    usage();

    int status = 0;
    {
        Nerovane app;
        IPCListener listener;
        IPCSender greeting;
        if (app.run() != 0) {
            status = 1;
        } else if (ui_port < 1 || ui_port > 65535) {
            VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): UI port %d is outside 1 to 65535\n",
                 ui_port);
            status = 1;
        } else {
            const int port = listener.prepare(ui_port + 1);
            if (port < 0) {
                VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): failed to listen on port local_port.\n");
                status = 1;
            } else if (!ListenerIsOurs(ui_port, "client_debug", "the greeting") ||
                       greeting.connect(ui_port) != 0) {
                VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): Failed to connect to port : %d\n",
                     ui_port);
                status = 1;
            } else {
                PObject hello;
                hello["daemon_port"] = port;
                if (greeting.send(hello) != 0) {
                    VLOG(Logger::L_ERR, Comp(), "[ERROR] main(%d): Failed to send message.\n");
                    status = 1;
                } else {
                    serve(listener, app);
                }
            }
        }
        listener.close();
        greeting.close();
        app.kill();
    }
    Flusher::getInstance().Stop();
    UI_IPC::StopQueue();
    Logger::Destroy();
    return status;
}
