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
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/path/CloudPrefix.h"
#include "util/print/LogPrint.h"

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

    // Removes the first n views (n at most the count), moving the rest down.
    void EraseFirst(size_t n) {
        const uint32_t count = Count();
        if (n == 0) return;
        if (n >= count) {
            Clear();
            return;
        }
        if (spill_.empty()) std::copy(inline_ + n, inline_ + count, inline_);
        else spill_.erase(spill_.begin(), spill_.begin() + static_cast<std::ptrdiff_t>(n));
        packed_ = Pack(count - static_cast<uint32_t>(n), Delimiter());
    }

    void SetAt(size_t i, std::string_view v) {
        if (spill_.empty()) inline_[i] = v;
        else spill_[i] = v;
    }

    // Appends the runs between delimiters (empty runs skipped); true when
    // the text had no empty run and did not end with the delimiter.
    bool Split(std::string_view text) {
        const char d = Delimiter();
        const char* p = text.data();
        const size_t n = text.size();
        bool clean = true;
        size_t i = 0;
        while (i < n) {
            const void* hit = std::memchr(p + i, d, n - i);
            const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - p) : n;
            if (end == i) clean = false;
            else PushBack(std::string_view(p + i, end - i));
            if (!hit) break;
            i = end + 1;
            if (i == n) clean = false;
        }
        return clean;
    }

    PathVectorStorage CopyWithoutLast() const {
        PathVectorStorage out(*this);
        out.PopBack();
        return out;
    }

    // Views first up to (not including) min(last, count) of other.
    static PathVectorStorage CopyRange(const PathVectorStorage& other, size_t first, size_t last) {
        PathVectorStorage out(other.Delimiter());
        last = std::min<size_t>(last, other.Count());
        for (size_t i = first; i < last; ++i) out.PushBack(other.At(i));
        return out;
    }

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
            if (i > 0 && (v[i - 1].empty() || v[i - 1].back() != d)) out.push_back(d);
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
    // Every view lies in [text_.data(), text_.data() + text_.size()], also
    // an empty one (an empty component of an empty text points at its start),
    // so a copy re-points all of them.
    PathVectorStorage(const PathVectorStorage& other) : text_(other.text_), comps_(other.comps_) {
        comps_.Rebase(other.text_.data(), text_.data());
    }
    PathVectorStorage(PathVectorStorage&& other) noexcept
        : text_(std::move(other.text_)), comps_(std::move(other.comps_)) {
        other.text_.clear();
    }
    PathVectorStorage& operator=(const PathVectorStorage& other) {
        if (this != &other) {
            text_ = other.text_;
            comps_ = other.comps_;
            comps_.Rebase(other.text_.data(), text_.data());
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

namespace pathvector_detail {

inline bool IsRootComponent(std::string_view c, char d) { return c.size() == 1 && c[0] == d; }

// The root of a cloud path (CloudPathT<std::string_view>::GetRootView: the
// scheme, the provider and its resource parts as written); empty for a text
// that is no cloud path. Defined beside CloudPathT.
std::string_view CloudRootView(std::string_view text);

// A text beginning with "cloud:" whose root is a component of its own.
inline std::string_view CloudRootOf(std::string_view text) {
    return HasCloudPathPrefix(text.data(), text.size()) ? CloudRootView(text) : std::string_view();
}

// Pairwise byte order of the components; the delimiter plays no part.
inline bool Less(const std::string_view* a, size_t na, const std::string_view* b, size_t nb) {
    const size_t n = std::min(na, nb);
    for (size_t i = 0; i < n; ++i) {
        const size_t len = std::min(a[i].size(), b[i].size());
        const int c = len ? std::memcmp(a[i].data(), b[i].data(), len) : 0;
        if (c != 0) return c < 0;
        if (a[i].size() != b[i].size()) return a[i].size() < b[i].size();
    }
    return na < nb;
}

inline bool Equal(const std::string_view* a, size_t na, const std::string_view* b, size_t nb) {
    if (na != nb) return false;
    for (size_t i = 0; i < na; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A relative path that cannot leave the folder it is joined under.
inline bool IsConfined(const std::string_view* v, size_t n, char d) {
    if (n == 0 || IsRootComponent(v[0], d)) return false;
    for (size_t i = 0; i < n; ++i)
        if (v[i].empty() || v[i] == "." || v[i] == ".." || v[i].find(d) != std::string_view::npos) return false;
    return true;
}

}  // namespace pathvector_detail

namespace PathView {

// Walks the characters of a path vector as if its components were joined
// by the delimiter (also after a root component).
class path_iterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    path_iterator() = default;
    static path_iterator Begin(const std::string_view* views, size_t n, char d) {
        path_iterator it;
        it.delim_ = d;
        if (n == 0) return it;
        it.slot_ = views;
        it.slotsEnd_ = views + n;
        it.cur_ = views[0].data();
        it.compEnd_ = it.cur_ + views[0].size();
        it.pos_ = 0;
        return it;
    }
    static path_iterator End(const std::string_view* views, size_t n, char d) {
        path_iterator it;
        it.delim_ = d;
        if (n == 0) return it;
        int64_t len = static_cast<int64_t>(n) - 1;
        for (size_t i = 0; i < n; ++i) len += static_cast<int64_t>(views[i].size());
        it.slot_ = views + n - 1;
        it.slotsEnd_ = views + n;
        it.cur_ = it.compEnd_ = views[n - 1].data() + views[n - 1].size();
        it.pos_ = len;
        return it;
    }

    char operator*() const {
        if (cur_ != compEnd_) return *cur_;
        return slot_ && slot_ + 1 < slotsEnd_ ? delim_ : '\0';
    }
    path_iterator& operator++() {
        if (cur_ != compEnd_) {
            ++cur_;
        } else {
            ++slot_;
            cur_ = slot_->data();
            compEnd_ = cur_ + slot_->size();
        }
        ++pos_;
        return *this;
    }
    path_iterator& operator--() {
        if (cur_ != slot_->data()) {
            --cur_;
        } else {
            --slot_;
            cur_ = compEnd_ = slot_->data() + slot_->size();
        }
        --pos_;
        return *this;
    }
    path_iterator operator++(int) {
        path_iterator t = *this;
        ++*this;
        return t;
    }
    path_iterator operator--(int) {
        path_iterator t = *this;
        --*this;
        return t;
    }
    bool operator==(const path_iterator& o) const { return pos_ == o.pos_; }
    bool operator!=(const path_iterator& o) const { return pos_ != o.pos_; }
    std::ptrdiff_t operator-(const path_iterator& o) const { return static_cast<std::ptrdiff_t>(pos_ - o.pos_); }
    int64_t Position() const { return pos_; }

private:
    const char* cur_ = nullptr;
    const char* compEnd_ = nullptr;
    const std::string_view* slot_ = nullptr;
    const std::string_view* slotsEnd_ = nullptr;
    int64_t pos_ = -1;
    char delim_ = '/';
};

}  // namespace PathView

template <class T>
class PathVectorT;

// The view form: component views into a text the caller owns, which must
// outlive this object unchanged.
template <>
class PathVectorT<std::string_view> : public PathVectorStorage<std::string_view> {
    using Store = PathVectorStorage<std::string_view>;

public:
    PathVectorT() : Store('/') {}
    explicit PathVectorT(char delimiter) : Store(delimiter) {}
    PathVectorT(std::string_view text, char delimiter) : Store(delimiter) { Parse(text); }
    PathVectorT(const std::string& text, char delimiter) : Store(delimiter) { Parse(text); }
    PathVectorT(const char* text, char delimiter) : Store(delimiter) {
        if (text) Parse(std::string_view(text));
    }
    PathVectorT(const std::vector<std::string>& parts, char delimiter) : Store(delimiter ? delimiter : '/') {
        for (const std::string& p : parts) PushBack(p);
    }
    explicit PathVectorT(Store&& store) : Store(std::move(store)) {}
    PathVectorT(const PathVectorT& other, char delimiter) : Store(other) { SetDelimiterByte(delimiter); }
    PathVectorT(const PathVectorT&) = default;
    PathVectorT(PathVectorT&&) noexcept = default;
    PathVectorT& operator=(const PathVectorT&) = default;
    PathVectorT& operator=(PathVectorT&&) noexcept = default;

    size_t Size() const { return Count(); }
    size_t size() const { return Count(); }
    bool IsEmpty() const { return Count() == 0; }
    bool empty() const { return Count() == 0; }
    char GetDelimiter() const { return Delimiter(); }

    std::string_view operator[](size_t i) const { return At(i); }
    std::string_view GetFileName() const { return At(Count() - 1); }
    std::string_view back() const { return GetFileName(); }
    const std::string_view* begin() const { return Views(); }
    const std::string_view* end() const { return Views() + Count(); }
    std::reverse_iterator<const std::string_view*> rbegin() const { return std::make_reverse_iterator(end()); }
    std::reverse_iterator<const std::string_view*> rend() const { return std::make_reverse_iterator(begin()); }
    PathView::path_iterator cp_begin() const { return PathView::path_iterator::Begin(Views(), Count(), Delimiter()); }
    PathView::path_iterator cp_end() const { return PathView::path_iterator::End(Views(), Count(), Delimiter()); }

    bool IsAbsolute() const { return Count() >= 1 && pathvector_detail::IsRootComponent(At(0), Delimiter()); }
    bool IsRoot() const { return Count() == 1 && IsAbsolute(); }
    bool IsInRoot() const { return Count() == 2 && IsAbsolute(); }
    bool IsUNC() const { return false; }
    bool IsLongPathName() const { return false; }
    std::string GetDriveName() const { return std::string(); }
    std::string GetLongDriveName() const { return std::string(); }
    // Relative, and no component is empty, "." or "..": safe to join under a root.
    bool IsConfinedRelative() const { return pathvector_detail::IsConfined(Views(), Count(), Delimiter()); }

    std::string_view GetPathView() const {
        if (Count() == 0) return std::string_view();
        const std::string_view first = At(0), last = At(Count() - 1);
        return std::string_view(first.data(), static_cast<size_t>(last.data() + last.size() - first.data()));
    }
    std::string GetPath(size_t n = 0) const { return Join(n, Delimiter()); }
    std::string GetPathWithDelimiter(char d) const { return Join(0, d); }
    std::string GetParentPath() const { return Count() >= 2 ? GetPath(Count() - 1) : std::string(); }
    PathVectorT GetParentPV() const {
        if (Count() <= 1) return PathVectorT(Delimiter());
        return PathVectorT(CopyWithoutLast());
    }

    void Parse(std::string_view text) {
        if (text.empty()) return;
        if (Delimiter() == 0) SetDelimiterByte('/');
        if (const std::string_view root = pathvector_detail::CloudRootOf(text); !root.empty()) {
            SetDelimiterByte('/');
            PushBack(root);
            Split(text.substr(static_cast<size_t>(root.data() - text.data()) + root.size()));
            return;
        }
        const char d = Delimiter();
        if (text[0] == d) {
            PushBack(text.substr(0, 1));
            text.remove_prefix(1);
        }
        Split(text);
    }
    void SetDelimiter(char d) { SetDelimiterByte(d); }
    void push_back(std::string_view c) { PushBack(c); }
    void pop_back() { PopBack(); }
    void pop_front() { EraseFirst(1); }
    // On an empty path the component becomes the only one.
    void ReplaceLast(std::string_view c) {
        if (Count() == 0) PushBack(c);
        else SetAt(Count() - 1, c);
    }
    void clear() { Clear(); }
    void swap(PathVectorT& other) noexcept {
        PathVectorT t(std::move(other));
        other = std::move(*this);
        *this = std::move(t);
    }

    bool operator==(const PathVectorT& o) const {
        return pathvector_detail::Equal(Views(), Count(), o.Views(), o.Count());
    }
    bool operator<(const PathVectorT& o) const {
        return pathvector_detail::Less(Views(), Count(), o.Views(), o.Count());
    }
};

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
    PathVectorT(const std::vector<std::string>& parts, char delimiter)
        : PathVectorStorage<std::string>(delimiter ? delimiter : '/') {
        for (const std::string& p : parts) push_back(p);
    }
    explicit PathVectorT(PathVectorStorage<std::string>&& store) : PathVectorStorage<std::string>(std::move(store)) {}
    PathVectorT(const PathVectorT& other, char delimiter) : PathVectorStorage<std::string>(other) {
        SetDelimiter(delimiter);
    }
    PathVectorT(const PathVectorT&) = default;
    PathVectorT(PathVectorT&&) noexcept = default;
    PathVectorT& operator=(const PathVectorT&) = default;
    PathVectorT& operator=(PathVectorT&&) noexcept = default;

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

    std::reverse_iterator<const std::string_view*> rbegin() const { return std::make_reverse_iterator(end()); }
    std::reverse_iterator<const std::string_view*> rend() const { return std::make_reverse_iterator(begin()); }
    PathView::path_iterator cp_begin() const {
        return PathView::path_iterator::Begin(comps_.Views(), comps_.Count(), comps_.Delimiter());
    }
    PathView::path_iterator cp_end() const {
        return PathView::path_iterator::End(comps_.Views(), comps_.Count(), comps_.Delimiter());
    }
    bool IsUNC() const { return false; }
    bool IsLongPathName() const { return false; }
    std::string GetDriveName() const { return std::string(); }
    std::string GetLongDriveName() const { return std::string(); }
    // Relative, and no component is empty, "." or "..": safe to join under a root.
    bool IsConfinedRelative() const {
        return pathvector_detail::IsConfined(comps_.Views(), comps_.Count(), comps_.Delimiter());
    }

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
    std::string GetPathWithDelimiter(char d) const {
        return d == comps_.Delimiter() ? std::string(text_.data(), text_.size()) : comps_.Join(0, d);
    }

    PathVectorT GetParentPV() const {
        PathVectorT out(comps_.Delimiter());
        const size_t count = comps_.Count();
        if (count <= 1) return out;
        const std::string_view parentLast = comps_.At(count - 2);
        const auto keep = parentLast.data() + parentLast.size() - text_.data();
        out.text_.assign(text_.begin(), text_.begin() + keep);
        out.comps_ = comps_.CopyWithoutLast();
        out.comps_.Rebase(text_.data(), out.text_.data());
        return out;
    }

    // A view-form path of the same components, valid while this object
    // lives unchanged.
    PathVectorT<std::string_view> ToView() const {
        return PathVectorT<std::string_view>(PathVectorStorage<std::string_view>(comps_));
    }

    // Adds the components of a text; only for an empty path vector.
    void Parse(std::string_view text) {
        if (text.empty()) return;
        text_.assign(text.begin(), text.end());
        if (comps_.Delimiter() == 0) comps_.SetDelimiterByte('/');
        const std::string_view own(text_.data(), text_.size());
        if (const std::string_view root = pathvector_detail::CloudRootOf(own); !root.empty()) {
            comps_.SetDelimiterByte('/');
            comps_.PushBack(root);
            comps_.Split(own.substr(static_cast<size_t>(root.data() - own.data()) + root.size()));
            return;
        }
        SplitOwnText();
    }

    // Rewrites the delimiter bytes between components.
    void SetDelimiter(char d) {
        const char old = comps_.Delimiter();
        if (d == old) return;
        comps_.SetDelimiterByte(d);
        const size_t count = comps_.Count();
        for (size_t i = 0; i + 1 < count; ++i) {
            const std::string_view c = comps_.At(i);
            char* after = text_.data() + (c.data() + c.size() - text_.data());
            // The canonical text has no delimiter after a root component.
            if (after < text_.data() + text_.size() && *after == old) *after = d;
        }
    }

    void pop_front() { EraseFirst(1); }

    void EraseFirst(size_t n) {
        const size_t count = comps_.Count();
        if (n == 0) return;
        if (n >= count) {
            clear();
            return;
        }
        const size_t offset = static_cast<size_t>(comps_.At(n).data() - text_.data());
        std::memmove(text_.data(), text_.data() + offset, text_.size() - offset);
        text_.resize(text_.size() - offset);
        comps_.EraseFirst(n);
        comps_.Rebase(text_.data() + offset, text_.data());
    }

    // Replaces the text of the last component, which ends the path text.
    void ReplaceLast(std::string_view c) {
        if (c.data() >= text_.data() && c.data() < text_.data() + text_.size()) {
            const std::string copy(c);
            ReplaceLast(std::string_view(copy));
            return;
        }
        if (comps_.Count() == 0) {
            push_back(c);
            return;
        }
        const size_t last = comps_.Count() - 1;
        const size_t start = static_cast<size_t>(comps_.At(last).data() - text_.data());
        const char* old = text_.data();
        text_.resize(start);
        text_.insert(text_.end(), c.begin(), c.end());
        if (text_.data() != old) comps_.Rebase(old, text_.data());
        comps_.SetAt(last, std::string_view(text_.data() + start, c.size()));
    }

    void swap(PathVectorT& other) noexcept {
        PathVectorT t(std::move(other));
        other = std::move(*this);
        *this = std::move(t);
    }

    bool operator<(const PathVectorT& o) const {
        return pathvector_detail::Less(comps_.Views(), comps_.Count(), o.comps_.Views(), o.comps_.Count());
    }

    // Room for this many bytes of path text, components and delimiters.
    void reserve(size_t textBytes) {
        const char* old = text_.data();
        text_.reserve(textBytes);
        if (text_.data() != old) comps_.Rebase(old, text_.data());
    }

    void push_back(std::string_view c) {
        const char d = comps_.Delimiter();
        if (text_.empty() && d == 0) AssertFailed(QS_ASSERT_SOURCE("fs/util/PathVector"), 189, kAssertCode);
        if (!text_.empty() && c.data() >= text_.data() && c.data() < text_.data() + text_.size()) {
            const std::string copy(c);  // the view points into the buffer about to grow
            push_back(std::string_view(copy));
            return;
        }
        // A delimiter goes before every component but the first, also after
        // an empty one, so that each view keeps pointing into the text.
        const char* old = text_.data();
        const size_t start = comps_.Count() == 0 ? 0 : text_.size() + 1;
        const size_t need = start + c.size();
        if (text_.capacity() < need) text_.reserve(std::max(need, 2 * text_.capacity()));
        if (text_.data() != old) comps_.Rebase(old, text_.data());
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
