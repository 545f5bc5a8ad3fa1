// The registry: the state file's "cloud" entry in both read forms and the
// one written form, stale entries, policies per provider type, keep, the
// uploads map, change callbacks with no mutex held, and secrets that never
// reach the saved form in clear.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CloudMasterKey.h"
#include "cloud/CloudStorage.h"
#include "fs/CloudEndpointLookup.h"
#include "fs/LineCapture.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace cloud_storage_test {

// Exercises CloudStorage, the one registry behind Instance(), which holds provider credentials and
// the uploads in progress with their parts and versions. Dict and List turn JSON into the bencoded
// values handed to Load, ApplyStorages or StoreStorages; results are read back through the typed
// stores, GetCredentials or the text that Saved makes of Save. The registry outlives a test, so
// the fixture loads an empty state before and after, and tests take back the uploads and listeners
// they add. A CloudMasterKey object in scope decides whether secrets are saved encrypted or left
// out.
BencodedDict Dict(const std::string& json) {
    BencEntity parsed = BencJson::FromJson(json);
    EXPECT_EQ(parsed.GetType(), BENC_DICT) << json;
    return static_cast<BencodedDict&&>(parsed);
}

BencodedList List(const std::string& json) {
    return BencJson::FromJsonList(json);
}

// The whole saved entry as JSON text. Bencoded dictionaries keep their keys sorted, so the
// expected strings in the tests list them in that order, not in the order they were loaded.
std::string Saved(const CloudStorage& registry) {
    BencodedDict cloud;
    registry.Save(cloud);
    return BencToJson(cloud);
}

// Buckets in the order Save writes them. An absent "s3_creds" and an empty list both give an empty
// vector, so a test that must tell them apart looks at the saved dictionary itself.
std::vector<std::string> SavedBuckets(const CloudStorage& registry) {
    BencodedDict cloud;
    registry.Save(cloud);
    std::vector<std::string> buckets;
    if (const BencEntity* list = cloud.Get("s3_creds")) {
        EXPECT_EQ(list->GetType(), BENC_LIST);
        const auto& entries = static_cast<const BencodedList&>(*list);
        for (size_t i = 0; i < entries.GetCount(); ++i) buckets.push_back(entries.GetDict(i)->GetStringCopy("bucket"));
    }
    return buckets;
}

// A record as the state file spells it, with no bucket and no access key. The tests add the bucket
// through the dictionary key, and auth_type 2 passes IsValid(true) without a secret.
constexpr char kRole[] = R"({"region":"eu-west-1","endpoint":"s3.amazonaws.com","proto":"https","auth_type":2})";

// Loading an empty dictionary empties the credential stores, so entries kept by one test do not
// show up in the next one's saved form.
class CloudStorageTest : public ::testing::Test {
protected:
    void SetUp() override { registry.Load(BencodedDict()); }
    void TearDown() override { registry.Load(BencodedDict()); }
    CloudStorage& registry = CloudStorage::Instance();
};

TEST_F(CloudStorageTest, DictionaryAndListFormsLoadAlikeAndSaveAsList) {
    struct Case {
        const char* name;
        std::string cloud;
        std::vector<std::string> buckets;
    };
    // The dictionary form takes the bucket from the key unless the record names one itself. The
    // list case gives videos first and expects photos first: the saved order is by bucket, not by
    // arrival.
    const Case cases[] = {
        {"dictionary by bucket", std::string(R"({"s3_creds":{"photos":)") + kRole + R"(,"videos":)" + kRole + "}}",
         {"photos", "videos"}},
        {"list of records",
         R"({"s3_creds":[{"bucket":"videos","region":"eu-west-1","endpoint":"s3.amazonaws.com","proto":"https","auth_type":2},)"
         R"({"bucket":"photos","region":"eu-west-1","endpoint":"s3.amazonaws.com","proto":"https","auth_type":2}]})",
         {"photos", "videos"}},
        {"dictionary record's own bucket wins",
         R"({"s3_creds":{"key":{"bucket":"own","region":"r","endpoint":"e","proto":"https","auth_type":2}}})", {"own"}},
        {"empty store writes nothing", R"({"s3_creds":[]})", {}},
        {"absent", R"({})", {}},
    };
    for (const Case& c : cases) {
        registry.Load(Dict(c.cloud));
        EXPECT_EQ(SavedBuckets(registry), c.buckets) << c.name;
        for (const std::string& bucket : c.buckets)
            EXPECT_TRUE(registry.GetCredentials<S3Credentials>(bucket).IsValid(true)) << c.name << " " << bucket;
        BencodedDict cloud;
        registry.Save(cloud);
        // SavedBuckets cannot tell a missing key from an empty list, so this checks that the key
        // itself is left out when there is nothing to save.
        if (c.buckets.empty()) {
            EXPECT_EQ(cloud.Get("s3_creds"), nullptr) << c.name;
        }
    }
}

// The second Load does not merge: photos, which it does not mention, is gone from the saved form
// and from memory. That differs from ApplyStorages, which keeps serving what a new policy omits.
TEST_F(CloudStorageTest, LoadReplacesTheStore) {
    registry.Load(Dict(std::string(R"({"s3_creds":{"photos":)") + kRole + "}}"));
    registry.Load(Dict(std::string(R"({"s3_creds":{"videos":)") + kRole + "}}"));
    EXPECT_EQ(SavedBuckets(registry), std::vector<std::string>{"videos"});
    EXPECT_FALSE(registry.Store<S3Credentials>().Get("photos").IsValid(false));
}

TEST_F(CloudStorageTest, PolicyPerTypeStaleAndEmptyKey) {
    // Policies spell their fields as authType and accessID where the state file has auth_type and
    // access_id. The third entry has no region and must be skipped without stopping the ones after
    // it.
    const BencodedList policy = List(
        R"([{"type":"s3","bucket":"photos","region":"eu-west-1","authType":"iam"},)"
        R"({"type":"s3","region":"eu-west-1","authType":"key","accessID":"AK","accessSecret":"SK"},)"
        R"({"type":"s3","bucket":"broken","authType":"iam"},)"
        R"({"type":"azure","account":"acc","container":"blobs","authType":"key","key":"K"},)"
        R"({"type":"af","account":"acc","container":"files","authType":"key","key":"K"},)"
        R"({"type":"gs","bucket":"g","project":"p","authType":"key","accessID":"A","accessSecret":"S"}])");
    registry.ApplyStorages(policy);
    EXPECT_TRUE(registry.Store<S3Credentials>().Get("photos").IsValid(true));
    // The account-wide entry: filed under the empty key.
    EXPECT_TRUE(registry.Store<S3Credentials>().Get("").IsValid(false));
    EXPECT_FALSE(registry.Store<S3Credentials>().Get("broken").IsValid(false));
    // Azure entries are filed under account and container, "acc/blobs". Blob and file shares have
    // separate stores, so a key of one must not be found in the other.
    EXPECT_TRUE(registry.Store<AzCredentials>().Get("acc/blobs").IsValid(true));
    EXPECT_FALSE(registry.Store<AzCredentials>().Get("acc/files").IsValid(false));
    EXPECT_TRUE(registry.Store<AfCredentials>().Get("acc/files").IsValid(true));
    EXPECT_FALSE(registry.Store<AfCredentials>().Get("acc/blobs").IsValid(false));
    EXPECT_TRUE(registry.Store<GSCredentials>().Get("g").IsValid(true));
    // The account-wide entry is saved like the others, and its empty key sorts before photos.
    EXPECT_EQ(SavedBuckets(registry), (std::vector<std::string>{"", "photos"}));

    // A policy without photos: still served, no longer saved.
    registry.ApplyStorages(List(R"([{"type":"s3","region":"eu-west-1","authType":"key","accessID":"AK","accessSecret":"SK"}])"));
    // Dropped by the policy, photos becomes stale: connections that still use it get their
    // credentials, but a restart would not bring it back.
    EXPECT_TRUE(registry.GetCredentials<S3Credentials>("photos").IsValid(true));
    EXPECT_EQ(SavedBuckets(registry), std::vector<std::string>{""});
    // An empty policy: everything stale.
    registry.ApplyStorages(BencodedList());
    EXPECT_EQ(SavedBuckets(registry), std::vector<std::string>{});
    registry.ApplyStorages(BencodedList());
    registry.Store<AzCredentials>().Release("acc/blobs");
}

// Listeners hear of new or changed records. Turning stale and coming back from it change what is
// saved but not the credentials, so neither may call them.
TEST_F(CloudStorageTest, SettingTheSameRecordClearsStaleWithoutACallback) {
    std::atomic<int> calls{0};
    registry.AddCredentialsListener(this, [&] { ++calls; });
    const S3Credentials photos(Dict(R"({"bucket":"photos","region":"eu-west-1","authType":"iam"})"));
    // A record the store did not have: the first call.
    registry.Store<S3Credentials>().Set(photos, true);
    EXPECT_EQ(calls.load(), 1);
    registry.ApplyStorages(BencodedList());  // stale: no change
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(SavedBuckets(registry).empty());
    // The same values again lift the stale mark, so photos is saved once more, and the count stays
    // at 1.
    registry.Store<S3Credentials>().Set(photos, true);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(SavedBuckets(registry), std::vector<std::string>{"photos"});
    // Copies the record under another bucket. For the store this is a new entry, so the count goes
    // to 2.
    registry.Store<S3Credentials>().Set(S3Credentials(photos, "videos"), true);
    EXPECT_EQ(calls.load(), 2);
    // The callback holds a reference to the local counter, and the registry lives on after this
    // test; left in place, a later change would write to a dead variable.
    registry.RemoveCredentialsListener(this);
}

// Once a record has been set with keep, a later Set without it does not take the mark away, and
// ReleaseCredentials removes only records that lack it.
TEST_F(CloudStorageTest, KeepIsStickyAndReleaseTakesOnlyUnkept) {
    struct Case {
        const char* name;
        // The keep flags of successive Set calls on one record, in order.
        std::vector<bool> sets;
        bool survives;
    };
    const Case cases[] = {
        {"a connection's own", {false}, false},
        {"kept", {true}, true},
        {"kept, then a connection's Set", {true, false}, true},
        {"a connection's, then kept", {false, true}, true},
        {"twice unkept", {false, false}, false},
    };
    for (const Case& c : cases) {
        const S3Credentials record(Dict(R"({"bucket":"keep-case","region":"r","authType":"iam"})"));
        for (const bool keep : c.sets) registry.Store<S3Credentials>().Set(record, keep);
        registry.ReleaseCredentials(record);
        EXPECT_EQ(registry.Store<S3Credentials>().Get("keep-case").IsValid(true), c.survives) << c.name;
        // Clears the kept record, which would otherwise survive into the next case and make an
        // unkept one seem to survive as well.
        registry.Load(BencodedDict());
    }
    // The policy's and the configuration file's entries are kept.
    registry.ApplyStorages(List(R"([{"type":"s3","bucket":"policy","region":"r","authType":"iam"}])"));
    registry.ReleaseCredentials(registry.Store<S3Credentials>().Get("policy"));
    EXPECT_TRUE(registry.Store<S3Credentials>().Get("policy").IsValid(true));
    std::vector<std::shared_ptr<Secrets::BencodedDictWipe>> config;
    config.push_back(std::make_shared<Secrets::BencodedDictWipe>(
        Dict(R"({"type":"s3","bucket":"config","region":"r","authType":"iam"})")));
    // No region and no authType here, and an unknown type in the next one: both are passed over.
    config.push_back(std::make_shared<Secrets::BencodedDictWipe>(Dict(R"({"type":"s3","bucket":"bad"})")));
    config.push_back(std::make_shared<Secrets::BencodedDictWipe>(Dict(R"({"type":"xx","bucket":"x"})")));
    registry.StoreStorages(config);
    registry.ReleaseCredentials(registry.Store<S3Credentials>().Get("config"));
    EXPECT_TRUE(registry.Store<S3Credentials>().Get("config").IsValid(true));
    // The policy's record and the configuration's good one. The two bad entries must not have been
    // filed even as invalid records.
    EXPECT_EQ(registry.Store<S3Credentials>().Size(), 2u);
    registry.ApplyStorages(BencodedList());
}

// A callback that stores credentials and registers listeners itself: with a
// mutex held across it, this would deadlock.
TEST_F(CloudStorageTest, CallbacksRunWithNoMutexHeld) {
    // A plain int is enough, because the callbacks run on the thread that calls Set or
    // ReleaseCredentials, before it returns.
    int calls = 0;
    const S3Credentials first(Dict(R"({"bucket":"first","region":"r","authType":"iam"})"));
    registry.AddCredentialsListener(this, [&] {
        ++calls;
        EXPECT_TRUE(registry.Store<S3Credentials>().Get("first").IsValid(true) || calls > 1);
        // Adds and removes a listener under another key while a callback is running, so the list
        // being called must stand up to changes from within.
        registry.AddCredentialsListener(&calls, [] {});
        registry.RemoveCredentialsListener(&calls);
        // Only the first call stores another record; without the condition the callback's own Set
        // belongs to a chain that has to be cut somewhere else.
        if (calls == 1) registry.Store<S3Credentials>().Set(S3Credentials(first, "second"), false);
    });
    // Storing first makes call 1, which stores second and so makes call 2 nested inside it. That
    // call stores nothing, and the count stops at 2.
    registry.Store<S3Credentials>().Set(first, false);
    EXPECT_EQ(calls, 2);
    // Releasing a connection's entry tells the listeners too.
    registry.ReleaseCredentials(first);
    EXPECT_EQ(calls, 3);
    // The callback refers to locals of this test, so it must go before they do.
    registry.RemoveCredentialsListener(this);
}

TEST_F(CloudStorageTest, RemoveUploadTakesEveryKeyOfTheId) {
    // Two spellings of one path, with one and with two slashes, carry the same id. RemoveUpload
    // goes by the id, so both must disappear while upload-2 stays.
    registry.SetUpload("cloud://s3/r/b/one.bin", "upload-1");
    registry.SetUpload("cloud:/s3/r/b/one.bin", "upload-1");
    registry.SetUpload("cloud://s3/r/b/two.bin", "upload-2");
    EXPECT_EQ(registry.GetUpload("cloud://s3/r/b/one.bin"), "upload-1");
    registry.RemoveUpload("upload-1");
    EXPECT_EQ(registry.GetUpload("cloud://s3/r/b/one.bin"), "");
    EXPECT_EQ(registry.GetUpload("cloud:/s3/r/b/one.bin"), "");
    EXPECT_EQ(registry.GetUpload("cloud://s3/r/b/two.bin"), "upload-2");
    BencodedDict cloud;
    registry.Save(cloud);
    // Compared as a whole, this also shows that empty credential stores and missing part records
    // add no keys of their own.
    EXPECT_EQ(BencToJson(cloud), R"({"uploads":{"cloud://s3/r/b/two.bin":"upload-2"}})");
    registry.RemoveUpload("upload-2");
}

TEST_F(CloudStorageTest, AnUploadBegunOrEndedAsksTheNextTickForASave) {
    // A restart after a kill finds only what the state file holds.
    registry.SecondsTick();
    EXPECT_FALSE(registry.SecondsTick());
    registry.SetUpload("cloud://s3/r/b/three.bin", "upload-3");
    // SecondsTick reports a wanted save once and forgets it, so the tick after it says no until
    // something changes again.
    EXPECT_TRUE(registry.SecondsTick());
    EXPECT_FALSE(registry.SecondsTick());
    // Nothing was removed, so there is nothing new to write.
    registry.RemoveUpload("no-such-upload");
    EXPECT_FALSE(registry.SecondsTick());
    registry.RemoveUpload("upload-3");
    EXPECT_TRUE(registry.SecondsTick());
    EXPECT_FALSE(registry.SecondsTick());
}

// The records of an open upload's parts outlive a restart through the
// state file and go with their upload; a state without them (an older
// agent's) loads with none, and a malformed record is reported and left out.
TEST_F(CloudStorageTest, PartRecordsTravelThroughTheStateAndGoWithTheirUpload) {
    registry.SecondsTick();
    registry.SetUpload("cloud://s3/r/b/big.bin", "upload-9");
    // Uses up the save that SetUpload asked for, so that the true further down can come only from
    // the part records.
    registry.SecondsTick();
    // Number, offset, length and tag. Part 2 starts at 5242880 because part 1 covers bytes 0 to
    // 5242879; it is added first to show that the saved order goes by number.
    registry.AddUploadPart("upload-9", CloudUploadPart{2, 5242880, 5242880, "etag-2"});
    registry.AddUploadPart("upload-9", CloudUploadPart{1, 0, 5242880, "etag-1"});
    // A rewritten part replaces its record.
    registry.AddUploadPart("upload-9", CloudUploadPart{2, 5242880, 5242880, "etag-2b"});
    EXPECT_TRUE(registry.SecondsTick());
    const std::string saved = Saved(registry);
    // A part is saved as a list of those four values, under its upload's id. Part 2 appears once,
    // with the tag that was set last.
    EXPECT_EQ(saved, R"({"upload_parts":{"upload-9":[[1,0,5242880,"etag-1"],[2,5242880,5242880,"etag-2b"]]},)"
                     R"("uploads":{"cloud://s3/r/b/big.bin":"upload-9"}})");

    // An empty state first, then the saved text, as a stand for the restart.
    registry.Load(BencodedDict());
    registry.Load(Dict(saved));
    const std::map<uint64_t, CloudUploadPart> parts = registry.GetUploadParts("upload-9");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts.at(2).offset, 5242880u);
    EXPECT_EQ(parts.at(2).length, 5242880u);
    EXPECT_EQ(parts.at(2).tag, "etag-2b");
    // Removing the upload has to take its part records along, or the state file would collect
    // records that belong to nothing.
    registry.RemoveUpload("upload-9");
    EXPECT_TRUE(registry.GetUploadParts("upload-9").empty());
    EXPECT_EQ(Saved(registry), R"({"uploads":{}})");

    registry.Load(Dict(R"({"uploads":{"k":"old-id"}})"));
    EXPECT_EQ(registry.GetUpload("k"), "old-id");
    EXPECT_TRUE(registry.GetUploadParts("old-id").empty());
    registry.RemoveUpload("old-id");

    LineCapture log;
    // Under "u" the first record is good; part number 0, a record without a tag and a plain string
    // are the three reported one by one. The 7 under "v" is no list of records at all and gets the
    // other report, once.
    registry.Load(Dict(R"({"upload_parts":{"u":[[1,0,5,"t"],[0,0,5,"t"],[2,5,5],"x"],"v":7}})"));
    EXPECT_EQ(registry.GetUploadParts("u").size(), 1u);
    EXPECT_TRUE(registry.GetUploadParts("v").empty());
    EXPECT_EQ(log.Matching("CloudStorage: an upload's part record in").size(), 3u);
    EXPECT_EQ(log.Matching("CloudStorage: an upload's part records in").size(), 1u);
    // Neither id has an "uploads" entry here, only part records, and removal by id is used for
    // them too.
    registry.RemoveUpload("u");
    registry.RemoveUpload("v");
}

// The version an upload holds outlives a restart beside its part records,
// under a key of its own that an older agent's state file lacks (it then
// loads none), and goes with its upload; a malformed record is reported and
// left out.
TEST_F(CloudStorageTest, UploadVersionsTravelThroughTheStateAndGoWithTheirUpload) {
    registry.SetUpload("cloud://s3/r/b/big.bin", "upload-7");
    // Uses up the save asked for by SetUpload, so the next true is due to the version.
    registry.SecondsTick();
    // Size, hash and stamp, saved as a list in this order under the upload's id.
    registry.SetUploadVersion("upload-7", CloudUploadVersion{13635809, "0380F424", "S1"});
    EXPECT_TRUE(registry.SecondsTick());
    // A later version taken up replaces it.
    registry.SetUploadVersion("upload-7", CloudUploadVersion{12584146, "66AB5486", "S2"});
    // Other tests of the program may leave uploads in the registry.
    const std::string saved = Saved(registry);
    EXPECT_NE(saved.find(R"("upload_versions":{)"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("upload-7":[12584146,"66AB5486","S2"])"), std::string::npos) << saved;

    registry.Load(BencodedDict());
    registry.Load(Dict(saved));
    const std::optional<CloudUploadVersion> version = registry.GetUploadVersion("upload-7");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->size, 12584146u);
    EXPECT_EQ(version->hash, "66AB5486");
    EXPECT_EQ(version->stamp, "S2");
    registry.RemoveUpload("upload-7");
    EXPECT_FALSE(registry.GetUploadVersion("upload-7").has_value());
    EXPECT_EQ(Saved(registry).find("upload-7"), std::string::npos);

    // A state with an upload and its parts but no "upload_versions": the upload loads and simply
    // has no version.
    registry.Load(Dict(R"({"uploads":{"k":"old-id"},"upload_parts":{"old-id":[[1,0,5,"t"]]}})"));
    EXPECT_FALSE(registry.GetUploadVersion("old-id").has_value());
    registry.RemoveUpload("old-id");

    LineCapture log;
    // Only "a" is well formed. The others have a negative size, too few values, a string for a
    // list, a number as hash and a number as stamp, which makes the five reports counted below.
    registry.Load(
        Dict(R"({"upload_versions":{"a":[5,"h","s"],"b":[-1,"h","s"],"c":[5],"d":"x","e":[5,7,"s"],"f":[5,"h",7]}})"));
    EXPECT_TRUE(registry.GetUploadVersion("a").has_value());
    for (const char* id : {"b", "c", "d", "e", "f"}) EXPECT_FALSE(registry.GetUploadVersion(id).has_value()) << id;
    EXPECT_EQ(log.Matching("CloudStorage: an upload's version in").size(), 5u);
    // Here the whole entry has the wrong type, so one report names the key instead of an upload.
    registry.Load(Dict(R"({"upload_versions":[1]})"));
    EXPECT_EQ(log.Matching("CloudStorage: \"upload_versions\" in").size(), 1u);
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) registry.RemoveUpload(id);
}

// Which versions a record shows to be the same or another: the hashes
// where both are known, else the owner's stamps, and another size always.
TEST(CloudUploadVersionTest, SameByTheHashElseTheStampOtherByTheSizeOrTwoHashes) {
    struct Case {
        CloudUploadVersion recorded, caller;
        // Both may be false, when the records cannot settle the question; a caller must not read
        // "not shown the same" as "another version".
        bool same, other;
    };
    // Rows two and three: equal hashes win over different stamps, and different hashes over equal
    // stamps. With one hash missing, equal stamps show the same version, but "s" against "t" shows
    // nothing either way. Two empty stamps do not count as equal, while sizes 5 and 6 differ
    // whatever else is known.
    const Case cases[] = {
        {{5, "AA", ""}, {5, "AA", ""}, true, false},
        {{5, "AA", "s"}, {5, "AA", "t"}, true, false},
        {{5, "AA", "s"}, {5, "BB", "s"}, false, true},
        {{5, "AA", "s"}, {6, "AA", "s"}, false, true},
        {{5, "", "s"}, {5, "AA", "s"}, true, false},
        {{5, "AA", "s"}, {5, "", "s"}, true, false},
        {{5, "", "s"}, {5, "AA", "t"}, false, false},
        {{5, "", ""}, {5, "AA", ""}, false, false},
        {{5, "", ""}, {5, "", ""}, false, false},
        {{5, "", ""}, {6, "", ""}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.recorded.size) + "/" + c.recorded.hash + "/" + c.recorded.stamp + " against " +
                     std::to_string(c.caller.size) + "/" + c.caller.hash + "/" + c.caller.stamp);
        // Both questions are put to the recorded version with the caller's as the argument, which
        // is the order of the two in the table.
        EXPECT_EQ(c.recorded.IsShownSame(c.caller), c.same);
        EXPECT_EQ(c.recorded.IsShownOther(c.caller), c.other);
    }
}

TEST_F(CloudStorageTest, GoogleStorageRecordsAreReadAndWrittenAsGsCreds) {
    // Already has its keys in sorted order and its secrets in the clear, so the later checks can
    // tell what Save changed from what it passed on.
    const std::string stored =
        R"({"gs_creds":[{"access_id":"A","access_secret":"S","auth_type":1,"bucket":"g","endpoint":"e",)"
        R"("project":"p","proto":"https"}],"uploads":{"k":"id"}})";
    registry.Load(Dict(stored));
    EXPECT_TRUE(registry.Store<GSCredentials>().Get("g").IsValid(true));
    {
        // Read in the clear (as an agent without a master key once wrote
        // them), written back encrypted once there is a key.
        const CloudMasterKey key;
        ASSERT_TRUE(key.installed());
        const std::string encrypted = Saved(registry);
        // The field is still written, and the next two checks show that neither the secret nor the
        // access ID has its plain value in it.
        EXPECT_NE(encrypted.find(R"("access_secret":")"), std::string::npos) << encrypted;
        EXPECT_EQ(encrypted.find(R"("access_secret":"S")"), std::string::npos) << encrypted;
        EXPECT_EQ(encrypted.find(R"("access_id":"A")"), std::string::npos) << encrypted;
    }
    // Without a master key the keys stay in memory, never stored in the clear.
    EXPECT_EQ(Saved(registry), R"({"gs_creds":[{"auth_type":1,"bucket":"g","endpoint":"e","project":"p",)"
                               R"("proto":"https"}],"uploads":{"k":"id"}})");
    EXPECT_TRUE(registry.Store<GSCredentials>().Get("g").IsValid(true));
    EXPECT_EQ(registry.GetUpload("k"), "id");
    registry.RemoveUpload("id");
    // An element that is no dictionary is reported, not kept.
    LineCapture log;
    registry.Load(Dict(R"({"gs_creds":[5]})"));
    EXPECT_EQ(registry.Store<GSCredentials>().Size(), 1u);
    EXPECT_FALSE(registry.Store<GSCredentials>().Get("").IsValid(false));
    EXPECT_FALSE(log.Matching("CloudStorage: an \"gs_creds\" element").empty());
    EXPECT_EQ(Saved(registry), R"({"gs_creds":[{"auth_type":0,"bucket":"",)"
                               R"("endpoint":"","project":"","proto":""}],"uploads":{}})");
}

TEST_F(CloudStorageTest, WrongTypesAreReportedAndTheRestLoads) {
    LineCapture log;
    // One wrong value does not spoil its neighbours: "s3_creds" is skipped as a whole, while in
    // "uploads" just the entry with the number is.
    registry.Load(Dict(std::string(R"({"s3_creds":5,"uploads":{"good":"id-1","bad":7}})")));
    EXPECT_EQ(registry.GetUpload("good"), "id-1");
    EXPECT_EQ(registry.GetUpload("bad"), "");
    // The reverse: a bad element in the list is passed over and the record after it loads, while
    // "uploads" is wrong as a whole.
    registry.Load(Dict(std::string(R"({"s3_creds":[7,)") + R"({"bucket":"photos","region":"r","endpoint":"e","proto":"https","auth_type":2}],"uploads":[1]})"));
    EXPECT_TRUE(registry.Store<S3Credentials>().Get("photos").IsValid(true));
    const BencEntity notDict = BencJson::FromJson("[1,2]");
    // Goes through the base type to reach the Load that takes any bencoded value, where the entry
    // itself may turn out not to be a dictionary. It is then reported and the stores stay as they
    // were, so photos is still there.
    static_cast<CoreStateSection&>(registry).Load(&notDict);
    EXPECT_TRUE(registry.Store<S3Credentials>().Get("photos").IsValid(true));
    const std::vector<std::string> reports = log.Matching("CloudStorage: ");
    // One phrase for each kind of wrong value fed in above; the reports may come in any order.
    for (const char* what : {"\"s3_creds\"", "an upload id", "an \"s3_creds\" element", "\"uploads\"", "\"cloud\""}) {
        bool found = false;
        for (const std::string& line : reports) found = found || line.find(what) != std::string::npos;
        EXPECT_TRUE(found) << what;
    }
    registry.RemoveUpload("id-1");
}

TEST_F(CloudStorageTest, NoCredentialsAreLoggedAndAnsweredWithDefaults) {
    LineCapture log;
    // Without a region the record is not valid, though the store takes it. GetCredentials must
    // treat it as missing.
    registry.Store<S3Credentials>().Set(S3Credentials(Dict(R"({"bucket":"noregion","authType":"iam"})")), true);
    const S3Credentials got = registry.GetCredentials<S3Credentials>("noregion");
    // An empty bucket shows that the answer is a default record and not the invalid one from the
    // store. Its endpoint is still filled in.
    EXPECT_TRUE(got.bucket.empty());
    EXPECT_EQ(got.endpoint, kS3DefaultEndpoint);
    EXPECT_TRUE(log.Has("No credentials \"s3\" for key \"noregion\""));
    // Nothing was stored for this provider; the log line carries the provider's short name and the
    // full key.
    registry.GetCredentials<ODCredentials>("t/sites/d");
    EXPECT_TRUE(log.Has("No credentials \"od\" for key \"t/sites/d\""));
}

TEST_F(CloudStorageTest, SecretsReachTheSavedFormOnlyEncrypted) {
    const char secret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    const BencodedDict entry = Dict(std::string(R"({"type":"s3","bucket":"photos","region":"r","authType":"key",)") +
                                    R"("accessID":"AKIDEXAMPLE","accessSecret":")" + secret + R"("})");
    {
        // While this object lives, encrypting and decrypting work. The scope ends before the last
        // part of the test, which needs the key gone.
        const CloudMasterKey master;
        ASSERT_TRUE(master.installed());
        // The policy arrives with its secrets encrypted, as the client keeps it.
        BencodedList policy;
        // Appends a copy, since the list is encrypted in place and the entry itself should keep
        // its plain values.
        policy.Append(BencodedDict(entry));
        CloudStorage::EncryptStorageListSecrets(policy);
        EXPECT_EQ(BencToJson(policy).find(secret), std::string::npos);
        // Fields that are not secret stay readable.
        EXPECT_NE(BencToJson(policy).find("\"bucket\":\"photos\""), std::string::npos);
        // Takes the encrypted list as it is; the stored record then gives back the plain secret.
        registry.ApplyStorages(policy);
        const S3Credentials stored = registry.GetCredentials<S3Credentials>("photos");
        EXPECT_EQ(stored.accessSecret.View(), secret);

        const std::string saved = Saved(registry);
        EXPECT_EQ(saved.find(secret), std::string::npos) << saved;
        EXPECT_EQ(saved.find("AKIDEXAMPLE"), std::string::npos) << saved;
        // The saved text is loaded while the key is still installed, which closes the circle:
        // encrypted on the way out, readable again on the way in.
        registry.Load(Dict(saved));
        EXPECT_EQ(registry.GetCredentials<S3Credentials>("photos").accessSecret.View(), secret);
    }
    // Without a master key: left out of the saved form, kept in memory.
    const std::string saved = Saved(registry);
    EXPECT_EQ(saved.find(secret), std::string::npos) << saved;
    EXPECT_EQ(saved.find("access_secret"), std::string::npos) << saved;
    EXPECT_EQ(registry.GetCredentials<S3Credentials>("photos").accessSecret.View(), secret);
}

TEST(CloudStorageSecrets, KeysOfEveryProviderEncryptedInPlace) {
    // Both spellings are listed, access_secret of the state file and accessSecret of the policies,
    // because either form may be encrypted. A name missing here would leave that field in the
    // clear.
    const std::set<std::string, std::less<>> expected = {
        "access_id",  "access_secret", "accessID",     "accessSecret",  "key",        "sas_token",
        "sasToken",   "access_token",  "client_secret", "accessToken",  "clientSecret",
    };
    EXPECT_EQ(CloudStorage::GetSecretKeys(), expected);
    const CloudMasterKey master;
    ASSERT_TRUE(master.installed());
    BencodedDict credentials = Dict(R"({"bucket":"b","accessSecret":"plain","region":"r","sasToken":"tok"})");
    // Changes the values under the secret names in the dictionary it is given; bucket and region
    // must come out untouched.
    CloudStorage::EncryptSecretsInPlace(credentials);
    EXPECT_EQ(credentials.GetString("bucket"), "b");
    EXPECT_EQ(credentials.GetString("region"), "r");
    EXPECT_NE(credentials.GetString("accessSecret"), "plain");
    // Decrypting gives the plain value back, so the changed text is a protected form and not a
    // lost secret. This needs the master key above.
    EXPECT_EQ(Secrets::String::FromProtected(credentials.GetString("accessSecret")).View(), "plain");
    EXPECT_EQ(Secrets::String::FromProtected(credentials.GetString("sasToken")).View(), "tok");
}

}  // namespace cloud_storage_test

namespace cloud_storage_test {

// The folder probes below the registry learn an S3 bucket's, an Azure Blob
// container's or an Azure file share's endpoint through the lookup it
// installs; other providers keep no endpoint yet.
TEST_F(CloudStorageTest, EndpointLookupFromInitToShutdown) {
    // A record with an endpoint of its own; the one after it has none and must be answered with
    // the provider's default.
    registry.Store<S3Credentials>().Set(
        S3Credentials(Dict(R"({"bucket":"local","region":"r","authType":"iam","endpoint":"127.0.0.1:9000"})")), true);
    registry.Store<S3Credentials>().Set(S3Credentials(Dict(R"({"bucket":"aws","region":"r","authType":"iam"})")),
                                        true);
    registry.Store<AzCredentials>().Set(
        AzCredentials(Dict(std::string(R"({"account":"devstoreaccount1","container":"sync","authType":"key",)") +
                           R"("key":")" + std::string(kAzEmulatorKey) + R"(","endpoint":"127.0.0.1:10000"})")),
        true);
    // Azure by SAS token instead of an account key: valid as well, so it has an endpoint.
    registry.Store<AzCredentials>().Set(
        AzCredentials(Dict(R"({"account":"acct","container":"box","authType":"sas","sasToken":"?sv=1&sig=x"})")), true);
    registry.Store<AfCredentials>().Set(
        AfCredentials(Dict(R"({"account":"acct","container":"files","authType":"key","key":"a2V5"})")), true);
    registry.Store<AfCredentials>().Set(AfCredentials(Dict(
        R"({"account":"acct","container":"local","authType":"key","key":"a2V5","endpoint":"127.0.0.1:7070"})")), true);
    // Without a key: not valid, no endpoint.
    registry.Store<AfCredentials>().Set(AfCredentials(Dict(R"({"account":"acct","container":"nokey","authType":"key"})")),
                                        true);
    // Google Storage records by bucket; one without a project is not valid.
    registry.Store<GSCredentials>().Set(
        GSCredentials(Dict(R"({"bucket":"media","project":"p1","authType":"key","accessID":"G","accessSecret":"S",)"
                           R"("endpoint":"gs.test:8443"})")),
        true);
    registry.Store<GSCredentials>().Set(
        GSCredentials(Dict(R"({"bucket":"noproject","authType":"key","accessID":"G","accessSecret":"S"})")), true);
    registry.Store<GSCredentials>().Set(
        GSCredentials(Dict(R"({"bucket":"google","project":"p1","authType":"key","accessID":"G","accessSecret":"S"})")),
        true);
    // The records are in place before Init installs the lookup, so it has to find what was stored
    // earlier.
    registry.Init(nullptr);
    struct Case {
        const char* provider;
        const char* key;
        // Empty when the provider has no valid record under the key.
        std::optional<std::string> endpoint;
    };
    // The keys are looked up per provider: "local" exists for s3 but not for gs, and "acct/box" is
    // a Blob container and unknown to af. Records that are stored but not valid, "noproject" and
    // "acct/nokey", answer like unknown ones.
    const Case cases[] = {
        {"s3", "local", "127.0.0.1:9000"},
        {"s3", "aws", std::string(kS3DefaultEndpoint)},
        {"s3", "unknown", std::nullopt},
        {"gs", "local", std::nullopt},
        {"gs", "media", "gs.test:8443"},
        {"gs", "google", std::string(kGSDefaultEndpoint)},
        {"gs", "noproject", std::nullopt},
        // Azure Blob records by account and container.
        {"azure", "devstoreaccount1/sync", "127.0.0.1:10000"},
        {"azure", "acct/box", std::string(kAzDefaultEndpoint)},
        {"azure", "acct/other", std::nullopt},
        {"azure", "local", std::nullopt},
        // Azure Files records by account and share.
        {"af", "acct/files", std::string(kAfDefaultEndpoint)},
        {"af", "acct/local", "127.0.0.1:7070"},
        {"af", "acct/nokey", std::nullopt},
        {"af", "acct/box", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(LookupCloudEndpoint(c.provider, c.key), c.endpoint) << c.key;
    // Takes the lookup away again. The s3 record found a moment ago is no longer reachable through
    // it, so later callers do not go through a registry that has shut down.
    registry.Shutdown();
    EXPECT_EQ(LookupCloudEndpoint("s3", "local"), std::nullopt);
}

}  // namespace cloud_storage_test
