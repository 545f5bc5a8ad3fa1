/*
 * Keeps one yes/no flag for the user interface, reads it from a bencoded dictionary and writes it
 * back in the same form. Each accessor first asks the owning folder whether the access is
 * expected, reports it if not, and then reads or sets the flag regardless.
 */
#include "core/files/folder/FolderUIData.h"

#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kSource = QS_ASSERT_SOURCE("core/FolderUIData");
constexpr int kLineRead = 33;
constexpr int kLineWrite = 40;
constexpr const char* kShownKey = "wasRoChangesNotifShown";

void CheckAccess(const FolderUIDataOwner* folder, int line) {
    if (folder != nullptr && folder->IsUIDataAccessUnexpected()) ReportAssertFailure(kSource, line, kAssertCode);
}

}  // namespace

FolderUIData::FolderUIData(FolderUIDataOwner* folder) : folder_(folder) {}

FolderUIData::FolderUIData(const BencEntity& saved, FolderUIDataOwner* folder) : folder_(folder) {
    // Anything but a dictionary leaves the flag at its default, false, so the notice counts as not
    // shown.
    if (saved.GetType() != BENC_DICT) return;
    const BencEntity* shown = static_cast<const BencodedDict&>(saved).Get(kShownKey);
    // Only the integer 1 counts: a text "1" or any other number is not a yes.
    const bool integer = shown != nullptr && (shown->GetType() == BENC_INT || shown->GetType() == BENC_BIGINT);
    wasRoChangesNotifShown_ = integer && shown->GetInt64(0) == 1;
}

void FolderUIData::Serialize(BencodeWriter& out) const {
    out.WriteRaw("d");
    out.WriteCString(kShownKey);
    // Written as an integer because the reading constructor accepts no other type; a set flag
    // gives d22:wasRoChangesNotifShowni1ee.
    out.WriteInt(wasRoChangesNotifShown_ ? 1 : 0);
    out.WriteRaw("e");
}

bool FolderUIData::GetWasRoChangesNotifShown() const {
    CheckAccess(folder_, kLineRead);
    return wasRoChangesNotifShown_;
}

void FolderUIData::SetWasRoChangesNotifShown(bool shown) {
    CheckAccess(folder_, kLineWrite);
    wasRoChangesNotifShown_ = shown;
}
