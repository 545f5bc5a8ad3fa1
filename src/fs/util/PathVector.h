#pragma once
// A path split into its components, with the delimiter byte that joins them.
// Components are views; the owning form keeps the path text they point into.
// The first 16 component views live inline, so ordinary paths allocate only
// for their text. A text that begins with the delimiter gets a one-byte root
// component; parsed text is held canonically (a//b/ as a/b, ///x as /x).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/Log.h"

template <class T>
class PathVectorStorage;

// The component store: views, count and delimiter.
template <>
class PathVectorStorage<std::string_view> {
public:
    static constexpr uint32_t kInlineViews = 16;
    static constexpr uint32_t kCountMask = 0xFFFFFF;

    explicit PathVectorStorage(char delimiter = '/') : packed_(Pack(0, delimiter)) {}

    PathVectorStorage(const PathVectorStorage& other) : packed_(other.packed_) { CopyViewsFrom(other); }
    PathVectorStorage(PathVectorStorage&& other) noexcept : packed_(other.packed_) { MoveFrom(other); }
    PathVectorStorage& operator=(const PathVectorStorage& other) {
        if (this != &other) {
            spill_.clear();
            packed_ = other.packed_;
            CopyViewsFrom(other);
        }
        return *this;
    }
    PathVectorStorage& operator=(PathVectorStorage&& other) noexcept {
        if (this != &other) {
            spill_.clear();
            packed_ = other.packed_;
            MoveFrom(other);
        }
        return *this;
    }

    uint32_t Count() const { return packed_ & kCountMask; }
    char Delimiter() const { return static_cast<char>(packed_ >> 24); }
    void SetDelimiterByte(char d) { packed_ = Pack(Count(), d); }

    std::string_view At(size_t i) const { return spill_.empty() ? inline_[i] : spill_[i]; }
    const std::string_view* Views() const { return spill_.empty() ? inline_ : spill_.data(); }

    void PushBack(std::string_view v) {
        const uint32_t n = Count();
        if (spill_.empty()) {
            if (n < kInlineViews) {
                inline_[n] = v;
            } else {
                spill_.reserve(2 * kInlineViews);
                spill_.assign(inline_, inline_ + kInlineViews);
                spill_.push_back(v);
            }
        } else {
            spill_.push_back(v);
        }
        packed_ = Pack(n + 1, Delimiter());
    }

    void PopBack() {
        const uint32_t n = Count();
        if (n == 0) return;
        if (!spill_.empty()) spill_.pop_back();
        packed_ = Pack(n - 1, Delimiter());
    }

    // Count 0, delimiter kept; the spill array keeps its memory.
    void Clear() {
        spill_.clear();
        packed_ = Pack(0, Delimiter());
    }
    void Reset(char delimiter) {
        spill_.clear();
        packed_ = Pack(0, delimiter);
    }
    void ReleaseMemory() { std::vector<std::string_view>().swap(spill_); }

    // Re-points every view after the text they point into moved.
    void Rebase(const char* oldStart, const char* newStart) {
        std::string_view* v = spill_.empty() ? inline_ : spill_.data();
        const uint32_t n = Count();
        for (uint32_t i = 0; i < n; ++i) v[i] = std::string_view(newStart + (v[i].data() - oldStart), v[i].size());
    }

    // The first n views (n 0 or above the count: all) joined with d; no d
    // is added after a component that already ends with it (the root).
    std::string Join(size_t n, char d) const {
        const uint32_t count = Count();
        if (n == 0 || n > count) n = count;
        const std::string_view* v = Views();
        size_t total = 0;
        for (size_t i = 0; i < n; ++i) total += v[i].size() + 1;
        std::string out;
        out.reserve(total);
        for (size_t i = 0; i < n; ++i) {
            if (i > 0 && (out.empty() || out.back() != d)) out.push_back(d);
            out.append(v[i].data(), v[i].size());
        }
        return out;
    }

private:
    static uint32_t Pack(uint32_t count, char d) {
        return (count & kCountMask) | (static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24);
    }
    void CopyViewsFrom(const PathVectorStorage& other) {
        if (other.spill_.empty()) {
            std::copy(other.inline_, other.inline_ + other.Count(), inline_);
        } else {
            spill_ = other.spill_;
        }
    }
    void MoveFrom(PathVectorStorage& other) {
        if (other.spill_.empty()) std::copy(other.inline_, other.inline_ + other.Count(), inline_);
        else spill_ = std::move(other.spill_);
        other.spill_.clear();
        // A moved-from store is left empty rather than with a count it cannot back.
        other.packed_ = Pack(0, other.Delimiter());
    }

    std::string_view inline_[kInlineViews];
    std::vector<std::string_view> spill_;
    uint32_t packed_;
};

// The owning store: the path text and the views into it.
template <>
class PathVectorStorage<std::string> {
public:
    explicit PathVectorStorage(char delimiter = '/') : comps_(delimiter) {}
    PathVectorStorage(const PathVectorStorage& other) : text_(other.text_), comps_(other.comps_) {
        if (!text_.empty()) comps_.Rebase(other.text_.data(), text_.data());
    }
    PathVectorStorage(PathVectorStorage&& other) noexcept
        : text_(std::move(other.text_)), comps_(std::move(other.comps_)) {
        other.text_.clear();
    }
    PathVectorStorage& operator=(const PathVectorStorage& other) {
        if (this != &other) {
            text_ = other.text_;
            comps_ = other.comps_;
            if (!text_.empty()) comps_.Rebase(other.text_.data(), text_.data());
        }
        return *this;
    }
    PathVectorStorage& operator=(PathVectorStorage&& other) noexcept {
        if (this != &other) {
            text_ = std::move(other.text_);
            comps_ = std::move(other.comps_);
            other.text_.clear();
        }
        return *this;
    }

protected:
    std::vector<char> text_;
    PathVectorStorage<std::string_view> comps_;
};

template <class T>
class PathVectorT;

// The owning path vector.
template <>
class PathVectorT<std::string> : public PathVectorStorage<std::string> {
public:
    PathVectorT() : PathVectorStorage<std::string>('/') {}
    explicit PathVectorT(char delimiter) : PathVectorStorage<std::string>(delimiter) {}
    PathVectorT(std::string_view text, char delimiter) : PathVectorStorage<std::string>(delimiter) { Parse(text); }
    PathVectorT(const std::string& text, char delimiter) : PathVectorStorage<std::string>(delimiter) {
        Parse(text);
    }
    PathVectorT(const char* text, char delimiter) : PathVectorStorage<std::string>(delimiter) {
        if (text) Parse(std::string_view(text));
    }

    size_t Size() const { return comps_.Count(); }
    size_t size() const { return comps_.Count(); }
    bool IsEmpty() const { return comps_.Count() == 0; }
    bool empty() const { return comps_.Count() == 0; }
    char GetDelimiter() const { return comps_.Delimiter(); }

    std::string_view operator[](size_t i) const { return comps_.At(i); }
    std::string_view GetFileName() const { return comps_.At(comps_.Count() - 1); }
    std::string_view back() const { return GetFileName(); }
    const std::string_view* begin() const { return comps_.Views(); }
    const std::string_view* end() const { return comps_.Views() + comps_.Count(); }

    bool IsAbsolute() const { return comps_.Count() >= 1 && IsRootComponent(comps_.At(0)); }
    bool IsRoot() const { return comps_.Count() == 1 && IsRootComponent(comps_.At(0)); }
    bool IsInRoot() const { return comps_.Count() == 2 && IsRootComponent(comps_.At(0)); }

    std::string_view GetPathView() const { return std::string_view(text_.data(), text_.size()); }

    // Text of the first n components; n 0 (or the count) gives the whole text.
    std::string GetPath(size_t n = 0) const {
        const size_t count = comps_.Count();
        if (n == 0 || n >= count) return std::string(text_.data(), text_.size());
        const std::string_view last = comps_.At(n - 1);
        return std::string(text_.data(), static_cast<size_t>(last.data() + last.size() - text_.data()));
    }
    std::string GetParentPath() const { return comps_.Count() >= 2 ? GetPath(comps_.Count() - 1) : std::string(); }

    // Adds the components of a text; only for an empty path vector.
    void Parse(std::string_view text) {
        if (text.empty()) return;
        text_.assign(text.begin(), text.end());
        if (comps_.Delimiter() == 0) comps_.SetDelimiterByte('/');
        SplitOwnText();
    }

    void push_back(std::string_view c) {
        const char d = comps_.Delimiter();
        if (text_.empty() && d == 0) AssertFailed(QS_ASSERT_SOURCE("fs/util/PathVector"), 189, kAssertCode);
        if (!text_.empty() && c.data() >= text_.data() && c.data() < text_.data() + text_.size()) {
            const std::string copy(c);  // the view points into the buffer about to grow
            push_back(std::string_view(copy));
            return;
        }
        const char* old = text_.data();
        const size_t start = text_.empty() ? 0 : text_.size() + 1;
        const size_t need = start + c.size();
        if (text_.capacity() < need) text_.reserve(std::max(need, 2 * text_.capacity()));
        if (old && text_.data() != old) comps_.Rebase(old, text_.data());
        if (start) text_.push_back(d);
        text_.insert(text_.end(), c.begin(), c.end());
        comps_.PushBack(std::string_view(text_.data() + start, c.size()));
    }

    void pop_back() {
        if (comps_.Count() == 0) return;
        comps_.PopBack();
        if (comps_.Count() == 0) {
            text_.clear();
            return;
        }
        const std::string_view last = comps_.At(comps_.Count() - 1);
        text_.resize(static_cast<size_t>(last.data() + last.size() - text_.data()));
    }

    void clear() {
        comps_.Clear();
        text_.clear();
    }

    // Equal components, byte for byte; the delimiters are not compared.
    bool operator==(const PathVectorT& other) const {
        const uint32_t n = comps_.Count();
        if (n != other.comps_.Count()) return false;
        const std::string_view* a = comps_.Views();
        const std::string_view* b = other.comps_.Views();
        for (uint32_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

private:
    bool IsRootComponent(std::string_view c) const { return c.size() == 1 && c[0] == comps_.Delimiter(); }

    // Splits text_ into views; a text that is not canonical is rebuilt once
    // from its components and split again.
    void SplitOwnText() {
        const char d = comps_.Delimiter();
        const char* p = text_.data();
        const size_t n = text_.size();
        if (n == 0) return;
        size_t i = 0;
        if (p[0] == d) {
            comps_.PushBack(std::string_view(p, 1));
            if (n == 1) return;
            i = 1;
        }
        bool canonical = true;
        while (i < n) {
            const void* hit = std::memchr(p + i, d, n - i);
            const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - p) : n;
            if (end == i) canonical = false;
            else comps_.PushBack(std::string_view(p + i, end - i));
            if (!hit) break;
            i = end + 1;
            if (i == n) canonical = false;
        }
        if (canonical) return;
        std::string joined = comps_.Join(0, d);
        comps_.Clear();
        comps_.ReleaseMemory();
        std::vector<char>().swap(text_);
        text_.assign(joined.begin(), joined.end());
        SplitOwnText();
    }
};
