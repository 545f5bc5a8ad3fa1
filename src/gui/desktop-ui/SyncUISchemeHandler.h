#pragma once
// The UI's own address scheme: a page host asks for "trovelui://sync/<name>"
// and the answer comes from the HTML UI storage (HtmlUIStorage), never from
// the disk behind the host's back. SyncSchemeHandlerTask builds one answer;
// SyncUISchemeHandler hands it to the host's task.
//
// Threads: the host calls on its own thread; the answer is built and handed
// over synchronously, before StartTask returns. Nothing is kept between
// requests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/memory/ByteVector.h"

// An answer's head: status 200, HTTP version "1.1", and the header fields
// "Content-Type", "Content-Length" and "Content-Encoding", in this order.
struct SchemeResponse {
    std::string url;
    int32_t status = 0;
    std::string httpVersion;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A failed load: code 404 with the address asked for.
struct SchemeError {
    int32_t code = 0;
    std::string url;
};

// One request of the page host.
class SchemeTask {
public:
    virtual ~SchemeTask() = default;
    virtual const std::string& RequestUrl() const = 0;
    virtual void DidReceiveResponse(const SchemeResponse& response) = 0;
    virtual void DidReceiveData(const ByteVector& data) = 0;
    virtual void DidFinish() = 0;
    virtual void DidFailWithError(const SchemeError& error) = 0;
};

class SyncSchemeHandlerTask {
public:
    static constexpr int32_t kNotFound = 404;

    // Holds its answer once made.
    explicit SyncSchemeHandlerTask(const std::string& url);

    const SchemeResponse& response() const { return response_; }
    const ByteVector& data() const { return data_; }
    const SchemeError& error() const { return error_; }
    bool hasError() const { return error_.code != 0; }

    // The Content-Type of a path by its ending (case counts); "text/html"
    // for any other.
    static const char* ContentTypeOf(const std::string& path);
    // The path of a "trovelui://sync/" address, percent-decoded, without
    // query and fragment; empty for any other address.
    static std::string PathOf(const std::string& url);

private:
    void PerformWithUrl(const std::string& url);

    SchemeResponse response_;
    ByteVector data_;
    SchemeError error_;
};

class SyncUISchemeHandler {
public:
    // Fails the task with the error, or hands it the response, all the bytes
    // in one piece and the end, in this order.
    void StartTask(SchemeTask& task);
    // An answer is never pending: nothing to stop.
    void StopTask(SchemeTask& /*task*/) {}
};
