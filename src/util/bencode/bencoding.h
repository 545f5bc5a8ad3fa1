#pragma once
// The one value type of the system: integers, booleans, byte strings, lists,
// dictionaries and a few borrowed forms. A value is three machine words of
// payload plus a tag; strings and dictionaries live behind a pointer, a list is
// an inline (items, count, capacity) triple. A null string or dictionary
// pointer means "empty", so empty containers and moved-from values cost no
// allocation.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/memory/ByteVector.h"

enum BencType : int32_t {
    BENC_EMPTY = 0,
    BENC_INT = 2,
    BENC_BIGINT = 3,
    BENC_BOOL = 4,
    BENC_STRING = 5,
    BENC_LIST = 6,
    BENC_DICT = 7,
    BENC_BYTES = 8,
    BENC_REF = 9,
    BENC_SPAN = 10,
    BENC_NULL = 253,
    BENC_DOUBLE = 255,
};

class BencEntity;
class BencodedDict;
class BencodedList;
class Bencoding;

// Keys compare as C strings: up to the first NUL, unsigned byte order (what
// strcmp gives). Inline, since keys are short and compared on every insert.
struct BencKeyLess {
    using is_transparent = void;
    // Below 0, 0 or above 0 as a comes before, with or after b.
    static constexpr int Compare(const char* a, const char* b) {
        while (*a && *a == *b) {
            ++a;
            ++b;
        }
        return int(static_cast<unsigned char>(*a)) - int(static_cast<unsigned char>(*b));
    }
    static constexpr bool Less(const char* a, const char* b) { return Compare(a, b) < 0; }
    bool operator()(const std::string& a, const std::string& b) const { return Less(a.c_str(), b.c_str()); }
    bool operator()(const std::string& a, const char* b) const { return Less(a.c_str(), b); }
    bool operator()(const char* a, const std::string& b) const { return Less(a, b.c_str()); }
};

using BencDictMap = std::map<std::string, BencEntity, BencKeyLess>;

// The process-wide immutable empty text that string lookups return when they
// find nothing.
extern const std::string kBencEmptyString;

class BencEntity {
public:
    BencEntity() noexcept { u_.words[0] = u_.words[1] = u_.words[2] = 0; }
    BencEntity(const BencEntity& other);
    BencEntity(BencEntity&& other) noexcept;
    BencEntity& operator=(const BencEntity& other);
    BencEntity& operator=(BencEntity&& other) noexcept;
    ~BencEntity() {
        // Each owning kind keeps its heap pointer in the first word; an empty
        // list has none, and is dropped without the call.
        if (OwnsStorage() && u_.words[0] != 0) Destroy();
    }

    BencType GetType() const { return static_cast<BencType>(tag_); }

    void Clear();
    void SetInt(int32_t value);
    void SetInt64(int64_t value);
    void SetBool(bool value);
    // A length of -1 means up to the terminating NUL; null data is fatal.
    void SetString(const char* data, int64_t len);
    void SetText(const char* data, int64_t len);
    void SetStringMove(std::string&& text);
    void MakeRef(BencEntity* target);
    void MakeSpan(const void* data, uint64_t len);
    // The JSON-only forms.
    void SetNull();
    void SetDouble(double value);

    // Scalar access; none of these follows a reference.
    int32_t GetInt(int32_t def) const;
    int64_t GetInt64(int64_t def) const;
    bool GetBool(bool def) const;
    const std::string& GetString() const;
    // For values known to be strings.
    const std::string& StringRef() const;
    const char* GetStringData() const;
    // Bytes of a string or byte range; null and 0 otherwise.
    std::string_view GetStringView() const;
    std::string ToString() const;
    double GetDouble(double def) const;
    // The target of a reference (not followed further); null otherwise.
    BencEntity* GetRef() const { return tag_ == BENC_REF ? u_.ref : nullptr; }
    int64_t ParseInt64(int64_t def) const;
    int64_t StringToInt64() const;
    bool ParseBool(bool def) const;

    // Entries of a dictionary in key order (an empty map for other values).
    const BencDictMap& GetDictMap() const;

    bool Equals(const BencEntity& other) const;

    // Callback: bool(const std::string& key, BencEntity* value); false stops
    // the walk of the current dictionary and skips that entry's value.
    template <class F>
    void VisitDictEntries(F&& callback) {
        using Fn = std::remove_reference_t<F>;
        void* ctx = const_cast<void*>(static_cast<const void*>(std::addressof(callback)));
        VisitImpl(this, ctx, [](void* c, const std::string& key, BencEntity* value) -> bool {
            return (*static_cast<Fn*>(c))(key, value);
        });
    }

    // A new vector (4096 bytes of starting capacity) holding the bencoded form.
    ByteVector SerializeToByteVector() const;

protected:
    friend class BencodedDict;
    friend class BencodedList;
    friend class Bencoding;

    struct ListRep {
        BencEntity* items;
        uint64_t count;
        uint64_t capacity;
    };
    struct BytesRep {
        const uint8_t* data;
        uint64_t len;
    };
    union Payload {
        uint64_t words[3];
        int64_t num;
        std::string* str;
        ListRep list;
        BencDictMap* dict;
        BytesRep bytes;
        BencEntity* ref;
    };

    using VisitFn = bool (*)(void* ctx, const std::string& key, BencEntity* value);
    static void VisitImpl(BencEntity* root, void* ctx, VisitFn fn);

    // Strings, lists and dictionaries own heap storage.
    bool OwnsStorage() const { return static_cast<uint32_t>(tag_ - BENC_STRING) < 3; }
    // Releases owned storage; leaves the payload stale.
    void Destroy() noexcept;
    void CopyFrom(const BencEntity& src);
    // Moves the payload of src into this fresh (storage-free) value; src keeps
    // its tag but no longer owns anything.
    void TakeFrom(BencEntity& src) noexcept;
    void SetNumber(BencType tag, int64_t value) {
        if (OwnsStorage()) Destroy();
        u_.num = value;
        tag_ = tag;
    }

    Payload u_;
    int32_t tag_ = BENC_EMPTY;
};

static_assert(sizeof(void*) != 8 || sizeof(BencEntity) == 32, "a value is four machine words");

class BencodedDict : public BencEntity {
public:
    BencodedDict() noexcept { tag_ = BENC_DICT; }
    BencodedDict(const BencodedDict& other) = default;
    BencodedDict(BencodedDict&& other) noexcept = default;
    BencodedDict& operator=(const BencodedDict& other) = default;
    BencodedDict& operator=(BencodedDict&& other) noexcept = default;
    // Decodes the bencoded bytes into a new dictionary; trailing bytes are
    // ignored; after a failure the value is empty (tag 0).
    explicit BencodedDict(const ByteVector& bytes);

    // Makes this an empty dictionary and loads the guarded file into it.
    // Returns the loader's status (0 the file, 1 a companion, else failure).
    int LoadFile(const std::string& path);

    // Lookups; a value that is not a dictionary behaves as an empty one.
    BencEntity* Get(const char* key);
    const BencEntity* Get(const char* key) const;
    BencEntity* Get(const std::string& key) { return Get(key.c_str()); }
    const BencEntity* Get(const std::string& key) const { return Get(key.c_str()); }
    int32_t GetInt(const char* key, int32_t def = 0) const;
    int64_t GetInt64(const char* key, int64_t def = 0) const;
    bool GetBool(const char* key, bool def = false) const;
    bool GetBoolFromInt(const char* key, bool def = false) const;
    bool ParseBool(const char* key, bool def = false) const;
    const std::string& GetString(const char* key) const;
    const std::string& GetString(const std::string& key) const { return GetString(key.c_str()); }
    const char* GetCString(const char* key) const;
    std::string_view GetStringView(const char* key) const;
    std::string GetStringCopy(const char* key) const;
    ByteVector GetBytes(const char* key) const;

    // Inserts never overwrite: the first value given for a key wins.
    std::pair<BencEntity*, bool> Emplace(const char* key, BencEntity&& value);
    std::pair<BencEntity*, bool> Emplace(const std::string& key, BencEntity&& value);
    std::pair<BencEntity*, bool> Emplace(std::string&& key, BencEntity&& value);
    BencEntity& Insert(const char* key, const BencEntity& value);
    BencEntity& InsertInt(const char* key, int32_t value);
    BencEntity& InsertInt64(const char* key, int64_t value);
    BencEntity& InsertBool(const char* key, bool value);
    BencEntity& InsertCString(const char* key, const char* text);
    // A length of -1 means NUL-terminated.
    BencEntity& InsertString(const char* key, const char* data, int64_t len = -1);
    // Null data is fatal.
    BencEntity& InsertStringChecked(const char* key, const char* data, int64_t len);
    BencEntity& InsertStringChecked(const char* key, std::string_view text);
    BencEntity& InsertByteVector(const char* key, const ByteVector& bytes);
    // Borrows the bytes; they must outlive the entry.
    BencEntity& InsertByteRange(const char* key, const void* data, uint64_t len);
    BencodedDict& InsertDict(const char* key);
    BencodedDict& InsertDict(std::string&& key);
    BencodedList& InsertList(const char* key);

    // Insert or replace.
    BencEntity& Set(const char* key, BencEntity&& value);
    BencEntity& Set(const char* key, const BencEntity& value);
    std::pair<BencEntity*, bool> Set(std::string&& key, BencEntity&& value);
    bool Erase(const char* key);

private:
    BencDictMap& MutableMap();
    BencDictMap* Map() const { return tag_ == BENC_DICT ? u_.dict : nullptr; }
    template <class K>
    std::pair<BencEntity*, bool> EmplaceImpl(const char* lookup, K&& key, BencEntity&& value);
};

class BencodedList : public BencEntity {
public:
    class Iterator {
    public:
        Iterator(size_t index, const BencodedList* list) : index_(index), list_(list) {}
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator& o) const;
        bool operator!=(const Iterator& o) const { return !(*this == o); }
        const BencEntity& operator*() const;

        const BencodedDict* GetDict() const;
        const BencodedList* GetList() const;
        const std::string& GetStringEntity() const;
        std::string GetString() const;
        int32_t GetInt(int32_t def = 0) const;
        int64_t GetInt64(int64_t def = 0) const;
        bool GetBool(bool def = false) const;
        ByteVector GetBytes() const;
        std::string_view GetStringView() const;

    private:
        const BencEntity* Current() const;
        size_t index_;
        const BencodedList* list_;
    };

    BencodedList() noexcept { tag_ = BENC_LIST; }
    BencodedList(const BencodedList& other) = default;
    BencodedList(BencodedList&& other) noexcept = default;
    BencodedList& operator=(const BencodedList& other) = default;
    BencodedList& operator=(BencodedList&& other) noexcept = default;
    BencodedList(const BencEntity* values, size_t count);

    size_t GetCount() const { return tag_ == BENC_LIST ? u_.list.count : 0; }
    BencEntity* At(size_t index);
    const BencEntity* At(size_t index) const;
    BencodedDict* GetDict(size_t index);
    const BencodedDict* GetDict(size_t index) const;
    BencodedList* GetList(size_t index);
    const BencodedList* GetList(size_t index) const;
    const std::string& GetString(size_t index) const;
    const char* GetCString(size_t index) const;
    std::string GetStringCopy(size_t index) const;
    int32_t GetInt(size_t index, int32_t def = 0) const;
    int64_t GetInt64(size_t index, int64_t def = 0) const;
    bool GetBool(size_t index, bool def = false) const;
    ByteVector GetBytes(size_t index) const;

    BencEntity& Append(BencEntity&& value);
    BencEntity& AppendString(const void* data, size_t len);
    BencEntity& AppendString(const ByteVector& bytes);
    BencEntity& AppendInt(int32_t value);
    BencEntity& AppendInt64(int64_t value);
    BencEntity& AppendBool(bool value);
    // Borrows the bytes; they must outlive the element.
    BencEntity& AppendByteRange(const void* data, uint64_t len);
    BencodedDict& AppendDict();
    BencodedList& AppendList();

    // Destroys the elements, last first; the storage stays allocated.
    void Clear();
    void RemoveAt(size_t index);
    void Reserve(size_t count);

    Iterator begin() const { return Iterator(0, this); }
    Iterator end() const { return Iterator(GetCount(), this); }

private:
    friend class BencEntity;
    friend class Bencoding;
    // A fresh empty slot at the end; grows the storage as needed.
    BencEntity& AppendSlot();
    void EnsureList();
    void Grow(uint64_t capacity);
    const BencEntity* Element(size_t index, int assertLine) const;
};
