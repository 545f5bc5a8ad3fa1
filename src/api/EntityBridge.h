#pragma once
// Checks and applies a dictionary of fields a REST client sends: a table of
// typed field definitions, then every field validated before any is applied,
// so that one bad field leaves everything as it was. Also the value
// conversions the bridge and the REST parameter readers share.
//
// Threads: a bridge is used by one thread at a time (the core thread for
// the REST resources); the conversions are pure.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/bencode/bencoding.h"

namespace SyncApiCommon {

// Conversion results: 0 converted, 1 wrong form, 2 out of range.
// Integer and boolean values: non-zero is true; texts "true"/"1" and
// "false"/"0", letters in any case.
int ValueToBool(const BencEntity& value, bool* out);
// Integers within the range; texts parsed whole with any base prefix.
int ValueToInt32(const BencEntity& value, int32_t* out);
int ValueToInt64(const BencEntity& value, int64_t* out);
// Empty value: empty text; integers in decimal; booleans "true"/"false".
int ValueToText(const BencEntity& value, std::string* out);
// A whole text as strtoll / strtoull in base 0 read it: 0, 1 for no number or
// characters after it (an embedded NUL included), 2 out of range.
int ParseWholeInt64(const std::string& text, int64_t* out);
int ParseWholeUInt64(const std::string& text, uint64_t* out);

// Bridge results.
enum BridgeResult : int {
    kBridgeValid = 0,
    kBridgeNoField = 1,
    kBridgeNotWritable = 2,
    kBridgeWrongForm = 3,
    kBridgeOutOfRange = 4,
    kBridgeFailed = 5,
};

class EntityBridge {
public:
    enum FieldKind : int { kFieldBool = 0, kFieldInt32 = 1, kFieldInt64 = 2, kFieldText = 3 };
    // Readable 1, writable 2, both 3; only writable fields are applied.
    enum FieldAccess : int { kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3 };

    class FieldDefinition {
    public:
        FieldDefinition(std::string name, int kind, int access)
            : name_(std::move(name)), kind_(kind), access_(access) {}
        virtual ~FieldDefinition() = default;
        // kBridgeValid, kBridgeWrongForm or kBridgeOutOfRange for the kind.
        virtual int Validate(const BencEntity& value) const;

        const std::string& Name() const { return name_; }
        int Kind() const { return kind_; }
        int Access() const { return access_; }

    private:
        std::string name_;
        int kind_;
        int access_;
    };

    using Errors = std::vector<std::pair<int, std::string>>;

    virtual ~EntityBridge() = default;
    virtual bool AcceptsExtraField(const std::string& name) const;
    // 0 when applied.
    virtual int ApplyField(const std::string& name, const BencEntity& value) = 0;

    void AddField(std::shared_ptr<FieldDefinition> field);
    bool HasField(const std::string& name) const;
    bool IsFieldOfKind(const std::string& name, int kind) const;
    // 0 when absent.
    int GetFieldAccess(const std::string& name) const;
    // Nothing is applied unless every field passes; kBridgeValid or
    // kBridgeFailed, errors holding (code, field name) pairs in key order.
    int ApplyFields(const BencodedDict& fields, Errors* errors);

private:
    std::map<std::string, std::shared_ptr<FieldDefinition>, BencKeyLess> fields_;
};

}  // namespace SyncApiCommon
