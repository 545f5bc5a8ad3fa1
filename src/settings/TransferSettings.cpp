/*
 * Keeps layered settings: a read walks from a layer towards the root and stops at the first slot
 * that holds a value. Incoming values pass through an overload of Convert, which turns loosely
 * typed data into the slot's own type, and Write does the reverse when a layer is saved. Slots
 * change through PlaceValue and TakeValue, which keep the held bits and the root's name index in
 * step. Setters copy the old effective value first, change the slot, then let NotifyChanged
 * compare the two and tell this layer and the children that inherit. Names and types are looked up
 * in the root.
 */
#include "settings/TransferSettings.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "logging/Log.h"
#include "util/bencode/JsonSerializer.h"
#include "util/codec/TextCodecs.h"
#include "util/bencode/bencoding.h"
#include "util/string/NumberParse.h"

namespace {

using StringList = TransferSettings::StringList;
using Duration = TransferSettings::Duration;

bool IsInteger(const BencEntity& e) { return e.GetType() == BENC_INT || e.GetType() == BENC_BIGINT; }

// Like the other Convert overloads, writes to out only on success. An integer is cut to 32 bits
// before the test against zero, so 4294967296 reads as false.
bool Convert(const BencEntity& e, bool& out)
{
	if (IsInteger(e)) {
		out = static_cast<int32_t>(e.GetInt64(0)) != 0;
		return true;
	}
	if (e.GetType() == BENC_BOOL) {
		out = e.GetBool(false);
		return true;
	}
	if (e.GetType() != BENC_STRING)
		return false;
	const std::string& s = e.GetString();
	if (s == "1" || s == "true" || s == "True") {
		out = true;
		return true;
	}
	if (s == "0" || s == "false" || s == "False") {
		out = false;
		return true;
	}
	return false;
}

// Integers keep just their low 32 bits, while text must parse as a 32-bit number or is refused. A
// BENC_BOOL is not taken as a number.
bool Convert(const BencEntity& e, int& out)
{
	if (IsInteger(e)) {
		out = static_cast<int32_t>(e.GetInt64(0));
		return true;
	}
	if (e.GetType() != BENC_STRING)
		return false;
	bool ok = false;
	const int64_t v = ParseInt32(e.GetString().c_str(), &ok);
	if (!ok)
		return false;
	out = static_cast<int32_t>(v);
	return true;
}

// Takes text only, matching the Write overload that stores doubles as text.
bool Convert(const BencEntity& e, double& out)
{
	if (e.GetType() != BENC_STRING)
		return false;
	bool ok = false;
	const double v = ParseDouble(e.GetString(), &ok);
	if (!ok)
		return false;
	out = v;
	return true;
}

// Accepts a non-empty run of decimal digits, counted in milliseconds; a sign, space or unit suffix
// is refused.
bool Convert(const BencEntity& e, Duration& out)
{
	if (e.GetType() != BENC_STRING)
		return false;
	const std::string& s = e.GetString();
	if (s.empty())
		return false;
	uint64_t v = 0;
	for (char c : s) {
		if (c < '0' || c > '9')
			return false;
		const uint64_t d = uint64_t(c - '0');
		// Tests before multiplying, so v never passes INT64_MAX. With v = 922337203685477580 a
		// next digit 7 just fits, but for 8 the bound drops to 922337203685477579 and the text is
		// refused.
		if (v > (uint64_t(INT64_MAX) - d) / 10)
			return false;
		v = v * 10 + d;
	}
	out = Duration(int64_t(v));
	return true;
}

bool Convert(const BencEntity& e, std::string& out)
{
	if (e.GetType() != BENC_STRING)
		return false;
	out = e.GetString();
	return true;
}

// Takes a real list or text holding a JSON array. The parsed entity is declared outside the branch
// because list may point to it until the end of the function.
bool Convert(const BencEntity& e, StringList& out)
{
	BencEntity parsed;
	const BencEntity* list = &e;
	if (e.GetType() == BENC_STRING) {
		parsed = BencJson::FromJson(e.GetString());
		list = &parsed;
	}
	if (list->GetType() != BENC_LIST)
		return false;
	const auto& l = static_cast<const BencodedList&>(*list);
	StringList result;
	result.reserve(l.GetCount());
	for (size_t i = 0; i < l.GetCount(); ++i) {
		const BencEntity* item = l.At(i);
		// An item that is not text becomes an empty string, so the following items keep their
		// positions.
		result.push_back(item->GetType() == BENC_STRING ? item->GetString() : std::string());
	}
	out = std::move(result);
	return true;
}

void Write(const char* key, BencodedDict& d, bool v) { d.InsertBool(key, v); }
void Write(const char* key, BencodedDict& d, int v) { d.InsertInt(key, v); }
// Stored as text with six decimals, so 0.1234567 is saved as 0.123457. The buffer holds even the
// largest double, which needs about 317 characters in this format.
void Write(const char* key, BencodedDict& d, double v)
{
	char buf[512];
	snprintf(buf, sizeof buf, "%f", v);
	d.InsertCString(key, buf);
}
void Write(const char* key, BencodedDict& d, Duration v) { d.InsertStringChecked(key, std::to_string(v.count())); }
void Write(const char* key, BencodedDict& d, const std::string& v) { d.InsertStringChecked(key, v); }
void Write(const char* key, BencodedDict& d, const StringList& v)
{
	BencodedList& l = d.InsertList(key);
	for (const auto& s : v)
		l.AppendString(s.data(), s.size());
}

void Visit(TransferSettings::IVisitor& vis, uint64_t id, bool v) { vis.VisitBool(id, v); }
void Visit(TransferSettings::IVisitor& vis, uint64_t id, int v) { vis.VisitInt(id, v); }
void Visit(TransferSettings::IVisitor& vis, uint64_t id, double v) { vis.VisitDouble(id, v); }
void Visit(TransferSettings::IVisitor& vis, uint64_t id, Duration v) { vis.VisitDuration(id, v); }
void Visit(TransferSettings::IVisitor& vis, uint64_t id, const std::string& v) { vis.VisitString(id, v); }
void Visit(TransferSettings::IVisitor& vis, uint64_t id, const StringList& v) { vis.VisitStringList(id, v); }

}  // namespace

// Exclusive section: a read hold upgraded for the life of the object.
class WriteHold {
public:
	// The comma expression takes the read hold before the guard is built from the same lock, since
	// the guard upgrades a hold that must already exist.
	explicit WriteHold(SpinRWLock& l) : lock_(l), guard_((l.ReadLock(), &l)) {}
	~WriteHold()
	{
		// The upgrade has to end before the read hold beneath it. Left to the member's destructor,
		// it would end after ReadUnlock.
		guard_.Release();
		lock_.ReadUnlock();
	}

private:
	SpinRWLock& lock_;
	SpinRWLock::UpgradeGuard guard_;
};

// A plain entity leaves the read-only mark as it is; a dictionary is accepted only with a true
// "ro" and a "value", and sets the mark. The slot's flags are added to changed only when the value
// differs, so a new read-only mark alone is not reported.
template <class T>
bool TransferSettings::TypedVal<T>::AssignFromBenc(const BencEntity& e, uint32_t* changed)
{
	const BencEntity* src = &e;
	bool newRo = ro != 0;
	if (e.GetType() == BENC_DICT) {
		const auto& d = static_cast<const BencodedDict&>(e);
		const BencEntity* r = d.Get("ro");
		src = d.Get("value");
		if (!r || !r->GetBool(false) || !src)
			return false;
		newRo = true;
	}
	// Converting into a local first leaves both mark and value untouched on failure.
	T converted{};
	if (!Convert(*src, converted))
		return false;
	ro = newRo ? 1 : 0;
	if constexpr (kIsText) {
		// Compared and replaced under one writer hold.
		if (value_.SetIfChanged(std::move(converted)) && changed)
			*changed |= flags;
		return true;
	}
	if (!(GetValue() == converted)) {
		if (changed)
			*changed |= flags;
		SetValue(std::move(converted));
	}
	return true;
}

template <class T>
std::unique_ptr<TransferSettings::BaseVal> TransferSettings::TypedVal<T>::Clone() const
{
	auto c = std::make_unique<TypedVal<T>>(id, name, flags, GetValue());
	// The constructor starts with the mark cleared, so it is copied separately.
	c->ro = ro;
	return c;
}

// The type test must precede the casts. The read-only mark takes no part in the comparison.
template <class T>
bool TransferSettings::TypedVal<T>::Equals(const BaseVal& other) const
{
	if (other.GetType() != typeid(T))
		return false;
	if constexpr (kIsText)
		return value_.Equals(static_cast<const TypedVal<T>&>(other).value_);
	return GetValue() == static_cast<const TypedVal<T>&>(other).GetValue();
}

// The visitor gets a copy, so no slot lock is held while it runs.
template <class T>
void TransferSettings::TypedVal<T>::Accept(IVisitor& visitor, uint64_t vid) const
{
	Visit(visitor, vid, GetValue());
}

template <class T>
void TransferSettings::TypedVal<T>::WriteTo(const char* key, BencodedDict& dict) const
{
	if (dict.Get(key))
		return;
	Write(key, dict, GetValue());
}

// Arithmetic types are read directly; lists and durations are copied under the slot's lock, and
// text relies on its own guard.
template <class T>
T TransferSettings::TypedVal<T>::GetValue() const
{
	if constexpr (kIsText) {
		return value_.Get();
	} else if constexpr (kLocked) {
		lock_.ReadLock();
		T v = value_;
		lock_.ReadUnlock();
		return v;
	} else {
		return value_;
	}
}

template <class T>
void TransferSettings::TypedVal<T>::SetValue(T v)
{
	if constexpr (kIsText) {
		value_.Set(std::move(v));
	} else if constexpr (kLocked) {
		WriteHold hold(lock_);
		value_ = std::move(v);
	} else {
		value_ = v;
	}
}

// The member bodies are visible only here, so a new value type needs an instantiation in this
// group as well as Convert, Write and Visit overloads.
template class TransferSettings::TypedVal<bool>;
template class TransferSettings::TypedVal<int>;
template class TransferSettings::TypedVal<double>;
template class TransferSettings::TypedVal<std::string>;
template class TransferSettings::TypedVal<StringList>;
template class TransferSettings::TypedVal<Duration>;

// A child shares ownership of its parent, while the parent keeps only a raw pointer back. The
// parent therefore outlives the child, and the child must take itself off the list when destroyed.
TransferSettings::TransferSettings(std::shared_ptr<TransferSettings> parent_)
	: values(kNumSettings), parent(std::move(parent_))
{
	if (parent) {
		WriteHold hold(parent->lock);
		parent->children.push_back(this);
	}
}

TransferSettings::~TransferSettings()
{
	if (parent) {
		{
			// The inner scope ends the hold before parent.reset(), which may destroy the parent
			// together with the lock.
			WriteHold hold(parent->lock);
			auto& c = parent->children;
			c.erase(std::remove(c.begin(), c.end(), this), c.end());
		}
		parent.reset();
	}
}

// The parent layer must itself be owned by a shared pointer, or shared_from_this throws.
std::shared_ptr<TransferSettings> TransferSettings::CreateChild(TransferSettings& p)
{
	return std::make_shared<TransferSettings>(p.shared_from_this());
}

void TransferSettings::Register(std::unique_ptr<BaseVal> v)
{
	// The id is read before the move, because the order in which call arguments are evaluated is
	// not fixed. A null pointer is not allowed here.
	const uint64_t id = v->id;
	PlaceValue(id, std::move(v));
}

void TransferSettings::PlaceValue(uint64_t id, std::unique_ptr<BaseVal> v)
{
	// Taking the old value out first also removes its name from the root's index, which matters
	// when the new value has another name.
	if (HasValue(id))
		TakeValue(id);
	if (id >= values.size())
		values.resize(id + 1);
	values[id] = std::move(v);
	// Placing null just leaves the slot empty.
	if (!values[id])
		return;
	// Ids from kNumSettings up can be stored but have no held bit, so NextValueId does not find
	// them.
	if (id < kNumSettings)
		held_[id / 64] |= uint64_t(1) << (id % 64);
	if (!parent) {
		auto [it, added] = nameIndex_.emplace(values[id]->name, values[id]->id);
		// With ids 12 and 5 under one name, the index ends at 5 whichever was placed first.
		if (!added && values[id]->id < it->second)
			it->second = values[id]->id;
	}
}

std::unique_ptr<TransferSettings::BaseVal> TransferSettings::TakeValue(uint64_t id)
{
	if (!HasValue(id))
		return nullptr;
	std::unique_ptr<BaseVal> v = std::move(values[id]);
	if (id < kNumSettings)
		held_[id / 64] &= ~(uint64_t(1) << (id % 64));
	if (!parent) {
		const auto it = nameIndex_.find(v->name);
		// The index entry is dropped only if it names this value; the scan then runs upwards, so
		// the lowest remaining id takes over.
		if (it != nameIndex_.end() && it->second == v->id) {
			// Another slot may hold the same name.
			nameIndex_.erase(it);
			for (const auto& other : values)
				if (other && other->name == v->name) {
					nameIndex_.emplace(other->name, other->id);
					break;
				}
		}
	}
	return v;
}

// Pass the last result plus one to continue a walk. From 70, the search starts in word 1 with its
// low six bits masked off; if bit 8 is the first left, the answer is 64 + 8 = 72.
uint64_t TransferSettings::NextValueId(uint64_t from) const
{
	for (uint64_t word = from / 64; word < kHeldWords; ++word) {
		uint64_t bits = held_[word];
		if (word == from / 64)
			bits &= ~uint64_t(0) << (from % 64);
		if (bits != 0)
			return std::min<uint64_t>(word * 64 + uint64_t(std::countr_zero(bits)), kNumSettings);
	}
	return kNumSettings;
}

void TransferSettings::RegisterLocked(std::unique_ptr<BaseVal> v)
{
	WriteHold hold(lock);
	Register(std::move(v));
}

const TransferSettings& TransferSettings::Root() const
{
	const TransferSettings* t = this;
	while (t->parent)
		t = t->parent.get();
	// Throws bad_weak_ptr when the root is not held by a shared pointer.
	(void)t->shared_from_this();
	return *t;
}

// The pointer belongs to the layer that holds the value and dies when that slot is replaced or
// cleared.
const TransferSettings::BaseVal* TransferSettings::GetEffective(uint64_t id) const
{
	for (const TransferSettings* t = this; t; t = t->parent.get())
		if (t->HasValue(id))
			return t->values[id].get();
	return nullptr;
}

const std::string& TransferSettings::GetName(uint64_t id) const
{
	static const std::string kEmpty;
	const TransferSettings& r = Root();
	return r.HasValue(id) ? r.values[id]->name : kEmpty;
}

int64_t TransferSettings::FindIdByName(const std::string& name) const
{
	const TransferSettings& r = Root();
	const auto it = r.nameIndex_.find(name);
	return it != r.nameIndex_.end() ? int64_t(it->second) : -1;
}

const std::type_info& TransferSettings::GetType(uint64_t id) const
{
	const TransferSettings& r = Root();
	return r.HasValue(id) ? r.values[id]->GetType() : typeid(UnknownKeyType);
}

// The loop stops short of the root, so a default never counts as an override.
bool TransferSettings::IsOverridden(uint64_t id) const
{
	for (const TransferSettings* t = this; t && t->parent; t = t->parent.get())
		if (t->HasValue(id))
			return true;
	return false;
}

// An entry in dict beats the layers unless the effective value is read-only. An entry that is
// present but not an integer gives 0 and does not fall back to the layers.
int TransferSettings::GetIntOrOverride(uint64_t id, const BencodedDict* dict) const
{
	const BaseVal* v = GetEffective(id);
	if (dict && v && !v->ro) {
		if (const BencEntity* e = dict->Get(v->name))
			return IsInteger(*e) ? static_cast<int32_t>(e->GetInt64(0)) : 0;
	}
	return Get<int>(id);
}

TransferSettings::BaseVal* TransferSettings::GetOrCreateValue(uint64_t id)
{
	const TransferSettings& r = Root();
	if (id >= values.size())
		values.resize(r.values.size());
	// The copy comes from the root's default, not from the nearest parent's value, so Set
	// overwrites it right away.
	if (!values[id] && id < r.values.size() && r.values[id])
		PlaceValue(id, r.values[id]->Clone());
	return id < values.size() ? values[id].get() : nullptr;
}

bool TransferSettings::RefusedAsReadOnly(uint64_t id) const
{
	const BaseVal* cur = GetEffective(id);
	if (!cur || !cur->ro)
		return false;
	LogRefusedAsReadOnly(cur->name.c_str());
	return true;
}

void TransferSettings::LogRefusedAsReadOnly(const char* name)
{
	LogPrint(LOG_GENERAL, "Settings: \"%s\" is RO, has not been changed", name);
}

// T must be exactly the slot's type, as nothing is converted here. A read-only set calls no
// listener.
template <class T>
bool TransferSettings::Set(uint64_t id, const T& value, bool ro)
{
	if (RefusedAsReadOnly(id))
		return false;
	const BaseVal* cur = GetEffective(id);
	// A copy is needed because SetValue may overwrite the very object cur points to.
	std::unique_ptr<BaseVal> old = cur ? cur->Clone() : nullptr;
	if (ro) {
		lock.ReadLock();
		// Values set further down would hide the read-only one, so they are cleared first; those
		// already read-only stay.
		for (TransferSettings* c : children)
			c->ClearInTree(id, true);
		lock.ReadUnlock();
	}
	BaseVal* v = GetOrCreateValue(id);
	if (!v || v->GetType() != typeid(T))
		return false;
	v->ro = ro ? 1 : 0;
	static_cast<TypedVal<T>*>(v)->SetValue(value);
	if (!ro)
		NotifyChanged(id, old.get());
	return true;
}

template bool TransferSettings::Set<bool>(uint64_t, const bool&, bool);
template bool TransferSettings::Set<int>(uint64_t, const int&, bool);
template bool TransferSettings::Set<double>(uint64_t, const double&, bool);
template bool TransferSettings::Set<std::string>(uint64_t, const std::string&, bool);
template bool TransferSettings::Set<StringList>(uint64_t, const StringList&, bool);

bool TransferSettings::SetFromBenc(uint64_t id, const BencEntity& e, uint32_t* changed)
{
	if (RefusedAsReadOnly(id))
		return false;
	const BaseVal* cur = GetEffective(id);
	std::unique_ptr<BaseVal> old = cur ? cur->Clone() : nullptr;
	if (HasValue(id)) {
		if (!values[id]->AssignFromBenc(e, changed))
			return false;
	} else {
		// Convert into a fresh copy of the default first, so that a value that
		// does not convert leaves the layer as it was.
		const TransferSettings& r = Root();
		if (id >= r.values.size() || !r.values[id])
			return false;
		std::unique_ptr<BaseVal> v = r.values[id]->Clone();
		if (!v->AssignFromBenc(e, changed))
			return false;
		if (id >= values.size())
			values.resize(r.values.size());
		PlaceValue(id, std::move(v));
	}
	NotifyChanged(id, old.get());
	return true;
}

// Wraps the text as a string entity so that Convert does the parsing: "250" suits an int, "true" a
// bool, a JSON array a list.
bool TransferSettings::SetFromString(uint64_t id, const std::string& text)
{
	BencEntity e;
	e.SetString(text.data(), int64_t(text.size()));
	return SetFromBenc(id, e, nullptr);
}

// Only a read-only mark on this layer's own value blocks a reset. The value taken out is kept for
// comparison with what is now inherited.
bool TransferSettings::Reset(uint64_t id, uint32_t* changed)
{
	if (!HasValue(id))
		return false;
	if (values[id]->ro) {
		LogPrint(LOG_GENERAL, "Settings: \"%s\" is RO, has not been reset", values[id]->name.c_str());
		return false;
	}
	std::unique_ptr<BaseVal> old = TakeValue(id);
	if (changed) {
		const BaseVal* now = GetEffective(id);
		if (!now || !old->Equals(*now)) {
			const TransferSettings& r = Root();
			if (r.HasValue(id))
				*changed |= r.values[id]->flags;
		}
	}
	NotifyChanged(id, old.get());
	return true;
}

// Drops values without telling listeners, and goes on into the children even where this layer's
// own value is read-only.
void TransferSettings::ClearInTree(uint64_t id, bool recursive)
{
	if (HasValue(id) && !values[id]->ro)
		TakeValue(id);
	if (recursive) {
		lock.ReadLock();
		for (TransferSettings* c : children)
			c->ClearInTree(id, true);
		lock.ReadUnlock();
	}
}

void TransferSettings::NotifyChanged(uint64_t id, const BaseVal* old)
{
	const BaseVal* eff = GetEffective(id);
	// A missing value on either side counts as a change.
	if (!old || !eff || !old->Equals(*eff)) {
		// Counting by index with the size read on each pass lets a callback add a listener without
		// breaking the loop.
		for (size_t i = 0; i < listeners.size(); ++i)
			listeners[i]->OnSettingChanged(id, eff, old);
	}
	lock.ReadLock();
	for (TransferSettings* c : children)
		if (!c->HasValue(id))
			c->NotifyChanged(id, old);
	lock.ReadUnlock();
}

// Replays every id below kNumSettings at once with a null old value, and now is null where no
// layer holds one. The pointer is not owned, so the listener must be removed before it is
// destroyed.
void TransferSettings::AddListener(CallbackListener* listener)
{
	listeners.push_back(listener);
	for (uint64_t id = 0; id < kNumSettings; ++id)
		listener->OnSettingChanged(id, GetEffective(id), nullptr);
}

void TransferSettings::RemoveListener(CallbackListener* listener)
{
	listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
}

// Writes this layer's own values only, in id order, so with a shared name the lowest id wins.
// Read-only values are nested in the form AssignFromBenc expects.
void TransferSettings::Serialize(BencodedDict& dict) const
{
	for (const auto& v : values) {
		if (!v)
			continue;
		if (v->ro) {
			if (dict.Get(v->name))
				continue;
			BencodedDict& d = dict.InsertDict(v->name.c_str());
			d.InsertBool("ro", true);
			v->WriteTo("value", d);
		} else {
			v->WriteTo(dict);
		}
	}
}

// Unknown names are skipped, and an entry that is refused or does not convert does not stop the
// rest.
void TransferSettings::Deserialize(const BencodedDict& dict)
{
	for (const auto& [key, entry] : dict.GetDictMap()) {
		const int64_t id = FindIdByName(key);
		if (id >= 0)
			SetFromBenc(uint64_t(id), entry, nullptr);
	}
}

// Compares values in effect, inherited ones included, and writes them plainly without the
// read-only mark.
void TransferSettings::SerializeChanged(BencodedDict& dict, const TransferSettings& base) const
{
	for (uint64_t id = 0; id < values.size(); ++id) {
		const BaseVal* mine = GetEffective(id);
		if (!mine)
			continue;
		const BaseVal* theirs = base.GetEffective(id);
		if (!theirs || !mine->Equals(*theirs))
			mine->WriteTo(dict);
	}
}
