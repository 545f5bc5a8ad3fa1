/*
 * Exercises a tree of settings layers in which a read falls back from a layer to its ancestors and
 * ends at the defaults registered in the root. MakeRoot fills a root, and Tree hangs config, core
 * and two sibling folder layers below it and attaches a recorder to core and to both folders. The
 * tests then write at one level and check what reads and listeners at other levels see. Later
 * tests turn to storage itself: bencoded and text forms, name lookup, the walk over a layer's own
 * ids, and single typed values, one of them read by threads while it is written.
 */
#include "settings/TransferSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/bencode/bencoding.h"

namespace {

using TS = TransferSettings;

// Id 6 is left out on purpose of the registration below: AddListenerReplaysEverySlot uses it as an
// empty slot. The order of the others matters too, since name lookup prefers the lowest id.
enum : uint64_t { kTimeout = 0, kFlag = 1, kRatio = 2, kDelay = 3, kName = 4, kList = 5, kOther = 7 };

std::shared_ptr<TS> MakeRoot()
{
	// A null parent makes this layer the root. It has to be owned by a shared_ptr, because
	// CreateChild throws std::bad_weak_ptr on a layer that is not.
	auto root = std::make_shared<TS>(nullptr);
	// The third argument holds the setting's flags. They come back through the mask of Reset and
	// SetFromBenc with bit 0 added: 0x2 here reads as 0x3, and 0x100 of the next setting as 0x101.
	root->Register(std::make_unique<TS::TypedVal<int>>(kTimeout, "net_default_timeout", 0x2, 30));
	root->Register(std::make_unique<TS::TypedVal<bool>>(kFlag, "use_flag", 0x100, false));
	root->Register(std::make_unique<TS::TypedVal<double>>(kRatio, "ratio", 0, 1.5));
	root->Register(std::make_unique<TS::TypedVal<TS::Duration>>(kDelay, "delay", 0, TS::Duration(100)));
	root->Register(std::make_unique<TS::TypedVal<std::string>>(kName, "label", 0, "dflt"));
	root->Register(std::make_unique<TS::TypedVal<TS::StringList>>(kList, "hosts", 0, TS::StringList{"a"}));
	root->Register(std::make_unique<TS::TypedVal<int>>(kOther, "other", 0, 7));
	return root;
}

// Records whether each value pointer was null and drops the pointers, so nothing here depends on
// how long the values live after the callback.
struct ChangeRecorder : TS::CallbackListener {
	struct Call {
		uint64_t id;
		bool hasNow;
		bool hasOld;
	};
	std::vector<Call> calls;
	void OnSettingChanged(uint64_t id, const TS::BaseVal* now, const TS::BaseVal* old) override
	{
		calls.push_back({id, now != nullptr, old != nullptr});
	}
};

// Layers are declared from the root down, so they are destroyed from the leaves up. The recorders
// come last and die first, which is why the destructor has to detach them.
struct Tree {
	std::shared_ptr<TS> root = MakeRoot();
	std::shared_ptr<TS> config = TS::CreateChild(*root);
	std::shared_ptr<TS> core = TS::CreateChild(*config);
	std::shared_ptr<TS> folderA = TS::CreateChild(*core);
	std::shared_ptr<TS> folderB = TS::CreateChild(*core);
	ChangeRecorder coreL, aL, bL;
	Tree()
	{
		core->AddListener(&coreL);
		folderA->AddListener(&aL);
		folderB->AddListener(&bL);
		// AddListener replays every slot into the new listener; without clearing, each test would
		// start with those calls counted.
		coreL.calls.clear();
		aL.calls.clear();
		bL.calls.clear();
	}
	~Tree()
	{
		// The body of the destructor runs before any member is destroyed, so layers and recorders
		// are both still alive here.
		core->RemoveListener(&coreL);
		folderA->RemoveListener(&aL);
		folderB->RemoveListener(&bL);
	}
};

TEST(TransferSettings, GetInheritsDefaultAndOwnValueWins)
{
	Tree t;
	EXPECT_EQ(t.folderA->Get<int>(kTimeout), 30);
	EXPECT_FALSE(t.folderA->IsOverridden(kTimeout));
	ASSERT_TRUE(t.folderA->Set<int>(kTimeout, 45));
	EXPECT_EQ(t.folderA->Get<int>(kTimeout), 45);
	EXPECT_EQ(t.folderB->Get<int>(kTimeout), 30);
	EXPECT_TRUE(t.folderA->IsOverridden(kTimeout));
	// The root does hold a value for this id, its default of 30, but that does not count as an
	// override, and the write in folderA has not travelled upwards.
	EXPECT_FALSE(t.root->IsOverridden(kTimeout));
	// A mismatched type is refused.
	EXPECT_FALSE(t.folderB->Set<bool>(kTimeout, true));
}

TEST(TransferSettings, ChangeReachesDescendantsThatDoNotOverride)
{
	Tree t;
	// With 99 of its own, folderB is shielded from the write in core below. This write is itself
	// reported to bL, so the record is cleared before the part under test.
	t.folderB->Set<int>(kTimeout, 99);
	t.bL.calls.clear();
	ASSERT_TRUE(t.core->Set<int>(kTimeout, 60));
	ASSERT_EQ(t.coreL.calls.size(), 1u);
	// Core had no value of its own before, so the old value reported is the one it inherited.
	EXPECT_TRUE(t.coreL.calls[0].hasOld);
	ASSERT_EQ(t.aL.calls.size(), 1u);
	EXPECT_EQ(t.aL.calls[0].id, kTimeout);
	EXPECT_TRUE(t.bL.calls.empty());
	EXPECT_EQ(t.folderA->Get<int>(kTimeout), 60);

	// Same value again: nobody hears about it.
	t.coreL.calls.clear();
	t.aL.calls.clear();
	// The result tells that the value was accepted, not that anything changed.
	EXPECT_TRUE(t.core->Set<int>(kTimeout, 60));
	EXPECT_TRUE(t.coreL.calls.empty());
	EXPECT_TRUE(t.aL.calls.empty());
}

TEST(TransferSettings, ReadOnlySetClearsDescendantsAndLocksThem)
{
	Tree t;
	t.core->Set<int>(kTimeout, 50);
	t.folderA->Set<int>(kTimeout, 51);
	t.coreL.calls.clear();
	t.aL.calls.clear();
	// The third argument marks the value read-only. Storing it drops the 50 in core and the 51 in
	// folderA, so both now read 60.
	ASSERT_TRUE(t.config->Set<int>(kTimeout, 60, true));
	EXPECT_FALSE(t.core->HasValue(kTimeout));
	EXPECT_FALSE(t.folderA->HasValue(kTimeout));
	// Although the effective values moved from 50 and 51 to 60, listeners below the written layer
	// get no call. Code that caches a setting can't count on one in this case.
	EXPECT_TRUE(t.coreL.calls.empty());
	EXPECT_TRUE(t.aL.calls.empty());
	EXPECT_EQ(t.folderA->Get<int>(kTimeout), 60);
	// The lock holds for typed writes and for text alike, and at any depth tested below config.
	EXPECT_FALSE(t.folderA->Set<int>(kTimeout, 1));
	EXPECT_FALSE(t.core->SetFromString(kTimeout, "2"));
	EXPECT_FALSE(t.config->Reset(kTimeout));  // read-only: not reset
	EXPECT_EQ(t.folderA->Get<int>(kTimeout), 60);
	EXPECT_TRUE(t.aL.calls.empty());
}

TEST(TransferSettings, ReadOnlyValueInDescendantSurvivesClear)
{
	Tree t;
	t.core->Set<int>(kTimeout, 5, true);
	// Clearing is tried from below and from above the read-only value; neither call removes it,
	// and folderA goes on inheriting 5.
	t.folderA->ClearInTree(kTimeout, true);
	t.config->ClearInTree(kTimeout, true);
	EXPECT_TRUE(t.core->HasValue(kTimeout));
	EXPECT_EQ(t.folderA->Get<int>(kTimeout), 5);
}

TEST(TransferSettings, ResetRestoresInheritedValue)
{
	Tree t;
	// There is nothing to drop in this layer yet, so Reset reports false.
	EXPECT_FALSE(t.folderA->Reset(kTimeout));
	t.folderA->Set<int>(kTimeout, 12);
	t.aL.calls.clear();
	uint32_t mask = 0;
	EXPECT_TRUE(t.folderA->Reset(kTimeout, &mask));
	EXPECT_EQ(mask, 0x3u);  // the root's flags, bit 0 always set
	EXPECT_EQ(t.folderA->Get<int>(kTimeout), 30);
	// Dropping 12 uncovers the default of 30, which counts as one change.
	EXPECT_EQ(t.aL.calls.size(), 1u);
}

struct ConvCase {
	uint64_t id;
	const char* text;
	bool converts;
};

TEST(TransferSettings, ConversionsFromText)
{
	// The whole text must convert: "12abc" fails, while "0x10" is read as hexadecimal. A delay
	// takes an unsigned whole number, so a fraction, a minus sign and empty text fail. A list must
	// be a complete JSON array.
	const ConvCase cases[] = {
		{kFlag, "True", true},   {kFlag, "false", true}, {kFlag, "yes", false}, {kFlag, "", false},
		{kTimeout, "0x10", true}, {kTimeout, "12abc", false}, {kRatio, "2", true}, {kRatio, "x", false},
		{kDelay, "1500", true},  {kDelay, "1.5", false}, {kDelay, "-1", false}, {kDelay, "", false},
		{kList, "[\"x\",3]", true}, {kList, "{\"a\":1}", false}, {kList, "[", false},
	};
	for (const auto& c : cases) {
		// A new tree for each case keeps a value stored by an earlier case from showing up in
		// hadOwn or in the recorded calls.
		Tree t;
		const bool hadOwn = t.folderA->HasValue(c.id);
		EXPECT_EQ(t.folderA->SetFromString(c.id, c.text), c.converts) << c.id << " " << c.text;
		if (!c.converts) {
			// A failed conversion leaves the layer as it was and tells no one.
			EXPECT_EQ(t.folderA->HasValue(c.id), hadOwn) << c.text;
			EXPECT_TRUE(t.aL.calls.empty()) << c.text;
		}
	}
	Tree t;
	t.folderA->SetFromString(kFlag, "True");
	EXPECT_TRUE(t.folderA->Get<bool>(kFlag));
	t.folderA->SetFromString(kTimeout, "0x10");
	EXPECT_EQ(t.folderA->Get<int>(kTimeout), 16);
	t.folderA->SetFromString(kDelay, "1500");
	EXPECT_EQ(t.folderA->Get<TS::Duration>(kDelay), TS::Duration(1500));
	t.folderA->SetFromString(kList, "[\"x\",3]");
	// An element that is not a string becomes an empty string and keeps its place, so the list
	// still has two entries.
	EXPECT_EQ(t.folderA->Get<TS::StringList>(kList), (TS::StringList{"x", ""}));
}

TEST(TransferSettings, FailedConversionOfOwnValueKeepsIt)
{
	Tree t;
	t.folderA->Set<int>(kTimeout, 44);
	t.aL.calls.clear();
	BencEntity two;
	two.SetInt(2);
	// Text is more lenient here: "2" converts to a ratio in the test above, but the bencoded
	// integer 2 does not.
	EXPECT_FALSE(t.folderA->SetFromBenc(kRatio, two));  // integers do not make a double
	EXPECT_FALSE(t.folderA->HasValue(kRatio));
	EXPECT_FALSE(t.folderA->SetFromString(kTimeout, "many"));
	EXPECT_EQ(t.folderA->Get<int>(kTimeout), 44);
	EXPECT_TRUE(t.aL.calls.empty());
	uint32_t mask = 0;
	// The same integer is accepted for a bool.
	EXPECT_TRUE(t.folderA->SetFromBenc(kFlag, two, &mask));
	EXPECT_EQ(mask, 0x101u);
}

TEST(TransferSettings, SerializeRoundTripKeepsReadOnlyMark)
{
	Tree t;
	// A read-only value is written as a dictionary with "ro" and "value", while a plain one is
	// stored directly under its name.
	t.core->Set<int>(kTimeout, 60, true);
	t.core->Set<std::string>(kName, "mine");
	BencodedDict out;
	t.core->Serialize(out);
	const BencEntity* e = out.Get("net_default_timeout");
	ASSERT_NE(e, nullptr);
	ASSERT_EQ(e->GetType(), BENC_DICT);
	const auto& d = static_cast<const BencodedDict&>(*e);
	EXPECT_TRUE(d.GetBool("ro"));
	EXPECT_EQ(d.GetInt("value"), 60);
	EXPECT_EQ(out.GetString("label"), "mine");
	EXPECT_EQ(out.Get("ratio"), nullptr);  // inherited values stay out

	// An unknown name is skipped when read back: only the timeout and the label are reported,
	// hence two calls below.
	out.InsertInt("no_such_setting", 1);
	// A child of the root, not of core, so 60 and "mine" can only come from the dictionary.
	auto fresh = TS::CreateChild(*t.root);
	ChangeRecorder r;
	fresh->AddListener(&r);
	r.calls.clear();
	fresh->Deserialize(out);
	EXPECT_EQ(fresh->Get<int>(kTimeout), 60);
	// The mark came back with the value, so even the layer that owns it refuses a plain write.
	EXPECT_FALSE(fresh->Set<int>(kTimeout, 1));
	EXPECT_EQ(fresh->Get<std::string>(kName), "mine");
	EXPECT_EQ(r.calls.size(), 2u);
	EXPECT_EQ(fresh->FindIdByName("no_such_setting"), -1);
	fresh->RemoveListener(&r);
}

TEST(TransferSettings, DictionaryWithoutReadOnlyIsRefused)
{
	Tree t;
	BencodedDict d;
	d.InsertInt("value", 5);
	EXPECT_FALSE(t.folderA->SetFromBenc(kTimeout, d));
	d.InsertBool("ro", false);
	EXPECT_FALSE(t.folderA->SetFromBenc(kTimeout, d));
	EXPECT_EQ(t.folderA->Get<int>(kTimeout), 30);
}

TEST(TransferSettings, SerializeChangedWritesDifferencesOnly)
{
	Tree t;
	// The comparison uses effective values: 31 belongs to core, yet it is written when folderA is
	// serialized.
	t.core->Set<int>(kTimeout, 31);
	t.folderA->Set<int>(kOther, 7);  // equal to the default
	t.folderA->SetFromString(kRatio, "0.25");
	BencodedDict out;
	t.folderA->SerializeChanged(out, *t.root);
	EXPECT_EQ(out.GetInt("net_default_timeout"), 31);
	// A double is written as text with six decimals, so 0.25 becomes "0.250000".
	EXPECT_EQ(out.GetString("ratio"), "0.250000");
	EXPECT_EQ(out.Get("other"), nullptr);
	EXPECT_EQ(out.GetDictMap().size(), 2u);
}

TEST(TransferSettings, AddListenerReplaysEverySlot)
{
	Tree t;
	ChangeRecorder r;
	t.folderA->AddListener(&r);
	// One call per slot, in id order and without an old value, even for slots that hold nothing.
	ASSERT_EQ(r.calls.size(), TS::kNumSettings);
	for (size_t i = 0; i < r.calls.size(); ++i) {
		EXPECT_EQ(r.calls[i].id, i);
		EXPECT_FALSE(r.calls[i].hasOld);
	}
	EXPECT_TRUE(r.calls[kTimeout].hasNow);
	EXPECT_FALSE(r.calls[6].hasNow);
	t.folderA->RemoveListener(&r);
}

TEST(TransferSettings, NamesTypesAndRootRules)
{
	Tree t;
	EXPECT_EQ(t.folderB->GetName(kDelay), "delay");
	// An id out of range is answered with an empty name, and below with UnknownKeyType, instead of
	// an exception.
	EXPECT_EQ(t.folderB->GetName(5000), "");
	EXPECT_EQ(t.folderB->FindIdByName("hosts"), int64_t(kList));
	EXPECT_EQ(t.folderB->GetType(kRatio), typeid(double));
	EXPECT_EQ(t.folderB->GetType(5000), typeid(TS::UnknownKeyType));
	BencodedDict over;
	over.InsertInt("net_default_timeout", 9);
	// The dictionary is searched by the setting's name, not by its id; a null dictionary falls
	// back to the inherited 30.
	EXPECT_EQ(t.folderB->GetIntOrOverride(kTimeout, &over), 9);
	EXPECT_EQ(t.folderB->GetIntOrOverride(kTimeout, nullptr), 30);

	// Built on the stack, so no shared_ptr owns it and the calls that need one throw.
	TS loose(nullptr);
	EXPECT_THROW(loose.GetName(0), std::bad_weak_ptr);
	EXPECT_THROW(TS::CreateChild(loose), std::bad_weak_ptr);
}

// The name lookup follows the root's slots: a value registered over
// another, a name held twice (the lowest id answers) and a dropped slot.
TEST(TransferSettings, NameLookupFollowsTheRootsSlots)
{
	auto root = MakeRoot();
	auto folder = TS::CreateChild(*root);
	// Registering over id 7 replaces the slot, and the old name goes with it.
	root->Register(std::make_unique<TS::TypedVal<int>>(kOther, "renamed", 0, 1));
	EXPECT_EQ(folder->FindIdByName("other"), -1);
	EXPECT_EQ(folder->FindIdByName("renamed"), int64_t(kOther));
	root->Register(std::make_unique<TS::TypedVal<int>>(200, "label", 0, 2));
	EXPECT_EQ(folder->FindIdByName("label"), int64_t(kName));
	// On the root, Reset removes the registered default itself. With id 4 gone, "label" passes to
	// id 200, and after the next Reset to nobody.
	EXPECT_TRUE(root->Reset(kName));
	EXPECT_EQ(folder->FindIdByName("label"), 200);
	EXPECT_TRUE(root->Reset(200));
	EXPECT_EQ(folder->FindIdByName("label"), -1);
	EXPECT_EQ(folder->FindIdByName("hosts"), int64_t(kList));
}

// A layer's own values, walked in id order across the words of its bit set.
TEST(TransferSettings, NextValueIdWalksOwnValues)
{
	auto root = MakeRoot();
	// 63 and 64 lie on either side of a multiple of 64; 130 and 337 leave whole groups of 64 ids
	// without a value between them, which the walk has to step over.
	for (uint64_t id : {uint64_t(63), uint64_t(64), uint64_t(130), uint64_t(337)})
		root->Register(std::make_unique<TS::TypedVal<int>>(id, "n" + std::to_string(id), 0, 0));
	auto folder = TS::CreateChild(*root);
	// Inherited values don't count, so a layer with none of its own answers at once with the end
	// mark, kNumSettings.
	EXPECT_EQ(folder->NextValueId(0), TS::kNumSettings);
	for (uint64_t id : {uint64_t(kFlag), uint64_t(63), uint64_t(64), uint64_t(130), uint64_t(337)})
		ASSERT_TRUE(folder->GetOrCreateValue(id) != nullptr) << id;
	std::vector<uint64_t> walked;
	// The search includes the id it is given, so going on without the + 1 would find the same id
	// for ever.
	for (uint64_t id = folder->NextValueId(0); id < TS::kNumSettings; id = folder->NextValueId(id + 1))
		walked.push_back(id);
	EXPECT_EQ(walked, (std::vector<uint64_t>{kFlag, 63, 64, 130, 337}));
	EXPECT_TRUE(folder->Reset(64));
	folder->ClearInTree(63, false);
	// Both 63 and 64 are gone, one through Reset and one through ClearInTree, so the next id from
	// 2 on is 130.
	EXPECT_EQ(folder->NextValueId(2), 130u);
	EXPECT_EQ(folder->NextValueId(338), TS::kNumSettings);
	// The root's defaults are its values too.
	EXPECT_EQ(root->NextValueId(0), uint64_t(kTimeout));
}

TEST(TransferSettings, DestroyedChildLeavesParent)
{
	Tree t;
	{
		auto extra = TS::CreateChild(*t.core);
		ChangeRecorder r;
		// The recorder dies before the layer at the end of the block, so it is detached first.
		extra->AddListener(&r);
		extra->RemoveListener(&r);
	}
	// Notification walks must not touch the destroyed layer.
	EXPECT_TRUE(t.core->Set<int>(kTimeout, 77));
	EXPECT_EQ(t.folderB->Get<int>(kTimeout), 77);
}

TEST(TransferSettings, DoubleNaNNeverEqual)
{
	TS::TypedVal<double> a(0, "x", 0, std::nan(""));
	auto b = a.Clone();
	// NaN differs from itself, so even an exact clone is unequal. Comparing values of different
	// types, as below, gives false as well.
	EXPECT_FALSE(a.Equals(*b));
	TS::TypedVal<int> i(0, "x", 0, 1);
	EXPECT_FALSE(i.Equals(*b));
}

TEST(TransferSettings, StringReadsNeverSeeTornValue)
{
	// The two values differ in length and in letter, so any mixture of them matches neither and is
	// counted in bad.
	TS::TypedVal<std::string> v(0, "label", 0, std::string(64, 'a'));
	std::atomic<bool> done{false};
	std::atomic<int> bad{0};
	std::vector<std::thread> readers;
	for (int r = 0; r < 2; ++r)
		readers.emplace_back([&] {
			while (!done.load()) {
				const std::string s = v.GetValue();
				if (s != std::string(64, 'a') && s != std::string(200, 'b'))
					bad.fetch_add(1);
			}
		});
	// Even steps write the 200 letters and odd steps the 64, so each write changes both length and
	// content while the readers copy.
	for (int i = 0; i < 2000; ++i)
		v.SetValue(i % 2 ? std::string(64, 'a') : std::string(200, 'b'));
	// Readers loop until this is set, so it has to come before the joins. The joins in turn come
	// before bad is read and before the locals captured by reference go away.
	done.store(true);
	for (auto& t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
}

}  // namespace
