/*
 * Hides secrets by scanning a log text once for key and value pairs and putting a fixed mask in
 * place of each sensitive value. The two archive functions read their source whole into memory,
 * pass it through that scan and write the result as a new archive with one entry.
 */
#include "feedback/LogMasking.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "fs/posix/LocalFS.h"
#include "util/archive/ZipArchive.h"
#include "util/bencode/BencRender.h"
#include "util/memory/DataSource.h"

namespace {

bool IsKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool EndsPlainValue(char c) {
    return c == '&' || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ',' || c == ';' || c == '\r' ||
           c == '\n';
}

constexpr std::string_view kMask = "***";

}  // namespace

// "copied" is the end of the input already dealt with. If "token" is sensitive,
// "x=1&token=abc&y=2" gives a value from 10 to 13: the first 10 characters and the mask are put
// out, copied becomes 13, and the tail "&y=2" follows after the loop.
std::string MaskSecretsInLogText(const std::string& text) {
    std::string out;
    size_t copied = 0;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (!IsKeyChar(text[i]) || (i > 0 && IsKeyChar(text[i - 1]))) {
            ++i;
            continue;
        }
        // A key starts here; a quote before it makes it a JSON key.
        size_t end = i;
        while (end < n && IsKeyChar(text[end])) ++end;
        const std::string_view key(text.data() + i, end - i);
        const bool quoted = i > 0 && text[i - 1] == '"' && end < n && text[end] == '"';
        size_t valueBegin = std::string::npos;
        size_t valueEnd = std::string::npos;
        if (quoted) {
            size_t at = end + 1;
            while (at < n && text[at] == ' ') ++at;
            if (at < n && text[at] == ':') {
                ++at;
                while (at < n && text[at] == ' ') ++at;
                if (at < n && text[at] == '"') {
                    valueBegin = at + 1;
                    valueEnd = valueBegin;
                    while (valueEnd < n && text[valueEnd] != '"' && text[valueEnd] != '\n') {
                        // Steps over the escaped character, so that \" inside a JSON value does
                        // not end it early and leave the rest unmasked.
                        if (text[valueEnd] == '\\' && valueEnd + 1 < n) ++valueEnd;
                        ++valueEnd;
                    }
                }
            }
        } else if (end < n && text[end] == '=') {
            valueBegin = end + 1;
            valueEnd = valueBegin;
            while (valueEnd < n && !EndsPlainValue(text[valueEnd])) ++valueEnd;
        }
        // Resumes after the key and not after its value, so a pair nested in the value is still
        // found: in "url=/p?token=abc" the scan goes on to "token".
        if (valueBegin == std::string::npos || valueEnd == valueBegin || !IsSensitiveKey(key)) {
            i = end;
            continue;
        }
        out.append(text, copied, valueBegin - copied);
        out.append(kMask);
        copied = valueEnd;
        i = valueEnd;
    }
    // A masked value always ends past 0, so 0 here means that nothing was replaced.
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

bool ZipMaskedFile(const std::string& sourcePath, const std::string& entryName, const std::string& archivePath) {
    size_t size = 0;
    char* data = LocalFS::ReadWholeFile(sourcePath.c_str(), &size, 0);
    if (data == nullptr) return false;
    const std::string masked = MaskSecretsInLogText(std::string(data, size));
    std::free(data);
    return ZipBuffer(ByteVector(masked), entryName, archivePath);
}

bool RezipMaskedArchive(const std::string& sourceArchive, const std::string& archivePath) {
    auto container = std::make_shared<FileData>(sourceArchive);
    if (container->GetError() != FileData::kOk) return false;
    ZipReader reader;
    reader.Open(container);
    // ZipBuffer writes a single entry, so a source with several could not be carried over whole.
    if (reader.status != ZipReader::kOk || reader.names.size() != 1) return false;
    ByteVector entry;
    if (!reader.ReadFile(reader.names.front(), entry, true)) return false;
    const std::string masked =
        MaskSecretsInLogText(std::string(reinterpret_cast<const char*>(entry.data()), entry.size()));
    // Drops the unmasked bytes before zipping, to keep the peak memory down.
    entry = ByteVector();
    return ZipBuffer(ByteVector(masked), reader.names.front(), archivePath);
}
