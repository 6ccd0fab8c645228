// A session's database folder in a temporary folder, its FileEventDB, and the outside views the
// tests judge it by: the sqlite3 command-line tool reading the file, and the signature folder
// as `find` lists it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>

#include "client/event-db.h"
#include "tests/support/temp_dir.h"

namespace eventdbtest {

inline std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

inline std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.insert(line);
    return out;
}

struct DbFolder {
    testsupport::TempDir dir;
    std::string dbDir = dir / "db";
    std::string dbPath = dbDir + "/event-db.sqlite";
    std::string signDir = dbDir + "/sign";
    std::string tmpDir = dir / "tmp";  // signature temporaries, on the same file system
    int tmpCount = 0;

    DbFolder() {
        mkdir(dbDir.c_str(), 0700);
        mkdir(tmpDir.c_str(), 0700);
    }

    // What another program reading the file sees (rows separated by '\n', columns by '|').
    std::string Cli(const std::string& sql) const {
        std::string out;
        int rc = testsupport::RunCommand(
            "sqlite3 -readonly " + ShellQuote(dbPath) + " " + ShellQuote(sql) + " 2>&1", &out);
        EXPECT_EQ(rc, 0) << sql << ": " << out;
        return out;
    }

    // Writes a signature temporary holding `content`.
    std::string WriteTemp(const std::string& content) {
        std::string path = tmpDir + "/sig" + std::to_string(++tmpCount);
        testsupport::WriteFile(path, content);
        return path;
    }

    std::set<std::string> SignFiles() const {
        std::string out;
        testsupport::RunCommand("cd " + ShellQuote(signDir) + " 2>/dev/null && find . -type f", &out);
        std::set<std::string> names;
        for (const std::string& l : Lines(out)) names.insert(l.substr(2));  // drop "./"
        return names;
    }

    // path_convert of every file row's id: the signature files the rows own.
    std::set<std::string> RowSignFiles() const {
        std::set<std::string> names;
        for (const std::string& id : Lines(Cli("SELECT id FROM eventinfo WHERE fileType = 0;"))) {
            char name[32];
            path_convert(std::stoull(id), name);
            names.insert(name);
        }
        return names;
    }

    // Rows whose parent folder has no row.
    std::set<std::string> RowsWithoutParent() const {
        const std::set<std::string> paths = Lines(Cli("SELECT path FROM eventinfo;"));
        std::set<std::string> orphans;
        for (const std::string& p : paths) {
            size_t slash = p.rfind('/');
            if (slash != std::string::npos && !paths.count(p.substr(0, slash))) orphans.insert(p);
        }
        return orphans;
    }

    std::string SignContent(const ustring& path, FileEventDB& db) const {
        ClientFileEventInfo info;
        if (db.getEventInfo(path, info) != 1 || info.signaturePath.empty()) return "<no row>";
        if (!testsupport::PathExists(info.signaturePath.c_str_utf8())) return "<absent>";
        return testsupport::ReadFile(info.signaturePath.c_str_utf8());
    }
};

inline ClientFileEventInfo Record(const std::string& path, uint64_t syncID, int fileType = 0,
                                  uint64_t size = 0, const std::string& sig = "") {
    ClientFileEventInfo r;
    r.path = path.c_str();
    r.fileType = fileType;
    r.isExist = 1;
    r.syncID = syncID;
    r.maxSyncID = syncID;
    r.fileSize = size;
    r.fileModTime = 1000 + static_cast<uint32_t>(syncID);
    r.fileCheckSum = ("sum-" + path).c_str();
    size_t slash = path.rfind('/');
    r.baseName = path.substr(slash == std::string::npos ? 0 : slash + 1).c_str();
    r.signaturePath = sig.c_str();
    return r;
}

}  // namespace eventdbtest
