/*
 * Serves the UI's own pages to a page host. A request's address is turned into a path, the path is
 * looked up in the HTML UI storage, and the answer, either a head with the file's bytes or a 404,
 * is complete before the host's task hears of it. The task then gets either the error alone, or
 * the head, the bytes and the end.
 */
#include "gui/desktop-ui/SyncUISchemeHandler.h"

#include "gui/desktop-ui/HtmlUIStorage.h"
#include "util/codec/TextCodecs.h"

namespace {

constexpr std::string_view kSchemeAddressPrefix = "trovelui://sync";

struct SchemeTypeRow {
    const char* ending;
    const char* type;
};

// Tested in order; the first ending that matches wins.
constexpr SchemeTypeRow kSchemeContentTypes[] = {
    {".html", "text/html"},  {".js", "application/javascript"}, {".css", "text/css"},
    {".png", "image/png"},   {".gif", "image/gif"},              {".jpg", "image/jpg"},
    {".jpeg", "image/jpeg"}, {".bmp", "image/bmp"},              {".json", "application/json"},
    {".svg", "image/svg+xml"},
};
constexpr const char* kSchemeOtherType = "text/html";

}  // namespace

SyncSchemeHandlerTask::SyncSchemeHandlerTask(const std::string& url) { PerformWithUrl(url); }

const char* SyncSchemeHandlerTask::ContentTypeOf(const std::string& path) {
    for (const SchemeTypeRow& row : kSchemeContentTypes)
        if (path.ends_with(row.ending)) return row.type;
    return kSchemeOtherType;
}

std::string SyncSchemeHandlerTask::PathOf(const std::string& url) {
    // Pages of this host only: any other address has no file here.
    if (!url.starts_with(kSchemeAddressPrefix) || url.size() == kSchemeAddressPrefix.size() || url[kSchemeAddressPrefix.size()] != '/') return std::string();
    const size_t end = url.find_first_of("?#", kSchemeAddressPrefix.size());
    bool ok = true;
    std::string path = UrlDecode(std::string_view(url).substr(kSchemeAddressPrefix.size(), end - kSchemeAddressPrefix.size()), &ok);
    return ok ? path : std::string();
}

void SyncSchemeHandlerTask::PerformWithUrl(const std::string& url) {
    const std::string path = PathOf(url);
    // The storage refuses a ".." component; a read never leaves the UI's files.
    if (path.empty() || !HtmlUIStorage::GetInstance()->GetFile(path, data_)) {
        // Whatever a failed read left behind is dropped, so a failed answer carries no bytes; the
        // non-zero code is what hasError() tests.
        data_.clear();
        error_.code = kNotFound;
        error_.url = url;
        return;
    }
    response_.url = url;
    response_.status = 200;
    response_.httpVersion = "1.1";
    response_.headers = {
        {"Content-Type", ContentTypeOf(path)},
        {"Content-Length", std::to_string(data_.size())},
        // The same for every file, images included.
        {"Content-Encoding", "UTF-8"},
    };
}

void SyncUISchemeHandler::StartTask(SchemeTask& task) {
    const SyncSchemeHandlerTask answer(task.RequestUrl());
    if (answer.hasError()) {
        task.DidFailWithError(answer.error());
        return;
    }
    task.DidReceiveResponse(answer.response());
    task.DidReceiveData(answer.data());
    task.DidFinish();
}
