#pragma once
// Query trees over entities. A tree arrives as nested dictionaries
//   {"operator": "NOT", "operands": {node}}
//   {"operator": "AND" | "OR" | "BIT_OR", "operands": [{node}, {node}, ...]}
//   {"operator": "=" ... "LIKE", "operands": {"column": name, "value": any}}
// with any other keys kept as the node's extra fields and written back by
// Serialize. Deserialize refuses every structural fault with null, and a
// tree deeper than kMaxDepth levels too: queries come from outside, and
// reading one must not run out of stack. The tree is then executed once per
// entity; the column knowledge lives in the shared Comparator.
//
// The nodes are templates over the entity E and the result R
// (ComparatorResult, or FilesQueryComparatorResult, which carries the
// information the matches collected, grouped by the "getInfo" extra key).
//
// Threads: a node is fixed once constructed; Execute, IsValid and Serialize
// only read, so one tree may run on several threads at once.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "query/Comparator.h"
#include "query/QueryRegex.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace EntityQuery {

// Levels of a tree that Deserialize accepts, the root counting as one.
inline constexpr int kMaxDepth = 64;

namespace detail {

using ResultPredicate = std::function<bool(int, int)>;

// The predicate of a comparison operator, or null for "LIKE" and unknown texts.
const ResultPredicate* FindResultPredicate(const std::string& op);
// The string under the key; empty when absent or not a string.
std::string StringAt(const BencodedDict& dict, const char* key);

template <class R>
R MakeTemplateResult(const BencodedDict& extraFields) {
    if constexpr (std::is_constructible_v<R, const BencodedDict&, bool>) {
        return R(extraFields, true);
    } else {
        return R(true);
    }
}

}  // namespace detail

template <class E, class R>
class Operation {
public:
    using Ptr = std::shared_ptr<Operation>;
    using ComparatorPtr = std::shared_ptr<Comparator<E, R>>;

    virtual ~Operation() = default;

    virtual R Execute(const E& entity) const = 0;
    virtual bool IsValid() const { return true; }
    virtual BencodedDict Serialize() const = 0;

    std::string SerializeAsJsonT() const { return BencToJson(Serialize()); }
    const BencodedDict& GetExtraFields() const { return extraFields_; }

    static BencodedDict GetExtraFieldsFrom(BencodedDict dict) {
        dict.Erase("operator");
        dict.Erase("operands");
        return dict;
    }

    // A NOT node, else a multinary node, else a compare node, else null.
    static Ptr Deserialize(const BencodedDict& dict, const ComparatorPtr& comparator) {
        return DeserializeAt(dict, comparator, 1);
    }
    // The same for a dictionary at the given level (the root is level 1).
    static Ptr DeserializeAt(const BencodedDict& dict, const ComparatorPtr& comparator, int depth);

protected:
    explicit Operation(BencodedDict extraFields) : extraFields_(std::move(extraFields)) {}

private:
    BencodedDict extraFields_;
};

template <class E, class R>
class UnaryOperation : public Operation<E, R> {
public:
    using Ptr = typename Operation<E, R>::Ptr;
    using ComparatorPtr = typename Operation<E, R>::ComparatorPtr;
    static constexpr char NOT[] = "NOT";

    UnaryOperation(std::string op, Ptr operand, BencodedDict extraFields)
        : Operation<E, R>(std::move(extraFields)), op_(std::move(op)), operand_(std::move(operand)) {}

    static std::shared_ptr<UnaryOperation> Deserialize(const BencodedDict& dict, const ComparatorPtr& comparator) {
        return DeserializeAt(dict, comparator, 1);
    }
    static std::shared_ptr<UnaryOperation> DeserializeAt(const BencodedDict& dict, const ComparatorPtr& comparator,
                                                         int depth) {
        if (depth > kMaxDepth || detail::StringAt(dict, "operator") != NOT) return nullptr;
        const BencEntity* operands = dict.Get("operands");
        if (!operands || operands->GetType() != BENC_DICT) return nullptr;
        Ptr operand = Operation<E, R>::DeserializeAt(static_cast<const BencodedDict&>(*operands), comparator, depth + 1);
        if (!operand) return nullptr;
        return std::make_shared<UnaryOperation>(NOT, std::move(operand), Operation<E, R>::GetExtraFieldsFrom(dict));
    }

    // Negates the operand; the result carries nothing the operand collected.
    R Execute(const E& entity) const override {
        if (op_ != NOT) {
            LogPrintMasked(LOG_GENERAL, "QueryOperator: unknown unary operation \"%s\"", op_.c_str());
            return R();
        }
        if (!operand_) return R();
        return R(!operand_->Execute(entity).IsMatched());
    }

    bool IsValid() const override { return op_ == NOT && operand_ && operand_->IsValid(); }

    BencodedDict Serialize() const override {
        BencodedDict out = this->GetExtraFields();
        out.InsertString("operator", op_.data(), int64_t(op_.size()));
        out.Emplace("operands", operand_ ? operand_->Serialize() : BencodedDict());
        return out;
    }

    const std::string& OperatorName() const { return op_; }
    const Ptr& Operand() const { return operand_; }

private:
    std::string op_;
    Ptr operand_;
};

template <class E, class R>
class MultinaryOperation : public Operation<E, R> {
public:
    using Ptr = typename Operation<E, R>::Ptr;
    using ComparatorPtr = typename Operation<E, R>::ComparatorPtr;
    static constexpr char AND[] = "AND";
    static constexpr char OR[] = "OR";
    static constexpr char BIT_OR[] = "BIT_OR";

    MultinaryOperation(std::string op, Ptr first, Ptr second, BencodedDict extraFields)
        : MultinaryOperation(std::move(op), std::vector<Ptr>{std::move(first), std::move(second)},
                             std::move(extraFields)) {}
    MultinaryOperation(std::string op, std::vector<Ptr> operands, BencodedDict extraFields)
        : Operation<E, R>(std::move(extraFields)),
          operands_(std::move(operands)),
          template_(detail::MakeTemplateResult<R>(this->GetExtraFields())),
          op_(std::move(op)) {}

    static std::shared_ptr<MultinaryOperation> Deserialize(const BencodedDict& dict,
                                                           const ComparatorPtr& comparator) {
        return DeserializeAt(dict, comparator, 1);
    }
    static std::shared_ptr<MultinaryOperation> DeserializeAt(const BencodedDict& dict,
                                                             const ComparatorPtr& comparator, int depth) {
        if (depth > kMaxDepth) return nullptr;
        std::string op = detail::StringAt(dict, "operator");
        if (!IsKnown(op)) return nullptr;
        const BencEntity* operands = dict.Get("operands");
        if (!operands || operands->GetType() != BENC_LIST) return nullptr;
        const auto& list = static_cast<const BencodedList&>(*operands);
        if (list.GetCount() < 2) return nullptr;
        std::vector<Ptr> nodes;
        nodes.reserve(list.GetCount());
        for (size_t i = 0; i < list.GetCount(); ++i) {
            const BencodedDict* child = list.GetDict(i);
            if (!child || child->GetType() != BENC_DICT) return nullptr;
            Ptr node = Operation<E, R>::DeserializeAt(*child, comparator, depth + 1);
            if (!node) return nullptr;
            nodes.push_back(std::move(node));
        }
        return std::make_shared<MultinaryOperation>(std::move(op), std::move(nodes),
                                                    Operation<E, R>::GetExtraFieldsFrom(dict));
    }

    R Execute(const E& entity) const override {
        switch (kind_) {
            case Kind::kOr: return ExecuteOr(entity);
            case Kind::kBitOr: return ExecuteBitOr(entity);
            case Kind::kAnd: return ExecuteAnd(entity);
            case Kind::kUnknown: break;
        }
        return R();
    }

    // Stops at the first operand that does not match, dropping what the
    // earlier ones collected.
    R ExecuteAnd(const E& entity) const {
        R running = template_;
        for (const Ptr& operand : operands_) {
            R r = operand ? operand->Execute(entity) : R();
            if (!r.IsMatched()) return R();
            running.Merge(std::move(r));
        }
        return running;
    }

    // Stops at the first operand that matches; only its information is kept.
    R ExecuteOr(const E& entity) const {
        for (const Ptr& operand : operands_) {
            if (!operand) continue;
            R r = operand->Execute(entity);
            if (r.IsMatched()) {
                R out = template_;
                out.Merge(std::move(r));
                return out;
            }
        }
        return R();
    }

    // Runs every operand and keeps the information of each that matches.
    R ExecuteBitOr(const E& entity) const {
        R running = template_;
        bool any = false;
        for (const Ptr& operand : operands_) {
            if (!operand) continue;
            R r = operand->Execute(entity);
            if (!r.IsMatched()) continue;
            running.Merge(std::move(r));
            any = true;
        }
        return any ? running : R();
    }

    bool IsValid() const override {
        if (!IsKnown(op_)) return false;
        for (const Ptr& operand : operands_) {
            if (!operand || !operand->IsValid()) return false;
        }
        return true;
    }

    BencodedDict Serialize() const override {
        BencodedDict out = this->GetExtraFields();
        out.InsertString("operator", op_.data(), int64_t(op_.size()));
        BencodedList& list = out.InsertList("operands");
        for (const Ptr& operand : operands_) list.Append(operand ? operand->Serialize() : BencodedDict());
        return out;
    }

    const std::string& OperatorName() const { return op_; }
    const std::vector<Ptr>& Operands() const { return operands_; }

private:
    static bool IsKnown(const std::string& op) { return op == AND || op == OR || op == BIT_OR; }

    // The operator, resolved once: Execute runs for every entity.
    enum class Kind { kUnknown, kAnd, kOr, kBitOr };
    static Kind KindOf(const std::string& op) {
        return op == AND ? Kind::kAnd : op == OR ? Kind::kOr : op == BIT_OR ? Kind::kBitOr : Kind::kUnknown;
    }

    std::vector<Ptr> operands_;
    R template_;
    std::string op_;
    Kind kind_ = KindOf(op_);
};

// Matches every entity; stands for "no query" where a query is optional.
template <class E, class R>
class NoOperation : public Operation<E, R> {
public:
    NoOperation() : Operation<E, R>(BencodedDict()) {}

    R Execute(const E&) const override { return R(true); }
    BencodedDict Serialize() const override { return BencodedDict(); }
};

// The leaf: compares one column of the entity with a value under an
// operator. Validation, preparation of the value, compilation of a "LIKE"
// pattern and the choice of predicate happen once, in the constructor; a
// node that fails any of them is not valid and never matches.
template <class E, class R>
class CompareOperation : public Operation<E, R> {
public:
    using ComparatorPtr = typename Operation<E, R>::ComparatorPtr;
    static constexpr char EQ[] = "=";
    static constexpr char NE[] = "!=";
    static constexpr char GT[] = ">";
    static constexpr char GE[] = ">=";
    static constexpr char LT[] = "<";
    static constexpr char LE[] = "<=";
    static constexpr char CONTAINS[] = "IN";
    static constexpr char NOT_CONTAINS[] = "NOT IN";
    static constexpr char SUBSTRING[] = "SUBSTRING";
    static constexpr char LIKE[] = "LIKE";

    // A null comparator is a programming error and stops the process.
    CompareOperation(std::string op, ComparatorPtr comparator, std::string column, BencEntity value,
                     BencodedDict extraFields)
        : Operation<E, R>(std::move(extraFields)),
          template_(detail::MakeTemplateResult<R>(this->GetExtraFields())),
          value_(std::move(value)),
          op_(std::move(op)),
          column_(std::move(column)),
          comparator_(std::move(comparator)) {
        if (!comparator_) AssertFailed(QS_ASSERT_SOURCE("core/entity-query/EntityQueryOperations"), 302, kAssertCode);
        if (!IsValidValue(op_, comparator_, column_, value_)) {
            LogPrintMasked(LOG_GENERAL, "QueryOperator: invalid value \"%s\" -> \"%s\", operation \"%s\"",
                           column_.c_str(), BencToJson(value_).c_str(), op_.c_str());
            return;
        }
        PrepareValue();
        if (IsMatchOperation()) {
            const BencEntity& pattern = GetPreparedValue();
            valid_ = SetRegex(pattern.GetType() == BENC_STRING ? pattern.GetString() : std::string());
        } else if (const detail::ResultPredicate* predicate = detail::FindResultPredicate(op_)) {
            predicate_ = *predicate;
            valid_ = true;
        } else {
            LogPrintMasked(LOG_GENERAL, "QueryOperator: invalid compare operation \"%s\"", op_.c_str());
        }
    }

    static std::shared_ptr<CompareOperation> Deserialize(const BencodedDict& dict, const ComparatorPtr& comparator) {
        std::string op = detail::StringAt(dict, "operator");
        if (op != LIKE && !detail::FindResultPredicate(op)) return nullptr;
        const BencEntity* operands = dict.Get("operands");
        if (!operands || operands->GetType() != BENC_DICT) return nullptr;
        const auto& inner = static_cast<const BencodedDict&>(*operands);
        std::string column = detail::StringAt(inner, "column");
        if (column.empty()) return nullptr;
        const BencEntity* value = inner.Get("value");
        if (!value) return nullptr;
        if (!IsValidValue(op, comparator, column, *value)) return nullptr;
        return std::make_shared<CompareOperation>(std::move(op), comparator, std::move(column), *value,
                                                  Operation<E, R>::GetExtraFieldsFrom(dict));
    }

    static bool IsValidValue(const std::string& op, const ComparatorPtr& comparator, const std::string& column,
                             const BencEntity& value) {
        if (!comparator) return false;
        if (op == CONTAINS || op == NOT_CONTAINS) {
            if (value.GetType() != BENC_LIST) return false;
            const auto& list = static_cast<const BencodedList&>(value);
            if (list.GetCount() == 0) return false;
            for (size_t i = 0; i < list.GetCount(); ++i) {
                if (!comparator->IsValidValue(column, *list.At(i))) return false;
            }
            return true;
        }
        if (op == LIKE) {
            if (value.GetType() != BENC_STRING) return false;
            return !value.GetString().empty() || comparator->AcceptsEmptyPattern(column);
        }
        return comparator->IsValidValue(column, value);
    }

    // The value as the comparator prepared it.
    const BencEntity& GetPreparedValue() const {
        return prepared_.GetType() != BENC_EMPTY ? prepared_ : value_;
    }
    bool IsMatchOperation() const { return kind_ == Kind::kLike; }
    bool IsArrayOperation() const { return kind_ == Kind::kIn || kind_ == Kind::kNotIn; }
    bool IsSubstringOperation() const { return kind_ == Kind::kSubstring; }
    const detail::ResultPredicate& GetResultComparator() const { return predicate_; }
    // Whether the three-way comparison r satisfies the operator; comparators
    // call it. Throws std::bad_function_call on a node without a predicate.
    bool CheckResult(int r) const { return predicate_(r, 0); }

    const std::string& OperatorName() const { return op_; }
    const std::string& Column() const { return column_; }
    const BencEntity& Value() const { return value_; }
    const QueryRegex& Regex() const { return regex_; }

    R Execute(const E& entity) const override {
        if (!IsValid()) return R();
        const BencEntity& value = GetPreparedValue();
        if (IsArrayOperation()) {
            const bool expected = kind_ == Kind::kIn;
            if (value.GetType() == BENC_LIST) {
                const auto& list = static_cast<const BencodedList&>(value);
                for (size_t i = 0; i < list.GetCount(); ++i) {
                    R r = comparator_->Compare(entity, column_, *list.At(i), *this);
                    if (r.IsMatched() != expected) continue;
                    if (!expected) return R();
                    return Collected(std::move(r));
                }
            }
            return R(!expected);
        }
        R r = IsMatchOperation()       ? comparator_->RegexMatch(entity, column_, regex_, *this)
              : IsSubstringOperation() ? comparator_->SubstringMatch(entity, column_, value, *this)
                                       : comparator_->Compare(entity, column_, value, *this);
        return r.IsMatched() ? Collected(std::move(r)) : R();
    }

    bool IsValid() const override { return valid_; }

    // Writes the value as given, not as prepared.
    BencodedDict Serialize() const override {
        BencodedDict out = this->GetExtraFields();
        out.InsertString("operator", op_.data(), int64_t(op_.size()));
        BencodedDict& operands = out.InsertDict("operands");
        operands.InsertString("column", column_.data(), int64_t(column_.size()));
        operands.Insert("value", value_);
        return out;
    }

private:
    void PrepareValue() {
        prepared_ = value_;
        if (IsArrayOperation() && prepared_.GetType() == BENC_LIST) {
            auto& list = static_cast<BencodedList&>(prepared_);
            for (size_t i = 0; i < list.GetCount(); ++i) comparator_->PrepareValue(op_, column_, *list.At(i));
        } else {
            comparator_->PrepareValue(op_, column_, prepared_);
        }
    }

    bool SetRegex(const std::string& pattern) {
        std::string error;
        if (!regex_.Compile(pattern, comparator_->IsCaseInsensitive(), &error)) {
            LogPrintMasked(LOG_GENERAL, "QueryOperator: invalid regex \"%s\" -> %.200s, error: %s", column_.c_str(),
                           pattern.c_str(), error.c_str());
            return false;
        }
        LogPrintMasked(LOG_GENERAL, "QueryOperator: regex \"%s\" -> %.200s builded", column_.c_str(), pattern.c_str());
        return true;
    }

    R Collected(R&& r) const {
        // Merging into a template that carries nothing changes nothing.
        if (plainTemplate_) return std::move(r);
        R out = template_;
        out.Merge(std::move(r));
        return out;
    }

    // The operator, resolved once: Execute runs for every entity.
    enum class Kind { kOther, kLike, kIn, kNotIn, kSubstring };
    static Kind KindOf(const std::string& op) {
        return op == LIKE ? Kind::kLike
               : op == CONTAINS ? Kind::kIn
               : op == NOT_CONTAINS ? Kind::kNotIn
               : op == SUBSTRING ? Kind::kSubstring
                                 : Kind::kOther;
    }
    static bool IsPlain(const R& r) {
        if constexpr (requires { r.InfoKey(); r.GetNamedInfo(); r.Info(); }) {
            return r.InfoKey().empty() && r.GetNamedInfo().empty() && r.Info().GetCount() == 0;
        } else {
            return true;
        }
    }

    R template_;
    bool plainTemplate_ = IsPlain(template_);
    BencEntity value_;
    BencEntity prepared_;
    QueryRegex regex_;
    std::string op_;
    Kind kind_ = KindOf(op_);
    std::string column_;
    ComparatorPtr comparator_;
    bool valid_ = false;
    detail::ResultPredicate predicate_;
};

template <class E, class R>
typename Operation<E, R>::Ptr Operation<E, R>::DeserializeAt(const BencodedDict& dict, const ComparatorPtr& comparator,
                                                             int depth) {
    if (depth > kMaxDepth) return nullptr;
    if (auto node = UnaryOperation<E, R>::DeserializeAt(dict, comparator, depth)) return node;
    if (auto node = MultinaryOperation<E, R>::DeserializeAt(dict, comparator, depth)) return node;
    return CompareOperation<E, R>::Deserialize(dict, comparator);
}

}  // namespace EntityQuery
