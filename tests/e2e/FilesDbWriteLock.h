#pragma once
// Holds the write lock of every folder's files database below an agent's
// storage, as a long write would: no save of the agent's commits meanwhile.
// Test thread only.

#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace e2e {

class FilesDbWriteLock {
public:
    explicit FilesDbWriteLock(const std::string& storage) {
        static const std::regex name("[0-9A-F]{40}\\.[0-9]+\\.files2\\.db");
        for (const auto& item : std::filesystem::directory_iterator(storage)) {
            if (!std::regex_match(item.path().filename().string(), name)) continue;
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(item.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
                sqlite3_close(db);
                continue;
            }
            held_.push_back(db);
        }
    }
    ~FilesDbWriteLock() {
        for (sqlite3* db : held_) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
    }
    FilesDbWriteLock(const FilesDbWriteLock&) = delete;
    FilesDbWriteLock& operator=(const FilesDbWriteLock&) = delete;
    bool Held() const { return !held_.empty(); }

private:
    std::vector<sqlite3*> held_;
};

}  // namespace e2e
