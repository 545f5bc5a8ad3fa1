#pragma once
// One path of a file-system event as the controller handles it, and the
// flags that go with it to FolderWatch::PostFSEvent.
//
// Threads: values; built and read on the core thread (the entry pointers are
// the tree's), copied into the check jobs.

#include <cstdint>
#include <memory>
#include <string>

#include "core/files/folder/ScanContext.h"
#include "util/path/PathVector.h"

class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;

struct FSEvent {
    FSEvent() = default;
    // Looks the entry and its parent up in the controller's tree.
    FSEvent(const std::string& fullPath, const SyncFilesController& controller);
    FSEvent(SyncFileEntry* entry, const SyncFilesController& controller);
    // The lookup's path, looked up in the tree as above.
    FSEvent(std::shared_ptr<SyncFileInfo> lookup, const SyncFilesController& controller);
    FSEvent(std::shared_ptr<SyncFileInfo> lookup, SyncFileEntry* entry, const SyncFilesController& controller);

    // Absolute.
    std::string path;
    // Relative to the folder root.
    PathVectorT<std::string> relPath;
    SyncFileEntry* entry = nullptr;
    SyncFileEntry* parent = nullptr;
    std::shared_ptr<SyncFileInfo> info;
};

// Strictly below root, by whole path components.
bool IsPathStrictlyInside(const std::string& path, const std::string& root, char delimiter);

struct FSEventPostOptions {
    // Always through a check job, even with a lookup.
    uint8_t check_on_worker = 0;
    // The check job tells the folder scanner the path was processed.
    uint8_t from_scanner = 0;
    // An unknown parent's repost is followed by the event's own.
    uint8_t repost_self = 0;
    // A missing path counts as removed only while the folder's drive is
    // there (events without a parent entry and not from a notification).
    uint8_t verify_removal = 0;
    uint8_t ignored = 0;
    // ignored replaces PostFSEvent's ignore test.
    uint8_t ignored_set = 0;
    // How many checks of the path in a row found their entry outdated.
    uint8_t outdated_reposts = 0;
    ScanContext scan;
};
