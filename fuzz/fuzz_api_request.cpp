// A local API request made of any bytes: the first byte picks the HTTP verb
// and the body's Content-Type; the rest up to the first newline is the
// target (query included), the rest after it the body. The request is read
// as the server reads it, its body is parsed, body fields are merged over
// the query's as the connection merges them, and the result goes through the
// REST router (the REST v3 table and a group of routes with path parameters
// whose handlers run every REST parameter reader) and the APIv1 transfer
// selector. No core exists: the resources answer 503.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "api/EntityBridge.h"
#include "api/RestReplies.h"
#include "api/RestRouter.h"
#include "api/TransferSelector.h"
#include "FuzzRequestFeed.h"
#include "net/http/ServerRequest.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace {

void CheckApiRequest(bool ok) {
    if (!ok) std::abort();
}

const char* const kApiFuzzVerbs[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "PATCH"};
const char* const kApiFuzzTypes[] = {"application/json", "application/x-www-form-urlencoded",
                                     "multipart/form-data; boundary=b", "text/plain"};

// Reads every parameter with every reader; the results must be in range.
int ReadEveryApiParam(uintptr_t, int, BencodedDict& params, std::string& contentType, std::string& body,
                      SyncApiConnection*) {
    const BencodedDict copy = params;
    if (copy.GetType() == BENC_DICT) {
        for (const auto& entry : copy.GetDictMap()) {
            const char* name = entry.first.c_str();
            bool flag = false;
            std::string text;
            int64_t number = 0;
            uint64_t unsignedNumber = 0;
            std::vector<std::string> texts;
            std::vector<int64_t> numbers;
            CheckApiRequest(SyncApiCommon::ReadBoolParam(name, params, &flag) <= 3);
            CheckApiRequest(SyncApiCommon::ReadTextParam(name, params, &text) <= 3);
            CheckApiRequest(SyncApiCommon::ReadInt64Param(name, params, &number) <= 3);
            CheckApiRequest(SyncApiCommon::ReadUInt64Param(name, params, &unsignedNumber) <= 3);
            CheckApiRequest(SyncApiCommon::ReadTextListParam(name, params, &texts) <= 3);
            CheckApiRequest(SyncApiCommon::ReadInt64ListParam(name, params, &numbers) <= 3);
            const size_t count = SyncApiCommon::ParamValueCount(name, params);
            CheckApiRequest(texts.size() <= count && numbers.size() <= count);
            for (size_t i = 0; i <= count; ++i) SyncApiCommon::ParamValueAt(name, i, params);
            int32_t small = 0;
            SyncApiCommon::ValueToInt32(entry.second, &small);
            SyncApiCommon::ValueToText(entry.second, &text);
        }
    }
    BencodedDict error;
    const int status = SyncApiCommon::CheckUnexpectedParameters(error, {"a", "b"}, params);
    CheckApiRequest(status == 0 || status == 400);
    SyncApiCommon::JsonReply(error, contentType, body);
    return 200;
}

const SyncApiCommon::RestRouteItem kApiFuzzRoutes[] = {
    {SyncApiCommon::kVerbGet, "/fz/{a}/x", &ReadEveryApiParam, 1},
    {SyncApiCommon::kVerbPatch, "/fz/{a}/{b}/y", &ReadEveryApiParam, 2},
    {SyncApiCommon::kVerbPost, "/fz/", &ReadEveryApiParam, 3},
    {SyncApiCommon::kVerbPut, "/fz/p", &ReadEveryApiParam, 4},
};

// Feeds the bytes as a pipe does (windows filled in place); true when the
// request was delivered sound.
bool ReadApiRequest(const std::string& raw, HttpServer::Request& request, const int& deliveries) {
    std::vector<uint8_t> bytes(raw.begin(), raw.end());
    std::span<uint8_t> piece(bytes.data(), bytes.size());
    SocketPipe::WriteContinue window;
    FeedRequestSlice(request, piece, window, deliveries);
    if (deliveries == 0) request.FinishAtClose();
    return deliveries == 1 && request.errorCode == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SyncApiCommon::RouteGroup* fuzzGroup = [] {
        SyncApiCommon::RegisterRestRoutes();
        return new SyncApiCommon::RouteGroup(kApiFuzzRoutes, std::size(kApiFuzzRoutes));
    }();
    (void)fuzzGroup;
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t newline = input.find('\n');
    std::string target = input.substr(0, newline);
    const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    // The request line is three words: no blanks inside the target.
    for (char& c : target)
        if (c == ' ' || c == '\r' || c == '\t') c = '+';
    if (target.empty()) target = "/";
    const std::string raw = std::string(kApiFuzzVerbs[mode & 7]) + " " + target + " HTTP/1.1\r\nContent-Type: " +
                            kApiFuzzTypes[(mode >> 3) & 3] + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    int deliveries = 0;
    HttpServer::Request request([&deliveries](HttpIncomingMessage*) { ++deliveries; }, nullptr);
    if (!ReadApiRequest(raw, request, deliveries)) return 0;

    // Body fields win over query parameters of the same name.
    BencodedDict params;
    request.ParseBody(params);
    if (request.params.GetType() == BENC_DICT) {
        for (const auto& entry : request.params.GetDictMap()) params.Emplace(entry.first, BencEntity(entry.second));
    }
    const BencodedDict merged = params;

    std::string contentType = "application/json";
    std::string reply;
    const int status =
        SyncApiCommon::RouteRequest(request.path, request.method, mode >> 7, params, contentType, reply, nullptr);
    CheckApiRequest(status == 0 || status == 200 || status == 503);
    CheckApiRequest(params.Get("##PATH") != nullptr && params.Get("##METHOD") != nullptr);
    const std::string path = request.path.substr(0, request.path.find('?'));
    if (merged.Get("##PATH") == nullptr) CheckApiRequest(params.GetString("##PATH") == path);
    SyncApiCommon::IsRestPath(request.path);

    const TransferSelector selector(merged);
    TransferSelector::ParseDecimal(merged.GetString("jrid"));
    TransferSelector::LastComponent(merged.GetString("path"));
    CheckApiRequest(FindFolder(merged) == nullptr && FindJob(merged) == nullptr);
    BencToSafeJson(merged);
    return 0;
}
