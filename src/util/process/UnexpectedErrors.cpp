#include "util/process/UnexpectedErrors.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "util/print/LogPrint.h"

namespace UnexpectedErrors {

const char kTunnel[] = "Tunnel";
const char kBencodingDecode[] = "BencodingDecode";
const char kCompression[] = "Compression";
const char kEncryption[] = "Encryption";
const char kPieceChecksum[] = "PieceChecksum";
const char kTorrentTimeout[] = "TorrentTimeout";
const char kHTTPIncompleteResponse[] = "HTTPIncompleteResponse";
const char kMTLongTask[] = "MTLongTask";

namespace {

// In the order "all" arms them.
const char* const kAllNames[] = {
    kTunnel,        kBencodingDecode, kCompression,           kEncryption,
    kPieceChecksum, kTorrentTimeout,  kHTTPIncompleteResponse, kMTLongTask,
};

// Written only by Init during start-up; read without a lock afterwards.
constinit std::vector<const char*> g_armed;

std::string ToLowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Names a word gives: all eight for "all", one name, or none.
void AppendNamesOf(const std::string& word, std::vector<const char*>& out) {
    if (word == "all") {
        out.insert(out.end(), std::begin(kAllNames), std::end(kAllNames));
        return;
    }
    for (const char* name : kAllNames) {
        if (ToLowerAscii(name) == word) {
            out.push_back(name);
            return;
        }
    }
    LogPrint(LOG_FILES, "Unexpected errors: unexpected unknown error value %S", word.c_str());
}

}  // namespace

void Init() {
    const char* env = std::getenv("ORVANTI_SYNC_UNEXPECTED_ERRORS");
    const std::string value = ToLowerAscii(env ? env : "");

    std::vector<const char*> given;
    for (size_t i = 0; i < value.size();) {
        if (!IsWordChar(value[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < value.size() && IsWordChar(value[j])) ++j;
        AppendNamesOf(value.substr(i, j - i), given);
        i = j;
    }

    std::vector<const char*> armed;
    if (!value.empty() && value[0] == '-') {
        armed.assign(std::begin(kAllNames), std::end(kAllNames));
        for (const char* name : given) {
            auto it = std::find(armed.begin(), armed.end(), name);
            if (it != armed.end()) armed.erase(it);
        }
    } else {
        armed = std::move(given);
    }
    g_armed = std::move(armed);

    std::string joined;
    for (const char* name : g_armed) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    LogPrint(LOG_FILES, "Unexpected errors: will fail on: %S", joined.c_str());
}

void Check(const char* name) {
    for (const char* armed : g_armed) {
        if (armed == name) {
            LogPrint(LOG_FILES, "Unexpected errors: unexpected error %S, stop", name);
            AssertFailed(QS_ASSERT_SOURCE("core/UnexpectedErrors"), 117, kAssertCode);
        }
    }
}

const std::vector<const char*>& GetArmedList() { return g_armed; }

}  // namespace UnexpectedErrors
