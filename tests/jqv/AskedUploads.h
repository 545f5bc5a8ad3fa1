#pragma once
// What the console actions ask of the feedback uploads, kept in order, for
// the tests of the actions' parsing; passed on to the real feedback manager
// when one is given (the tests whose uploads go to a server on loopback).
// Cancelling drops the records of the token.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jqv/FeedbackUploads.h"

namespace actionstest {

class AskedUploads final : public FeedbackUploads {
public:
    enum class Kind { kLogs, kEventsLogs, kErrorFilesList };
    struct Upload {
        Kind kind = Kind::kLogs;
        std::string server;
        std::string token;
        std::string pingUrl;
        bool includeFileTree = false;
        bool includeDumps = false;
        std::pair<int64_t, int64_t> interval{0, 0};
        std::vector<std::string> folders;
        std::shared_ptr<const BencodedDict> rules;
        bool estimate = false;
        ByteVector csv;
    };

    explicit AskedUploads(std::shared_ptr<FeedbackUploads> real = nullptr) : real_(std::move(real)) {}

    void StartLogsUpload(const std::string& server, const std::string& pingUrl, const std::string& token,
                         bool includeFileTree, std::pair<int64_t, int64_t> interval, bool includeDumps) override {
        Upload upload;
        upload.kind = Kind::kLogs;
        upload.server = server;
        upload.token = token;
        upload.pingUrl = pingUrl;
        upload.includeFileTree = includeFileTree;
        upload.interval = interval;
        upload.includeDumps = includeDumps;
        Add(std::move(upload));
        if (real_) real_->StartLogsUpload(server, pingUrl, token, includeFileTree, interval, includeDumps);
    }
    void StartEventsLogsUpload(const std::string& server, const std::string& token,
                               const std::vector<std::string>& folders, std::shared_ptr<const BencodedDict> rules,
                               bool estimate) override {
        Upload upload;
        upload.kind = Kind::kEventsLogs;
        upload.server = server;
        upload.token = token;
        upload.folders = folders;
        upload.rules = rules;
        upload.estimate = estimate;
        Add(std::move(upload));
        if (real_) real_->StartEventsLogsUpload(server, token, folders, std::move(rules), estimate);
    }
    void StartErrorFilesListUpload(const std::string& url, const std::string& token, ByteVector csv) override {
        Upload upload;
        upload.kind = Kind::kErrorFilesList;
        upload.server = url;
        upload.token = token;
        upload.csv = csv;
        Add(std::move(upload));
        if (real_) real_->StartErrorFilesListUpload(url, token, std::move(csv));
    }
    void CancelUploads(const std::string& token) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::erase_if(uploads_, [&](const Upload& upload) { return upload.token == token; });
        }
        if (real_) real_->CancelUploads(token);
    }

    std::vector<Upload> Uploads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return uploads_;
    }

private:
    void Add(Upload upload) {
        std::lock_guard<std::mutex> lock(mutex_);
        uploads_.push_back(std::move(upload));
    }

    std::shared_ptr<FeedbackUploads> real_;
    mutable std::mutex mutex_;
    std::vector<Upload> uploads_;
};

}  // namespace actionstest
