// Pieces of the file-system layer shared by file-op.cpp and safe-path.cpp; not for callers.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <string>

#include "lib/file-op.h"

namespace fileop_detail {

// The process-wide mutex under which every rename of the daemon runs.
std::mutex& RenameMutex();

FILE_TYPE TypeOfMode(mode_t mode);
void FillInfo(const ustring& path, const struct stat& st, FILE_INFO& info);

// -100 for an errno that means a name or path is too long or refused, else -1.
int RenameResultOf(int err);

// Flushes the folder holding `path`, so that a rename into it survives a crash.
void SyncParentOf(const std::string& path);
void SyncFolderFd(int dirfd);

// The parent folder and last component of a path, trailing separators ignored.
void SplitPath(const std::string& p, std::string& parent, std::string& leaf);

// Removes everything inside the open folder `dirfd` without following links or leaving device
// `dev`; `shown` names the folder in log lines. 0, or -1 when anything stayed.
int RemoveContentsAt(int dirfd, dev_t dev, const std::string& shown);

}  // namespace fileop_detail
