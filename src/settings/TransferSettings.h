#pragma once
// Layered per-folder settings: each layer holds its own values for some ids
// and inherits the rest from its parent, up to the root holding defaults.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "util/threads/SpinRWLock.h"
#include "util/threads/ThreadSafeString.h"

class BencEntity;
class BencodedDict;

class TransferSettings : public std::enable_shared_from_this<TransferSettings> {
public:
	static constexpr size_t kNumSettings = 338;
	using Duration = std::chrono::milliseconds;
	using StringList = std::vector<std::string>;

	class IVisitor {
	public:
		virtual ~IVisitor() = default;
		virtual void VisitString(uint64_t id, const std::string& v) = 0;
		virtual void VisitBool(uint64_t id, bool v) = 0;
		virtual void VisitInt(uint64_t id, int v) = 0;
		virtual void VisitUInt64(uint64_t id, uint64_t v) = 0;
		virtual void VisitDouble(uint64_t id, double v) = 0;
		virtual void VisitStringList(uint64_t id, const StringList& v) = 0;
		virtual void VisitDuration(uint64_t id, Duration v) = 0;
	};

	class BaseVal {
	public:
		BaseVal(uint64_t id_, std::string name_, uint32_t flags_)
			: id(id_), name(std::move(name_)), flags(flags_ | 1) {}
		// Converts e; on failure returns false and changes nothing.
		virtual bool AssignFromBenc(const BencEntity& e, uint32_t* changed) = 0;
		virtual ~BaseVal() = default;
		virtual std::unique_ptr<BaseVal> Clone() const = 0;
		virtual const std::type_info& GetType() const = 0;
		virtual bool Equals(const BaseVal& other) const = 0;
		virtual void Accept(IVisitor& visitor, uint64_t id) const = 0;
		// A key already in the dictionary keeps its value.
		virtual void WriteTo(const char* key, BencodedDict& dict) const = 0;

		void WriteTo(BencodedDict& dict) const { WriteTo(name.c_str(), dict); }
		bool NeedsRestart() const { return (flags & 0x100) != 0; }

		uint64_t id;
		std::string name;
		uint32_t flags;
		uint8_t ro = 0;
	};

	template <class T>
	class TypedVal final : public BaseVal {
	public:
		TypedVal(uint64_t id_, std::string name_, uint32_t flags_, T v)
			: BaseVal(id_, std::move(name_), flags_), value_(std::move(v)) {}
		bool AssignFromBenc(const BencEntity& e, uint32_t* changed) override;
		std::unique_ptr<BaseVal> Clone() const override;
		const std::type_info& GetType() const override { return typeid(T); }
		bool Equals(const BaseVal& other) const override;
		void Accept(IVisitor& visitor, uint64_t id) const override;
		void WriteTo(const char* key, BencodedDict& dict) const override;
		using BaseVal::WriteTo;

		T GetValue() const;
		void SetValue(T v);

	private:
		// Text values guard themselves (ThreadSafeString); other compound
		// values use the slot's lock.
		static constexpr bool kIsText = std::is_same_v<T, std::string>;
		static constexpr bool kLocked = !std::is_arithmetic_v<T> && !kIsText;
		using Stored = std::conditional_t<kIsText, ThreadSafeString, T>;
		mutable SpinRWLock lock_;
		Stored value_;
	};

	class CallbackListener {
	public:
		virtual void OnSettingChanged(uint64_t id, const BaseVal* now, const BaseVal* old) = 0;
	};

	struct UnknownKeyType {};

	explicit TransferSettings(std::shared_ptr<TransferSettings> parent);
	virtual ~TransferSettings();
	TransferSettings(const TransferSettings&) = delete;
	TransferSettings& operator=(const TransferSettings&) = delete;

	static std::shared_ptr<TransferSettings> CreateChild(TransferSettings& parent);

	// Registry use: places a value (a default, when this is the root),
	// destroying any value the slot held.
	void Register(std::unique_ptr<BaseVal> v);
	// The same under the layer's writer lock.
	void RegisterLocked(std::unique_ptr<BaseVal> v);

	bool HasValue(uint64_t id) const { return id < values.size() && values[id]; }
	// A value set in this layer itself; the root's defaults do not count.
	bool HasOwnValue(uint64_t id) const { return parent && HasValue(id); }
	// The first id from `from` on, below kNumSettings, that holds a value in
	// this layer; kNumSettings when none does. A folder's layer holds few of
	// the ids: walking them skips the empty slots.
	uint64_t NextValueId(uint64_t from) const;
	// The value in effect, or null.
	const BaseVal* GetEffective(uint64_t id) const;
	template <class T>
	T Get(uint64_t id) const;
	const std::string& GetName(uint64_t id) const;
	int64_t FindIdByName(const std::string& name) const;
	const std::type_info& GetType(uint64_t id) const;
	bool IsOverridden(uint64_t id) const;
	int GetIntOrOverride(uint64_t id, const BencodedDict* dict) const;
	BaseVal* GetOrCreateValue(uint64_t id);

	template <class T>
	bool Set(uint64_t id, const T& value, bool ro = false);
	bool SetFromBenc(uint64_t id, const BencEntity& e, uint32_t* changed = nullptr);
	bool SetFromString(uint64_t id, const std::string& text);
	bool Reset(uint64_t id, uint32_t* changed = nullptr);
	void ClearInTree(uint64_t id, bool recursive);
	void NotifyChanged(uint64_t id, const BaseVal* old);

	// The line that tells a refused change of a read-only value (of a layer
	// or of the global settings), under the general log mask.
	static void LogRefusedAsReadOnly(const char* name);

	void AddListener(CallbackListener* listener);
	void RemoveListener(CallbackListener* listener);

	void Serialize(BencodedDict& dict) const;
	void Deserialize(const BencodedDict& dict);
	void SerializeChanged(BencodedDict& dict, const TransferSettings& base) const;

	int GetNetworkThreads() const { return 1; }
	int GetStreamsPerAddress() const { return 1; }

private:
	const TransferSettings& Root() const;
	// Logs and answers true when the value in effect is read-only.
	bool RefusedAsReadOnly(uint64_t id) const;
	// Every change of a slot goes through these, which keep held_ and, in
	// the root, nameIndex_.
	void PlaceValue(uint64_t id, std::unique_ptr<BaseVal> v);
	std::unique_ptr<BaseVal> TakeValue(uint64_t id);

	static constexpr size_t kHeldWords = (kNumSettings + 63) / 64;

	std::vector<std::unique_ptr<BaseVal>> values;
	// Bit id set when values[id] holds a value (ids below kNumSettings).
	std::array<uint64_t, kHeldWords> held_{};
	// Root only: a name → the lowest id holding a value of that name. Every
	// folder's policy preferences are looked up by name.
	std::unordered_map<std::string, uint64_t> nameIndex_;
	std::vector<CallbackListener*> listeners;
	mutable SpinRWLock lock;
	std::vector<TransferSettings*> children;
	std::shared_ptr<TransferSettings> parent;
};

extern template class TransferSettings::TypedVal<bool>;
extern template class TransferSettings::TypedVal<int>;
extern template class TransferSettings::TypedVal<double>;
extern template class TransferSettings::TypedVal<std::string>;
extern template class TransferSettings::TypedVal<TransferSettings::StringList>;
extern template class TransferSettings::TypedVal<TransferSettings::Duration>;

template <class T>
T TransferSettings::Get(uint64_t id) const
{
	const BaseVal* v = GetEffective(id);
	if (!v || v->GetType() != typeid(T))
		return T{};
	return static_cast<const TypedVal<T>*>(v)->GetValue();
}
