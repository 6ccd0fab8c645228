// The settings loader, judged against the key = value files a user would write.
#include "client/core/daemon/settings.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// The loaded values at one moment, as plain copies that the table checks compare without touching
// the singleton. Take() fills it with a braced list, which goes by position: keep the members in
// the order of that list, since two swapped strings would still compile and make the checks
// compare the wrong setting.
struct Snapshot {
    std::string db, fstat, filter, system_filter, log, session, server_ip, client_name;
    size_t workers;
    int ui_port, server_port;
    bool is_daemon, use_ssl;
};

// Reads the singleton through its public getters, after a load has finished. The path getters
// return a ustring by value, so the pointer from c_str_utf8() dies with the temporary; the
// std::string member copies the characters before that happens.
Snapshot Take() {
    Settings& s = Settings::getInstance();
    return {s.getDbPath().c_str_utf8(),
            s.getFStatDbPath().c_str_utf8(),
            s.getFilterDbPath().c_str_utf8(),
            s.getSystemFilterPath().c_str_utf8(),
            s.getLogFilePath().c_str_utf8(),
            s.getSession().c_str_utf8(),
            s.getServerIp().c_str_utf8(),
            s.getClientName().c_str_utf8(),
            s.getWorkerCount(),
            s.getUIPort(),
            s.getServerPort(),
            s.isDaemon(),
            s.useSSL()};
}

// Settings is one object for the whole process, so each test has to start from the defaults and
// leave them behind. The folder is a member, so googletest gives every test its own, because it
// builds a new fixture object per test.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { Settings::getInstance().resetForTest(); }
    void TearDown() override { Settings::getInstance().resetForTest(); }
    // Writes the text over the same daemon.conf and loads it; 0 means the file was applied, -1
    // that it was refused. It does not reset first, so a test that loads several texts and expects
    // defaults in between must call resetForTest() itself.
    int Load(const std::string& text) {
        testsupport::WriteFile(dir / "daemon.conf", text);
        return Settings::getInstance().loadConfigSettings(ustring((dir / "daemon.conf").c_str()));
    }
    testsupport::TempDir dir;
};

// Both failing loads, an empty path and a path that does not exist, come first on purpose: the
// defaults checked below must be what is left after a failed load, not just what a fresh object
// holds.
TEST_F(SettingsTest, DefaultsWithoutAFile) {
    EXPECT_EQ(Settings::getInstance().loadConfigSettings(ustring("")), -1);
    EXPECT_EQ(Settings::getInstance().loadConfigSettings(ustring("/nonexistent/daemon.conf")), -1);
    Settings& s = Settings::getInstance();
    EXPECT_EQ(std::string(s.getDbPath().c_str_utf8()), "/tmp/db.sqlite");
    EXPECT_EQ(std::string(s.getPidFilePath().c_str_utf8()), "/var/run/nerovane-daemon.pid");
    EXPECT_EQ(std::string(s.getLogFilePath().c_str_utf8()), "/var/log/nerovane-daemon.log");
    EXPECT_EQ(std::string(s.getLogLevelFilePath().c_str_utf8()), "/var/log/nerovane-daemon.debug");
    EXPECT_EQ(std::string(s.getFStatDbPath().c_str_utf8()), "/tmp/file-status.sqlite");
    EXPECT_EQ(std::string(s.getFilterDbPath().c_str_utf8()), "/tmp/filter.sqlite");
    EXPECT_EQ(std::string(s.getSystemFilterPath().c_str_utf8()), "/tmp/filter");
    EXPECT_EQ(s.getWorkerCount(), 3u);
    EXPECT_EQ(std::string(s.getSocketPath().c_str_utf8()), "/tmp/nerovane-socket");
    EXPECT_EQ(std::string(s.getUISocketPath().c_str_utf8()), "/tmp/nerovane-ui-socket");
    EXPECT_EQ(s.getUIPort(), 1024);
    EXPECT_TRUE(s.isDaemon());
    EXPECT_EQ(std::string(s.getClientName().c_str_utf8()), "user");
    EXPECT_FALSE(s.useSSL());
    // Session, port and address get defaults that cannot reach a server; a file has to supply
    // them. The other defaults are usable paths and numbers.
    EXPECT_EQ(std::string(s.getSession().c_str_utf8()), "InvalidSession");
    EXPECT_EQ(s.getServerPort(), 0);
    EXPECT_EQ(std::string(s.getServerIp().c_str_utf8()), "InvalidAddress");
}

// Each row is one file text, the expected return code and a check on the values afterwards.
// Failing rows check for the default, which shows that a refused value neither sticks nor gets
// clamped: 65 workers give 3, not 64.
TEST_F(SettingsTest, FileValuesReplaceDefaults) {
    struct Case {
        const char* text;
        int rc;
        // A plain function pointer, so the lambdas in the table cannot capture; whatever they
        // compare has to come in through the Snapshot.
        void (*check)(const Snapshot&);
    };
    const Case cases[] = {
        {"db_path = /d\nfstat_db_path = /f\nfilter_db_path = '/g h'\nsystem_filter_path = /s\n"
         "log_file_path = /l\nsession = tok\nserver_ip = 10.0.0.1\nserver_port = 443\n"
         "client_name = \"my pc\"\n",
         0,
         [](const Snapshot& s) {
             EXPECT_EQ(s.db, "/d");
             EXPECT_EQ(s.fstat, "/f");
             // Quotes, single here and double for client_name, are stripped and keep the space
             // inside the value. Without them a space ends the value, and the row "/d trailing"
             // near the end of the table fails for that reason.
             EXPECT_EQ(s.filter, "/g h");
             EXPECT_EQ(s.system_filter, "/s");
             EXPECT_EQ(s.log, "/l");
             EXPECT_EQ(s.session, "tok");
             EXPECT_EQ(s.server_ip, "10.0.0.1");
             EXPECT_EQ(s.server_port, 443);
             EXPECT_EQ(s.client_name, "my pc");
         }},
        {"worker_count = 5\n", 0, [](const Snapshot& s) { EXPECT_EQ(s.workers, 5u); }},
        {"worker_count = 2\n", 0, [](const Snapshot& s) { EXPECT_EQ(s.workers, 2u); }},
        {"worker_count = 64\n", 0, [](const Snapshot& s) { EXPECT_EQ(s.workers, 64u); }},
        // worker_count - 1 workers run: below 2 nothing would sync. A count outside 2 to 64,
        // or one that is no whole number, fails the load and nothing of the file applies.
        {"db_path = /d\nworker_count = 1\n", -1,
         [](const Snapshot& s) {
             EXPECT_EQ(s.workers, 3u);
             // The db_path line was valid and came before the bad one, yet the default stands:
             // values take effect when the whole file has been accepted, not line by line.
             EXPECT_EQ(s.db, "/tmp/db.sqlite");
         }},
        {"worker_count = -1\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.workers, 3u); }},
        {"worker_count = 0\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.workers, 3u); }},
        {"worker_count = 65\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.workers, 3u); }},
        {"worker_count = 99999999999\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.workers, 3u); }},
        {"worker_count = many\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.workers, 3u); }},
        {"worker_count = 4x\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.workers, 3u); }},
        {"is_daemon = TRUE\nuse_ssl = true\n", 0,
         [](const Snapshot& s) {
             // The comparison with "true" is case-sensitive. The default is true, so false here
             // proves that TRUE was read and taken as not true, rather than skipped; such a word
             // does not fail the load either.
             EXPECT_FALSE(s.is_daemon);
             EXPECT_TRUE(s.use_ssl);
         }},
        // A notification port that is no port would send every notification nowhere.
        {"ui_port = abc\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.ui_port, 1024); }},
        {"ui_port = 0\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.ui_port, 1024); }},
        {"ui_port = 65536\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.ui_port, 1024); }},
        {"ui_port = 4000\nui_port = 4001\n", 0, [](const Snapshot& s) { EXPECT_EQ(s.ui_port, 4001); }},
        {"db_path = \"\"\n", 0, [](const Snapshot& s) { EXPECT_EQ(s.db, "/tmp/db.sqlite"); }},
        {"# a comment\n\nno_such_key = 1\n", 0,
         [](const Snapshot& s) { EXPECT_EQ(s.db, "/tmp/db.sqlite"); }},
        // One bad line rejects the whole file, the lines before it too.
        {"db_path = /d\nworker_count = 5\nthis line has no equals sign\n", -1,
         [](const Snapshot& s) {
             EXPECT_EQ(s.db, "/tmp/db.sqlite");
             EXPECT_EQ(s.workers, 3u);
         }},
        {"db_path =\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.db, "/tmp/db.sqlite"); }},
        {"db_path = /d trailing\n", -1, [](const Snapshot& s) { EXPECT_EQ(s.db, "/tmp/db.sqlite"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Without this reset the rows would see each other's values: worker_count = 64 loads fine,
        // and the failing row after it expects the default 3.
        Settings::getInstance().resetForTest();
        EXPECT_EQ(Load(c.text), c.rc);
        // Runs even when the return code was wrong, because EXPECT_EQ does not end the test; the
        // trace with the file's text tells which row a failure belongs to.
        c.check(Take());
    }
}

// A load that fails says why and where; keys the daemon does not know are named with their
// line, and the rest of the file still applies.
TEST_F(SettingsTest, FailuresAndUnknownKeysAreNamed) {
    Settings& s = Settings::getInstance();
    struct Case {
        const char* text;
        // For a failing load this is the start of the message, not necessarily all of it.
        const char* error;  // "" for a load that succeeds
    };
    const Case cases[] = {
        {"a = 1\nlog_file_path = /my logs/d.log\n", "line 2: text after the value"},
        {"worker_count\n", "line 1: no '=' after the key"},
        {"# one\n\nworker_count = 1\n",
         "line 3: worker_count must be a whole number from 2 to 64 (worker_count - 1 workers "
         "run), not '1'"},
        {"ui_port = 80x\n", "line 1: ui_port must be a whole number from 1 to 65535, not '80x'"},
        {"worker_count = 4\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Load(c.text), *c.error ? -1 : 0);
        // rfind with position 0 can match at the start alone, which makes this a prefix test. An
        // empty prefix matches every string, hence the separate check below for loads that
        // succeed. That row follows failing ones, so it also shows that a good load clears the old
        // error.
        EXPECT_EQ(s.loadError().rfind(c.error, 0), 0u) << s.loadError();
        if (!*c.error) {
            EXPECT_TRUE(s.loadError().empty());
        }
    }

    // No line can be named when the file does not open, so the message is the system's text for
    // the error.
    EXPECT_EQ(s.loadConfigSettings(ustring((dir / "missing.conf").c_str())), -1);
    EXPECT_EQ(s.loadError(), "No such file or directory");

    ASSERT_EQ(Load("worker_cuont = 5\nworker_count = 4\n# x\nui-port = 9\n"), 0);
    EXPECT_EQ(s.getWorkerCount(), 4u);
    EXPECT_EQ(s.loadWarnings(),
              (std::vector<std::string>{"line 1: unknown key 'worker_cuont' ignored",
                                        "line 4: unknown key 'ui-port' ignored"}));
}

// The trust store is the system's until the file names a CA file, a CA folder or both.
TEST_F(SettingsTest, TrustStorePair) {
    Settings& s = Settings::getInstance();
    // Two empty strings stand for the system's store; the file below then sets both, the second
    // with a space that needs the quotes.
    EXPECT_TRUE(s.getCAFile().empty());
    EXPECT_TRUE(s.getCAPath().empty());
    EXPECT_EQ(Load("ca_file = /etc/our-ca.pem\nca_path = '/etc/our certs'\n"), 0);
    EXPECT_EQ(std::string(s.getCAFile().c_str_utf8()), "/etc/our-ca.pem");
    EXPECT_EQ(std::string(s.getCAPath().c_str_utf8()), "/etc/our certs");
}

// Paths are the folder the daemon starts in joined with what the file says, once, at the load:
// a later change of the current folder moves none of them. "." and empty components go, ".."
// stays (only the file system knows where it leads), and so does a trailing '/'; absolute paths
// and empty values stay as they are.
TEST_F(SettingsTest, RelativePathsAreTakenFromTheStartFolder) {
    // The current folder belongs to the whole process, so it is remembered here and restored after
    // the load.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    struct Case {
        const char* key;
        const char* value;
        std::string expected;  // relative to the start folder, or absolute
        // A pointer to the getter, so that one loop can check every key; the call below is
        // (s.*c.get)().
        ustring (Settings::*get)() const;
    } cases[] = {
        {"log_file_path", "daemon.log", "daemon.log", &Settings::getLogFilePath},
        {"log_level_file_path", "./conf//levels", "conf/levels", &Settings::getLogLevelFilePath},
        {"fstat_db_path", "state/../fstat.sqlite", "state/../fstat.sqlite",
         &Settings::getFStatDbPath},
        {"filter_db_path", "/abs/filter.sqlite", "/abs/filter.sqlite", &Settings::getFilterDbPath},
        {"system_filter_path", "system.filter", "system.filter", &Settings::getSystemFilterPath},
        {"db_path", "db.sqlite", "db.sqlite", &Settings::getDbPath},
        {"pid_file_path", "d.pid", "d.pid", &Settings::getPidFilePath},
        {"socket_path", "s", "s", &Settings::getSocketPath},
        {"ui_sock_path", "run/", "run/", &Settings::getUISocketPath},
        {"ca_file", "ca.pem", "ca.pem", &Settings::getCAFile},
        {"ca_path", ".", "", &Settings::getCAPath},
    };
    std::string text;
    // All rows go into one file, each value in single quotes, for example: log_file_path =
    // 'daemon.log'.
    for (const Case& c : cases) text += std::string(c.key) + " = '" + c.value + "'\n";
    testsupport::WriteFile(dir / "daemon.conf", text);
    Settings& s = Settings::getInstance();
    // The settings file itself is named by a relative path too, and getSettingsFilePath() is
    // expected to return it joined with the start folder.
    ASSERT_EQ(s.loadConfigSettings(ustring("./daemon.conf")), 0) << s.loadError();
    // Leaves the start folder before any getter is called. A path that was joined at the time of
    // reading instead of at the load would now come out under the wrong folder.
    ASSERT_EQ(chdir(cwd), 0);
    // The temporary folder may be reached through a symbolic link, while the expected paths use
    // the folder's real name, so the links are resolved before comparing.
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const std::string start = real;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Three cases: "/abs/filter.sqlite" stays as it is; the empty expectation for ca_path =
        // '.' means the start folder itself, with no '/' added; "conf/levels" becomes start +
        // "/conf/levels". Reading index 0 of an empty std::string is allowed and yields the null
        // character, so the first test is fine for ca_path.
        const std::string want = c.expected[0] == '/' ? c.expected
                                 : c.expected.empty() ? start
                                                      : start + "/" + c.expected;
        EXPECT_EQ(std::string((s.*c.get)().c_str_utf8()), want);
    }
    EXPECT_EQ(std::string(s.getSettingsFilePath().c_str_utf8()), start + "/daemon.conf");
    EXPECT_EQ(std::string(s.getClientName().c_str_utf8()), "user") << "no path: untouched";
}

// A line far longer than the reader's pieces is still one line: its tail never becomes a key.
TEST_F(SettingsTest, LongLineNeverSpillsIntoAKey) {
    // The line ends in "worker_count=7", which would be a valid setting if a reader took the tail
    // for a new line: the count would then be 7 instead of 3. The value is 9000 x plus those 14
    // characters, and the length check shows that nothing was cut off. An '=' inside a value is
    // thus part of it.
    std::string text = "client_name = " + std::string(9000, 'x') + "worker_count=7\n";
    EXPECT_EQ(Load(text), 0);
    EXPECT_EQ(Settings::getInstance().getWorkerCount(), 3u);
    EXPECT_EQ(Settings::getInstance().getClientName().length(), 9000u + 14u);
}

}  // namespace
