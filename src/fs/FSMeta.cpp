/*
 * Converts content hashes to text and back, reads the file kind out of a mode, and forwards
 * printing to the metadata set behind a handle. FSMetaImplBase builds on it: SetHash stores what
 * FormatHash makes, and GetAttributes hands that text to ParseHash. Input that does not parse is
 * reported and comes back as an empty pair.
 */
#include "fs/FSMeta.h"

#include "fs/ShareContext.h"
#include "logging/Log.h"
#include "util/codec/TextCodecs.h"
#include "util/string/StringHelpers.h"
#include "util/string/strfmt.h"

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;  // lenient: anything else counts as 0
}

void ReportBadMetaInput(int line) { ReportAssertFailure(QS_ASSERT_SOURCE("fs/FSMeta.cpp"), line, kAssertCode); }

}  // namespace

std::string FSMeta::ToString() const { return impl_ ? impl_->ToString() : std::string(); }

std::string FSMeta::Format() const { return impl_ ? impl_->Format() : std::string(); }

std::string FSMeta::FormatHash(const ByteVector& hash, uint32_t pieceCount) {
    std::string text = HexEncode(hash.data(), hash.size());
    text.push_back('-');
    text += StrFormat("%u", pieceCount);
    return text;
}

// With a hash length of 2, "AB01-3" gives the bytes AB 01 and count 3. Text without a dash gives
// count 0, which GetAttributes treats as having no hash.
std::pair<ByteVector, uint32_t> FSMeta::ParseHash(const ShareContext& ctx, std::string_view text) {
    const std::vector<std::string_view> pieces = SplitToViews(text, '-', 3);
    if (pieces.empty() || pieces.size() > 2) {
        ReportBadMetaInput(__LINE__);
        return {};
    }
    const std::string_view hex = pieces[0];
    ByteVector hash;
    hash.reserve(hex.size() / 2);
    // Digits are taken in pairs, so an odd last one is never read.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        hash.push_back(static_cast<uint8_t>(HexDigit(hex[i]) << 4 | HexDigit(hex[i + 1])));
    if (hash.size() != ctx.fileHashLength) {
        ReportBadMetaInput(__LINE__);
        return {};
    }
    uint32_t count = 0;
    if (pieces.size() == 2) {
        const std::string_view num = pieces[1];
        uint64_t value = 0;
        bool ok = !num.empty();
        for (char c : num) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            value = value * 10 + static_cast<uint64_t>(c - '0');
            // Testing after each digit keeps the 64-bit value from wrapping, however long the text
            // is.
            if (value > 0xFFFFFFFFu) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            ReportBadMetaInput(__LINE__);
            return {};
        }
        count = static_cast<uint32_t>(value);
    }
    return {std::move(hash), count};
}

// Permission bits are masked off first: 0x81A4 leaves 0x8000, a file.
FileType FSMeta::ModeToFileType(const FSMetaImplBase::Attributes& attributes) {
    switch (attributes.mode & 0xF000) {
        case 0xA000: return FT_SYMLINK;
        case 0x8000: return FT_FILE;
        case 0x4000: return FT_DIRECTORY;
        default: return FT_NONE;
    }
}
