// The folder's user-interface data: its stored form under "folderExData"
// and the report its accessors make when the folder does not expect them.

#include <gtest/gtest.h>

#include <string>

#include "core/files/folder/FolderUIData.h"
#include "fs/LineCapture.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/memory/ByteVector.h"

namespace folder_ui_data_test {

// Returns the exact stored bytes, so the tests can compare the bencoded form itself as well as the
// value read back.
std::string Saved(const FolderUIData& data) {
    BencodeWriter writer;
    data.Serialize(writer);
    const ByteVector& bytes = writer.Bytes();
    return std::string(bytes.begin(), bytes.end());
}

BencodedDict Decode(const std::string& text) { return BencodedDict(ByteVector(text)); }

TEST(FolderUIDataStored, RoundTripAndStoredValues) {
    FolderUIData fresh(nullptr);
    EXPECT_FALSE(fresh.GetWasRoChangesNotifShown());
    // The false value is written out as integer 0, not left out. The 22 is the length of the key.
    EXPECT_EQ(Saved(fresh), "d22:wasRoChangesNotifShowni0ee");
    fresh.SetWasRoChangesNotifShown(true);
    EXPECT_EQ(Saved(fresh), "d22:wasRoChangesNotifShowni1ee");
    EXPECT_TRUE(FolderUIData(Decode(Saved(fresh)), nullptr).GetWasRoChangesNotifShown());

    // Just the integer 1 reads as true. Other numbers such as 2 and -1, a text value and a missing
    // key fall back to false without an error.
    const struct {
        const char* stored;
        bool shown;
    } cases[] = {
        {"d22:wasRoChangesNotifShowni1ee", true},
        {"d22:wasRoChangesNotifShowni2ee", false},
        {"d22:wasRoChangesNotifShowni0ee", false},
        {"d22:wasRoChangesNotifShowni-1ee", false},
        {"d22:wasRoChangesNotifShown1:1e", false},  // text, not the integer
        {"d5:otheri1ee", false},
        {"de", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(FolderUIData(Decode(c.stored), nullptr).GetWasRoChangesNotifShown(), c.shown);
    }
    // A stored value that is not a dictionary must be accepted too and leaves the default.
    BencEntity notADict;
    notADict.SetInt(1);
    EXPECT_FALSE(FolderUIData(notADict, nullptr).GetWasRoChangesNotifShown());
}

// Stands in for the folder and counts how often it is asked. The counter is mutable because the
// question is a const method.
class FolderUIDataAsking final : public FolderUIDataOwner {
public:
    bool IsUIDataAccessUnexpected() const override {
        ++questions;
        return unexpected;
    }
    bool unexpected = false;
    mutable int questions = 0;
};

TEST(FolderUIDataAccess, UnexpectedAccessIsReportedAndCarriedOut) {
    FolderUIDataAsking folder;
    FolderUIData data(&folder);
    LineCapture capture;
    data.SetWasRoChangesNotifShown(true);
    EXPECT_TRUE(data.GetWasRoChangesNotifShown());
    // One question for the setter and one for the getter, so the owner is asked on every access
    // and its answer is not remembered.
    EXPECT_EQ(folder.questions, 2);
    EXPECT_TRUE(capture.Matching("assert failed").empty());

    // From here on both accessors report, but still do their work: the stored true becomes false
    // and is read back. The setter and the getter report under different numbers, which tells them
    // apart.
    folder.unexpected = true;
    data.SetWasRoChangesNotifShown(false);
    EXPECT_TRUE(capture.Has("assert failed sync/core/FolderUIData:40"));
    EXPECT_FALSE(data.GetWasRoChangesNotifShown());
    EXPECT_TRUE(capture.Has("assert failed sync/core/FolderUIData:33"));
}

}  // namespace folder_ui_data_test
