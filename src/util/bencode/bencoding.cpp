/*
 * Holds bencoded data in memory as values made of a tag and a three-word payload, with dictionary
 * and list classes laid over the same representation. The tag decides who owns the payload:
 * strings, lists and dictionaries belong to the value, while references, spans and byte ranges
 * point at memory that someone else must keep alive. A null string or dictionary pointer is a
 * legal empty value, so readers test for it and writers allocate on demand. Dictionary writes go
 * through MutableMap and list appends through AppendSlot, both of which first turn a value of
 * another type into the container. Getters answer a missing or mistyped value with a default, a
 * null or an empty result.
 */
#include "util/bencode/bencoding.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "util/print/LogPrint.h"

// Getters that return a reference need a real object to refer to when there is no text; they share
// this one.
const std::string kBencEmptyString;

namespace {

const char* const kBencodingSource = QS_ASSERT_SOURCE("util/bencoding");

// One whole decimal number: optional '-', at least one digit, nothing else,
// within the signed 64-bit range.
bool ParseWholeInt64(std::string_view text, int64_t* out) {
    // Leading zeros pass, so "007" gives 7, and "-0" gives 0. On failure *out is left unwritten,
    // so callers must look at the result first.
    const char* p = text.data();
    const char* end = p + text.size();
    if (p == end) return false;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    }
    // Catches a lone "-", which has a sign but no digit.
    if (p == end) return false;
    // Largest magnitude allowed: the negative side reaches one further, to 2^63, because INT64_MIN
    // has no positive counterpart.
    const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    uint64_t acc = 0;
    for (; p != end; ++p) {
        // Characters below '0' wrap to huge unsigned values, so the single test against 9 refuses
        // them along with those above '9'.
        unsigned d = static_cast<unsigned char>(*p) - '0';
        if (d > 9) return false;
        // Tests acc * 10 + d > limit without computing it, as the product could overflow. With the
        // positive limit 9223372036854775807 and acc at 922337203685477580, a last digit of 7
        // passes, since (limit - 7) / 10 equals acc, but 8 lowers the quotient by one and is
        // refused.
        if (acc > (limit - d) / 10) return false;
        acc = acc * 10 + d;
    }
    *out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
    return true;
}

// Booleans are left out on purpose of this group: integer getters give their default for a
// BENC_BOOL, while those using IsNumberTag accept it.
bool IsIntTag(int32_t tag) { return tag == BENC_INT || tag == BENC_BIGINT; }
bool IsNumberTag(int32_t tag) { return tag == BENC_INT || tag == BENC_BIGINT || tag == BENC_BOOL; }
bool IsStringTag(int32_t tag) { return tag == BENC_STRING || tag == BENC_BYTES; }

}  // namespace

// ---------------------------------------------------------------- lifetime

BencEntity::BencEntity(const BencEntity& other) {
    // CopyFrom releases nothing and does not write the payload on every path, so it needs a value
    // that owns nothing and starts with zeroed words.
    u_.words[0] = u_.words[1] = u_.words[2] = 0;
    CopyFrom(other);
}

// The payload words move bitwise, then the source's owning pointer is nulled so that only one side
// frees it. The source keeps its tag: a moved-from dictionary is still a dictionary, only empty.
// Numbers and borrowed ranges stay readable in both.
BencEntity::BencEntity(BencEntity&& other) noexcept : u_(other.u_), tag_(other.tag_) {
    switch (other.tag_) {
        case BENC_STRING: other.u_.str = nullptr; break;
        case BENC_DICT: other.u_.dict = nullptr; break;
        case BENC_REF: other.u_.ref = nullptr; break;
        case BENC_LIST: other.u_.list = ListRep{nullptr, 0, 0}; break;
        default: break;
    }
}

BencEntity& BencEntity::operator=(const BencEntity& other) {
    if (this != &other) {
        // The deep copy is complete before the old payload is released, so other may be a child of
        // this value.
        BencEntity copy(other);
        *this = std::move(copy);
    }
    return *this;
}

BencEntity& BencEntity::operator=(BencEntity&& other) noexcept {
    if (this == &other) return *this;
    // Take the payload first: the source may live inside this value's tree.
    BencEntity taken(std::move(other));
    // Safe to release only now: if the source was a child, its payload already sits in taken and
    // its own pointer is null.
    if (OwnsStorage()) Destroy();
    u_ = taken.u_;
    tag_ = taken.tag_;
    // taken still holds the same pointers as this value; with an empty tag, Destroy would find
    // nothing to free there.
    taken.tag_ = BENC_EMPTY;
    return *this;
}

// Constructs over this value without releasing anything, so it is meant for a slot that owns no
// storage, such as one fresh from AppendSlot.
void BencEntity::TakeFrom(BencEntity& src) noexcept {
    new (this) BencEntity(std::move(src));
}

// Frees the payload but leaves tag and pointers as they were. Each caller must overwrite them
// before the value is used again. Borrowed kinds fall to the default case and free nothing.
void BencEntity::Destroy() noexcept {
    switch (tag_) {
        case BENC_STRING:
            delete u_.str;
            break;
        case BENC_LIST: {
            BencEntity* items = u_.list.items;
            // The array is raw memory from realloc, so the elements are destroyed by hand, last to
            // first, before std::free takes the block.
            for (uint64_t i = u_.list.count; i > 0; --i) items[i - 1].~BencEntity();
            std::free(static_cast<void*>(items));
            break;
        }
        case BENC_DICT:
            delete u_.dict;
            break;
        default:
            break;
    }
}

void BencEntity::Clear() {
    if (OwnsStorage()) Destroy();
    // Zeroed words are a valid empty state for the container kinds too: EnsureList and MutableMap
    // change only the tag afterwards and rely on it.
    u_.words[0] = u_.words[1] = u_.words[2] = 0;
    tag_ = BENC_EMPTY;
}

void BencEntity::CopyFrom(const BencEntity& src) {
    const BencEntity* s = &src;
    // References are followed to their final target, so a copy holds the target's content and does
    // not depend on its lifetime. A chain ending in null copies as an empty value.
    while (s->tag_ == BENC_REF) {
        s = s->u_.ref;
        if (!s) {
            tag_ = BENC_EMPTY;
            return;
        }
    }
    switch (s->tag_) {
        case BENC_STRING:
            // Empty text is stored as a null pointer, which saves the allocation; readers treat
            // the two alike.
            u_.str = s->u_.str && !s->u_.str->empty() ? new std::string(*s->u_.str) : nullptr;
            break;
        case BENC_LIST: {
            const uint64_t n = s->u_.list.count;
            u_.list = ListRep{nullptr, 0, 0};
            tag_ = BENC_LIST;
            if (n) {
                auto& self = static_cast<BencodedList&>(*this);
                self.Grow(n);
                for (uint64_t i = 0; i < n; ++i) {
                    // Elements are built with the copy constructor, so nested references are
                    // resolved as well. The count rises only after an element exists and so covers
                    // constructed elements only.
                    new (&u_.list.items[i]) BencEntity(s->u_.list.items[i]);
                    u_.list.count = i + 1;
                }
            }
            return;
        }
        case BENC_DICT:
            u_.dict = s->u_.dict && !s->u_.dict->empty() ? new BencDictMap(*s->u_.dict) : nullptr;
            break;
        default:
            // Byte ranges and spans copy just pointer and length. The copy borrows the same
            // buffer, which must outlive it too.
            u_ = s->u_;
            break;
    }
    tag_ = s->tag_;
}

// ---------------------------------------------------------------- setters

void BencEntity::SetInt(int32_t value) { SetNumber(BENC_INT, value); }
void BencEntity::SetInt64(int64_t value) { SetNumber(BENC_BIGINT, value); }
void BencEntity::SetBool(bool value) { SetNumber(BENC_BOOL, value ? 1 : 0); }

// A negative len means data ends in NUL and is measured; otherwise exactly len bytes are taken,
// embedded NULs included.
void BencEntity::SetString(const char* data, int64_t len) {
    if (!data) AssertFailed(kBencodingSource, 887, kAssertCode);
    // Built before the old payload goes: data may point into it.
    auto* text = new std::string(data, len < 0 ? std::strlen(data) : static_cast<size_t>(len));
    if (OwnsStorage()) Destroy();
    u_.str = text;
    tag_ = BENC_STRING;
}

void BencEntity::SetText(const char* data, int64_t len) {
    if (!data) AssertFailed(kBencodingSource, 905, kAssertCode);
    SetString(data, len);
}

void BencEntity::SetStringMove(std::string&& text) {
    auto* moved = new std::string(std::move(text));
    // Leaves the caller's string empty for certain, since a moved-from std::string is only
    // guaranteed to be in some valid state.
    text.clear();
    if (OwnsStorage()) Destroy();
    u_.str = moved;
    tag_ = BENC_STRING;
}

// Stores the bare pointer. The target must outlive this value and must not be part of the payload
// released here.
void BencEntity::MakeRef(BencEntity* target) {
    if (OwnsStorage()) Destroy();
    u_.ref = target;
    tag_ = BENC_REF;
}

// Borrows the memory without copying. GetStringView and its relatives do not read this kind; they
// treat BENC_SPAN as no text.
void BencEntity::MakeSpan(const void* data, uint64_t len) {
    if (OwnsStorage()) Destroy();
    u_.bytes = BytesRep{static_cast<const uint8_t*>(data), len};
    tag_ = BENC_SPAN;
}

void BencEntity::SetNull() {
    Clear();
    tag_ = BENC_NULL;
}

void BencEntity::SetDouble(double value) {
    if (OwnsStorage()) Destroy();
    // The double's bits are kept in the integer field, and GetDouble copies them back the same
    // way. memcpy avoids reading one type through another.
    std::memcpy(&u_.num, &value, sizeof(value));
    tag_ = BENC_DOUBLE;
}

// ---------------------------------------------------------------- scalar access

double BencEntity::GetDouble(double def) const {
    if (tag_ != BENC_DOUBLE) return def;
    double v;
    std::memcpy(&v, &u_.num, sizeof(v));
    return v;
}

int32_t BencEntity::GetInt(int32_t def) const {
    // Keeps the low 32 bits without a range check: a stored 4294967301 (2^32 + 5) comes back as 5.
    // Use GetInt64 where larger values can occur.
    return IsIntTag(tag_) ? static_cast<int32_t>(static_cast<uint32_t>(u_.num)) : def;
}

int64_t BencEntity::GetInt64(int64_t def) const { return IsIntTag(tag_) ? u_.num : def; }

bool BencEntity::GetBool(bool def) const { return IsNumberTag(tag_) ? u_.num != 0 : def; }

const std::string& BencEntity::GetString() const {
    // BENC_BYTES gives the empty string here, because there is no std::string to refer to;
    // GetStringView covers both kinds.
    return tag_ == BENC_STRING && u_.str ? *u_.str : kBencEmptyString;
}

// Does not look at the tag, so the caller must know that this is a BENC_STRING; with another tag
// the payload would be misread as a pointer.
const std::string& BencEntity::StringRef() const { return u_.str ? *u_.str : kBencEmptyString; }

const char* BencEntity::GetStringData() const {
    if (tag_ == BENC_STRING) return u_.str ? u_.str->c_str() : kBencEmptyString.c_str();
    // A borrowed range need not end in NUL; take its length from GetStringView.
    if (tag_ == BENC_BYTES) return reinterpret_cast<const char*>(u_.bytes.data);
    return nullptr;
}

// The view points into the payload or the borrowed buffer and is good only until that is changed
// or freed.
std::string_view BencEntity::GetStringView() const {
    if (tag_ == BENC_STRING) return u_.str ? std::string_view(*u_.str) : std::string_view(kBencEmptyString);
    if (tag_ == BENC_BYTES) return std::string_view(reinterpret_cast<const char*>(u_.bytes.data), u_.bytes.len);
    return {};
}

std::string BencEntity::ToString() const { return std::string(GetStringView()); }

int64_t BencEntity::ParseInt64(int64_t def) const {
    // Integers are returned directly, and text must be a number as a whole: "42" gives 42, while
    // "42x" gives def. Booleans give def as well.
    if (IsIntTag(tag_)) return u_.num;
    int64_t v;
    if (IsStringTag(tag_) && ParseWholeInt64(GetStringView(), &v)) return v;
    return def;
}

// Reads text only: an integer value gives 0, just as unparsable text does, so 0 does not tell
// these cases apart.
int64_t BencEntity::StringToInt64() const {
    int64_t v;
    if (IsStringTag(tag_) && ParseWholeInt64(GetStringView(), &v)) return v;
    return 0;
}

bool BencEntity::ParseBool(bool def) const {
    if (IsNumberTag(tag_)) return u_.num != 0;
    int64_t v;
    // Only numeric text counts: "0" is false, "-1" is true, and a word such as "true" gives def.
    if (IsStringTag(tag_) && ParseWholeInt64(GetStringView(), &v)) return v != 0;
    return def;
}

const BencDictMap& BencEntity::GetDictMap() const {
    static const BencDictMap kEmpty;
    return tag_ == BENC_DICT && u_.dict ? *u_.dict : kEmpty;
}

// ---------------------------------------------------------------- whole values

bool BencEntity::Equals(const BencEntity& other) const {
    switch (tag_) {
        case BENC_EMPTY:
            return other.tag_ == BENC_EMPTY;
        case BENC_INT:
        case BENC_BIGINT:
        case BENC_BOOL:
            // Numbers compare across their tags, so integer 1 equals boolean true.
            return IsNumberTag(other.tag_) && u_.num == other.u_.num;
        case BENC_STRING:
        case BENC_BYTES:
            return IsStringTag(other.tag_) && GetStringView() == other.GetStringView();
        case BENC_LIST: {
            if (other.tag_ != BENC_LIST || other.u_.list.count != u_.list.count) return false;
            for (uint64_t i = 0; i < u_.list.count; ++i)
                if (!u_.list.items[i].Equals(other.u_.list.items[i])) return false;
            return true;
        }
        case BENC_DICT: {
            if (other.tag_ != BENC_DICT) return false;
            // Fetched through GetDictMap so that a dictionary with no map yet equals one whose map
            // is empty.
            const BencDictMap& a = GetDictMap();
            const BencDictMap& b = other.GetDictMap();
            if (a.size() != b.size()) return false;
            // Both maps are ordered by key and of equal size, so walking them in step pairs up the
            // entries; the first differing key settles it.
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
                if (ia->first != ib->first) return false;
                if (!ia->second.Equals(ib->second)) return false;
            }
            return true;
        }
        // Equal when unchanged, so change reports do not repeat them forever.
        case BENC_NULL:
            return other.tag_ == BENC_NULL;
        case BENC_DOUBLE:
            // Compares the stored bits, not the numeric values: 0.0 and -0.0 differ, while a NaN
            // equals an identical NaN.
            return other.tag_ == BENC_DOUBLE && u_.num == other.u_.num;
        // References and spans land here and equal nothing, not even themselves.
        default:
            return false;
    }
}

// Walks the tree depth first, calling fn for dictionary entries before going into them. List
// elements are not reported themselves; only the dictionaries inside them are.
void BencEntity::VisitImpl(BencEntity* root, void* ctx, VisitFn fn) {
    BencEntity* v = root;
    while (v && v->tag_ == BENC_REF) v = v->u_.ref;
    if (!v) return;
    if (v->tag_ == BENC_DICT) {
        if (!v->u_.dict) return;
        for (auto& entry : *v->u_.dict) {
            // A false result skips this entry's children and the rest of this dictionary only. The
            // recursion returns nothing, so enclosing levels carry on. fn must not erase the entry
            // it was given, which is read again on the next line.
            if (!fn(ctx, entry.first, &entry.second)) return;
            VisitImpl(&entry.second, ctx, fn);
        }
    } else if (v->tag_ == BENC_LIST) {
        const uint64_t n = v->u_.list.count;
        // Two bounds, because fn may change the list: n keeps elements appended meanwhile out of
        // the walk, and the live count stops it if the list shrank.
        for (uint64_t i = 0; i < n && i < v->u_.list.count; ++i) {
            // The pointer is fetched anew on each pass, since an append made by fn may have moved
            // the array.
            BencEntity* e = &v->u_.list.items[i];
            if (e->tag_ == BENC_LIST || e->tag_ == BENC_DICT) VisitImpl(e, ctx, fn);
        }
    }
}

// ---------------------------------------------------------------- dictionaries

BencDictMap& BencodedDict::MutableMap() {
    // A value of another type is discarded here, so even an insert into a non-dictionary loses
    // what was there.
    if (tag_ != BENC_DICT) {
        BencEntity::Clear();
        tag_ = BENC_DICT;
    }
    if (!u_.dict) u_.dict = new BencDictMap;
    return *u_.dict;
}

BencEntity* BencodedDict::Get(const char* key) {
    BencDictMap* map = Map();
    if (!map) return nullptr;
    // A null key is looked up as the empty key, matching how the insert methods store it.
    auto it = map->find(key ? key : "");
    return it == map->end() ? nullptr : &it->second;
}

const BencEntity* BencodedDict::Get(const char* key) const {
    // Casting const away is sound because the non-const overload changes nothing itself.
    return const_cast<BencodedDict*>(this)->Get(key);
}

int32_t BencodedDict::GetInt(const char* key, int32_t def) const {
    const BencEntity* e = Get(key);
    return e ? e->GetInt(def) : def;
}

int64_t BencodedDict::GetInt64(const char* key, int64_t def) const {
    const BencEntity* e = Get(key);
    return e ? e->GetInt64(def) : def;
}

bool BencodedDict::GetBool(const char* key, bool def) const {
    const BencEntity* e = Get(key);
    return e ? e->GetBool(def) : def;
}

bool BencodedDict::GetBoolFromInt(const char* key, bool def) const {
    const BencEntity* e = Get(key);
    // Stricter than GetBool: an entry stored as BENC_BOOL gives def, and only integers are read.
    return e && IsIntTag(e->tag_) ? e->u_.num != 0 : def;
}

bool BencodedDict::ParseBool(const char* key, bool def) const {
    const BencEntity* e = Get(key);
    return e ? e->ParseBool(def) : def;
}

const std::string& BencodedDict::GetString(const char* key) const {
    const BencEntity* e = Get(key);
    return e ? e->GetString() : kBencEmptyString;
}

const char* BencodedDict::GetCString(const char* key) const {
    const BencEntity* e = Get(key);
    // Borrowed bytes are refused so that a non-null result ends in NUL. Null also tells a missing
    // entry from an empty text.
    return e && e->tag_ == BENC_STRING ? e->GetStringData() : nullptr;
}

std::string_view BencodedDict::GetStringView(const char* key) const {
    const BencEntity* e = Get(key);
    return e ? e->GetStringView() : std::string_view();
}

std::string BencodedDict::GetStringCopy(const char* key) const { return std::string(GetStringView(key)); }

ByteVector BencodedDict::GetBytes(const char* key) const {
    std::string_view v = GetStringView(key);
    return ByteVector(v.data(), v.size());
}

// Adds the entry unless the key exists; then the old value is returned with false and the caller's
// value is not moved from. lookup must spell the same text as key.
template <class K>
std::pair<BencEntity*, bool> BencodedDict::EmplaceImpl(const char* lookup, K&& key, BencEntity&& value) {
    BencDictMap& map = MutableMap();
    // Keys given in order (a listing of sorted names) go to the end unsearched.
    if (!map.empty() && map.key_comp()(std::prev(map.end())->first, lookup)) {
        const auto last = map.emplace_hint(map.end(), std::forward<K>(key), std::move(value));
        return {&last->second, true};
    }
    auto it = map.lower_bound(lookup);
    // lower_bound finds the first key not less than lookup; if lookup is not less than that key
    // either, they are equal. With "a" and "c" present, "b" lands on "c", compares less, and is
    // inserted just before it.
    if (it != map.end() && !map.key_comp()(lookup, it->first)) return {&it->second, false};
    it = map.emplace_hint(it, std::forward<K>(key), std::move(value));
    return {&it->second, true};
}

std::pair<BencEntity*, bool> BencodedDict::Emplace(const char* key, BencEntity&& value) {
    const char* k = key ? key : "";
    return EmplaceImpl(k, k, std::move(value));
}

std::pair<BencEntity*, bool> BencodedDict::Emplace(const std::string& key, BencEntity&& value) {
    return EmplaceImpl(key.c_str(), key, std::move(value));
}

std::pair<BencEntity*, bool> BencodedDict::Emplace(std::string&& key, BencEntity&& value) {
    // The lookup text must stay valid while the key is moved into the node.
    std::string owned(std::move(key));
    // The caller's key is used up even when the entry already existed, unlike the value.
    return EmplaceImpl(owned.c_str(), std::move(owned), std::move(value));
}

BencEntity& BencodedDict::Insert(const char* key, const BencEntity& value) {
    const char* k = key ? key : "";
    BencDictMap& map = MutableMap();
    auto it = map.lower_bound(k);
    // An existing entry wins and value is not copied at all; use Set to replace.
    if (it != map.end() && !map.key_comp()(k, it->first)) return it->second;
    return map.emplace_hint(it, k, value)->second;
}

BencEntity& BencodedDict::InsertInt(const char* key, int32_t value) {
    BencEntity e;
    e.SetInt(value);
    // Emplace keeps an existing entry, so the returned value may hold another number or even
    // another type.
    return *Emplace(key, std::move(e)).first;
}

BencEntity& BencodedDict::InsertInt64(const char* key, int64_t value) {
    BencEntity e;
    e.SetInt64(value);
    return *Emplace(key, std::move(e)).first;
}

BencEntity& BencodedDict::InsertBool(const char* key, bool value) {
    BencEntity e;
    e.SetBool(value);
    return *Emplace(key, std::move(e)).first;
}

BencEntity& BencodedDict::InsertCString(const char* key, const char* text) {
    return InsertString(key, text, -1);
}

BencEntity& BencodedDict::InsertString(const char* key, const char* data, int64_t len) {
    BencEntity e;
    if (data) e.SetString(data, len);
    else e.SetStringMove(std::string());
    return *Emplace(key, std::move(e)).first;
}

BencEntity& BencodedDict::InsertStringChecked(const char* key, const char* data, int64_t len) {
    if (!data) AssertFailed(kBencodingSource, 905, kAssertCode);
    return InsertString(key, data, len);
}

BencEntity& BencodedDict::InsertStringChecked(const char* key, std::string_view text) {
    // A default-constructed view has a null data pointer and so meets the assertion, whereas an
    // empty view into real text passes.
    return InsertStringChecked(key, text.data(), static_cast<int64_t>(text.size()));
}

BencEntity& BencodedDict::InsertByteVector(const char* key, const ByteVector& bytes) {
    BencEntity e;
    e.SetStringMove(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return *Emplace(key, std::move(e)).first;
}

BencEntity& BencodedDict::InsertByteRange(const char* key, const void* data, uint64_t len) {
    BencEntity e;
    // Only pointer and length are stored; the buffer must outlive the entry and its copies.
    e.u_.bytes = BytesRep{static_cast<const uint8_t*>(data), len};
    e.tag_ = BENC_BYTES;
    return *Emplace(key, std::move(e)).first;
}

BencodedDict& BencodedDict::InsertDict(const char* key) {
    // If the key already holds another type, that entry is returned under the dictionary type
    // unchanged; its first write through MutableMap then discards the old content.
    return static_cast<BencodedDict&>(*Emplace(key, BencodedDict()).first);
}

BencodedDict& BencodedDict::InsertDict(std::string&& key) {
    return static_cast<BencodedDict&>(*Emplace(std::move(key), BencodedDict()).first);
}

BencodedList& BencodedDict::InsertList(const char* key) {
    return static_cast<BencodedList&>(*Emplace(key, BencodedList()).first);
}

BencEntity& BencodedDict::Set(const char* key, BencEntity&& value) {
    const char* k = key ? key : "";
    BencDictMap& map = MutableMap();
    auto it = map.lower_bound(k);
    if (it != map.end() && !map.key_comp()(k, it->first)) {
        it->second = std::move(value);
        return it->second;
    }
    return map.emplace_hint(it, k, std::move(value))->second;
}

BencEntity& BencodedDict::Set(const char* key, const BencEntity& value) {
    // Copied before the map is touched: value may live inside this dictionary, or in the payload
    // MutableMap is about to discard.
    BencEntity copy(value);
    return Set(key, std::move(copy));
}

std::pair<BencEntity*, bool> BencodedDict::Set(std::string&& key, BencEntity&& value) {
    std::string owned(std::move(key));
    BencDictMap& map = MutableMap();
    auto it = map.lower_bound(owned.c_str());
    if (it != map.end() && !map.key_comp()(owned.c_str(), it->first)) {
        it->second = std::move(value);
        // The flag tells whether the key was new, so a replaced value reports false although it
        // was stored.
        return {&it->second, false};
    }
    it = map.emplace_hint(it, std::move(owned), std::move(value));
    return {&it->second, true};
}

bool BencodedDict::Erase(const char* key) {
    BencDictMap* map = Map();
    if (!map) return false;
    auto it = map->find(key ? key : "");
    if (it == map->end()) return false;
    map->erase(it);
    return true;
}

// ---------------------------------------------------------------- lists

BencodedList::BencodedList(const BencEntity* values, size_t count) {
    tag_ = BENC_LIST;
    if (!count) return;
    // Reserves exactly count places, so the next append has to grow the array.
    Grow(count);
    for (size_t i = 0; i < count; ++i) {
        new (&u_.list.items[i]) BencEntity(values[i]);
        u_.list.count = i + 1;
    }
}

void BencodedList::EnsureList() {
    if (tag_ != BENC_LIST) {
        // The qualified call matters: BencodedList::Clear hides this one and does nothing for a
        // value that is not a list.
        BencEntity::Clear();
        tag_ = BENC_LIST;
    }
}

// Growing may move the array, so pointers and references to elements become invalid. With no array
// yet, realloc acts as malloc.
void BencodedList::Grow(uint64_t capacity) {
    // Values hold no pointers into themselves, so the array moves bytewise.
    void* p = std::realloc(static_cast<void*>(u_.list.items), capacity * sizeof(BencEntity));
    // A failed realloc leaves the old block alone, and items and capacity are not yet changed, so
    // the list is still whole when this throws.
    if (!p) throw std::bad_alloc();
    u_.list.items = static_cast<BencEntity*>(p);
    u_.list.capacity = capacity;
}

BencEntity& BencodedList::AppendSlot() {
    EnsureList();
    ListRep& l = u_.list;
    // Capacity runs 4, 8, 16 and so on, which keeps the cost of many appends linear overall. The
    // slot returned below is valid only until the next growth.
    if (l.count == l.capacity) Grow(l.capacity < 4 ? 4 : l.capacity * 2);
    BencEntity* slot = new (&u_.list.items[u_.list.count]) BencEntity();
    ++u_.list.count;
    return *slot;
}

const BencEntity* BencodedList::Element(size_t index, int assertLine) const {
    if (tag_ != BENC_LIST) {
        // A wrong type is reported with the caller's line number and then read as missing. An
        // index past the end gives null without a report.
        ReportAssertFailure(kBencodingSource, assertLine, kAssertCode);
        return nullptr;
    }
    return index < u_.list.count ? &u_.list.items[index] : nullptr;
}

BencEntity* BencodedList::At(size_t index) { return const_cast<BencEntity*>(Element(index, 350)); }
const BencEntity* BencodedList::At(size_t index) const { return Element(index, 350); }

BencodedDict* BencodedList::GetDict(size_t index) {
    return const_cast<BencodedDict*>(static_cast<const BencodedList*>(this)->GetDict(index));
}

const BencodedDict* BencodedList::GetDict(size_t index) const {
    const BencEntity* e = Element(index, 344);
    return e && e->tag_ == BENC_DICT ? static_cast<const BencodedDict*>(e) : nullptr;
}

BencodedList* BencodedList::GetList(size_t index) {
    return const_cast<BencodedList*>(static_cast<const BencodedList*>(this)->GetList(index));
}

const BencodedList* BencodedList::GetList(size_t index) const {
    const BencEntity* e = Element(index, 344);
    return e && e->tag_ == BENC_LIST ? static_cast<const BencodedList*>(e) : nullptr;
}

const std::string& BencodedList::GetString(size_t index) const {
    const BencEntity* e = Element(index, 344);
    return e ? e->GetString() : kBencEmptyString;
}

const char* BencodedList::GetCString(size_t index) const {
    const BencEntity* e = Element(index, 344);
    return e && e->tag_ == BENC_STRING ? e->GetStringData() : nullptr;
}

std::string BencodedList::GetStringCopy(size_t index) const {
    const BencEntity* e = Element(index, 344);
    // ToString also copies borrowed bytes, which GetString on the same element would show as
    // empty.
    return e ? e->ToString() : std::string();
}

int32_t BencodedList::GetInt(size_t index, int32_t def) const {
    const BencEntity* e = Element(index, 344);
    return e ? e->GetInt(def) : def;
}

int64_t BencodedList::GetInt64(size_t index, int64_t def) const {
    const BencEntity* e = Element(index, 344);
    return e ? e->GetInt64(def) : def;
}

bool BencodedList::GetBool(size_t index, bool def) const {
    const BencEntity* e = Element(index, 344);
    return e ? e->GetBool(def) : def;
}

ByteVector BencodedList::GetBytes(size_t index) const {
    const BencEntity* e = Element(index, 344);
    std::string_view v = e ? e->GetStringView() : std::string_view();
    return ByteVector(v.data(), v.size());
}

BencEntity& BencodedList::Append(BencEntity&& value) {
    // Moved out first: the value may be an element of this list.
    BencEntity taken(std::move(value));
    BencEntity& slot = AppendSlot();
    // The slot was just constructed and owns nothing, so overwriting it loses no storage.
    slot.TakeFrom(taken);
    return slot;
}

BencEntity& BencodedList::AppendString(const void* data, size_t len) {
    // Copied before AppendSlot, which discards the old payload if this is not yet a list and data
    // might point there. Null data is taken as length 0.
    std::string text(static_cast<const char*>(data), data ? len : 0);
    BencEntity& slot = AppendSlot();
    slot.SetStringMove(std::move(text));
    return slot;
}

BencEntity& BencodedList::AppendString(const ByteVector& bytes) { return AppendString(bytes.data(), bytes.size()); }

BencEntity& BencodedList::AppendInt(int32_t value) {
    BencEntity& slot = AppendSlot();
    slot.SetInt(value);
    return slot;
}

BencEntity& BencodedList::AppendInt64(int64_t value) {
    BencEntity& slot = AppendSlot();
    slot.SetInt64(value);
    return slot;
}

BencEntity& BencodedList::AppendBool(bool value) {
    BencEntity& slot = AppendSlot();
    slot.SetBool(value);
    return slot;
}

BencEntity& BencodedList::AppendByteRange(const void* data, uint64_t len) {
    BencEntity& slot = AppendSlot();
    // Borrows the buffer like InsertByteRange, with the same duty on the caller to keep it alive.
    slot.u_.bytes = BytesRep{static_cast<const uint8_t*>(data), len};
    slot.tag_ = BENC_BYTES;
    return slot;
}

BencodedDict& BencodedList::AppendDict() {
    BencEntity& slot = AppendSlot();
    // Setting the tag is enough: the fresh slot's null map pointer reads as an empty dictionary,
    // and the map is allocated on the first write.
    slot.tag_ = BENC_DICT;
    return static_cast<BencodedDict&>(slot);
}

BencodedList& BencodedList::AppendList() {
    BencEntity& slot = AppendSlot();
    slot.tag_ = BENC_LIST;
    return static_cast<BencodedList&>(slot);
}

// Destroys the elements but keeps the array and its capacity for reuse; BencEntity::Clear is what
// gives the memory back.
void BencodedList::Clear() {
    if (tag_ != BENC_LIST) return;
    for (uint64_t i = u_.list.count; i > 0; --i) {
        u_.list.items[i - 1].~BencEntity();
        u_.list.count = i - 1;
    }
}

void BencodedList::RemoveAt(size_t index) {
    if (tag_ != BENC_LIST || index >= u_.list.count) return;
    BencEntity* items = u_.list.items;
    items[index].~BencEntity();
    // Closes the gap bytewise: removing index 1 of 5 moves 3 elements down. The last place then
    // holds a stale duplicate, which must not be destroyed; lowering the count drops it.
    std::memmove(static_cast<void*>(items + index), static_cast<const void*>(items + index + 1),
                 (u_.list.count - index - 1) * sizeof(BencEntity));
    --u_.list.count;
}

void BencodedList::Reserve(size_t count) {
    EnsureList();
    // Never shrinks, and Reserve(0) cannot reach Grow with a zero size, though it still turns the
    // value into a list.
    if (count > u_.list.capacity) Grow(count);
}

// ---------------------------------------------------------------- list iterator

bool BencodedList::Iterator::operator==(const Iterator& o) const {
    if (list_ == o.list_ && index_ == o.index_) return true;
    // Iterators past the end are equal whatever their list, and one without a list counts as past
    // the end. At index 3 of a 3-element list, an iterator therefore equals a list-less one.
    // Counts are read on each comparison, so a loop notices elements added or removed meanwhile.
    const size_t n = list_ ? list_->GetCount() : 0;
    const size_t on = o.list_ ? o.list_->GetCount() : 0;
    return index_ >= n && o.index_ >= on;
}

const BencEntity* BencodedList::Iterator::Current() const {
    return list_ ? list_->Element(index_, 350) : nullptr;
}

const BencEntity& BencodedList::Iterator::operator*() const {
    // Dereferencing past the end yields this shared empty value instead of a null reference.
    static const BencEntity kNone;
    const BencEntity* e = Current();
    return e ? *e : kNone;
}

const BencodedDict* BencodedList::Iterator::GetDict() const {
    const BencEntity* e = Current();
    return e && e->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(e) : nullptr;
}

const BencodedList* BencodedList::Iterator::GetList() const {
    const BencEntity* e = Current();
    return e && e->GetType() == BENC_LIST ? static_cast<const BencodedList*>(e) : nullptr;
}

const std::string& BencodedList::Iterator::GetStringEntity() const {
    const BencEntity* e = Current();
    return e ? e->GetString() : kBencEmptyString;
}

// Returns a copy, which stays valid after the list changes; GetStringEntity refers into the
// element.
std::string BencodedList::Iterator::GetString() const { return GetStringEntity(); }

int32_t BencodedList::Iterator::GetInt(int32_t def) const {
    const BencEntity* e = Current();
    return e ? e->GetInt(def) : def;
}

int64_t BencodedList::Iterator::GetInt64(int64_t def) const {
    const BencEntity* e = Current();
    return e ? e->GetInt64(def) : def;
}

bool BencodedList::Iterator::GetBool(bool def) const {
    const BencEntity* e = Current();
    return e ? e->GetBool(def) : def;
}

ByteVector BencodedList::Iterator::GetBytes() const {
    const BencEntity* e = Current();
    std::string_view v = e ? e->GetStringView() : std::string_view();
    return ByteVector(v.data(), v.size());
}

std::string_view BencodedList::Iterator::GetStringView() const {
    const BencEntity* e = Current();
    // Unlike GetStringEntity, this also covers borrowed bytes, without copying them.
    return e ? e->GetStringView() : std::string_view();
}
