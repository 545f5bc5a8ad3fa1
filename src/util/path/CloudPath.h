#pragma once
// A cloud storage location written as a path text:
//   "cloud:" "//" provider "/" resource parts "/" path inside the resource
// The providers are "s3", "azure", "af", "gs" (two resource parts) and "od"
// (three). The text is split at '/' with empty components dropped, so any
// number of slashes is read; GetURL and GetRoot write the canonical text,
// two slashes after the scheme and single slashes between the parts.
//
// CloudPathT<std::string> owns copies of everything it hands out;
// CloudPathT<std::string_view> keeps views into the caller's text, which
// must outlive it unchanged, and copies nothing but the small vector of
// resource-part views.
//
// A service path names a level above a complete resource (an S3 region:
// "cloud://s3/eu-west-1"); the constructor's flag says whether the text is
// read as one, and validity is judged against it.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/path/CloudPrefix.h"
#include "util/path/PathVector.h"

namespace cloudpath_detail {

inline constexpr std::string_view kScheme = "cloud:";
inline constexpr std::string_view kProviders[] = {"s3", "af", "azure", "gs", "od"};

inline size_t ExpectedResourceParts(std::string_view provider) { return provider == "od" ? 3 : 2; }

inline bool IsKnownProvider(std::string_view provider) {
    for (const std::string_view p : kProviders)
        if (provider == p) return true;
    return false;
}

// What the constructor of either form reads out of a text.
struct Parsed {
    std::string_view scheme;     // the "cloud:" component; empty when the text is no cloud path
    std::string_view provider;   // empty when the text is no cloud path
    size_t expected = 2;         // resource parts the provider needs
    size_t found = 0;            // resource parts the text supplied
    std::string_view parts[3];   // the found ones
    size_t consumed = 0;         // components not in the path
};

// comps: the text split at '/' (empty components dropped).
inline Parsed Parse(const PathVectorStorage<std::string_view>& comps, bool isServicePath) {
    Parsed p;
    const size_t n = comps.Count();
    if (n < 2 || comps.At(0) != kScheme) return p;
    p.scheme = comps.At(0);
    p.provider = comps.At(1);
    p.expected = ExpectedResourceParts(p.provider);
    // Too few components to look at: nothing is read as resource or path.
    p.consumed = n;
    if (n < (isServicePath ? 3u : 4u)) return p;
    p.found = std::min(p.expected, n - 2);
    for (size_t i = 0; i < p.found; ++i) p.parts[i] = comps.At(2 + i);
    p.consumed = 2 + p.found;
    return p;
}

// The canonical root: "cloud:" "//" provider "/" x (x: part 1 of a service
// path, else the parts joined by '/').
template <class Parts>
std::string Root(std::string_view provider, const Parts& parts, size_t found, bool isServicePath) {
    std::string out = "cloud:/";
    if (!provider.empty()) {
        out += '/';
        out.append(provider.data(), provider.size());
    }
    out += '/';
    const size_t use = isServicePath ? std::min<size_t>(found, 1) : found;
    for (size_t i = 0; i < use; ++i) {
        if (i > 0) out += '/';
        out.append(parts[i].data(), parts[i].size());
    }
    return out;
}

// The length of Root's text, without building it.
inline size_t RootSize(std::string_view provider, const std::string_view* parts, size_t found, bool isServicePath) {
    size_t n = 8 + (provider.empty() ? 0 : provider.size() + 1);
    const size_t use = isServicePath ? std::min<size_t>(found, 1) : found;
    for (size_t i = 0; i < use; ++i) n += parts[i].size() + (i > 0 ? 1 : 0);
    return n;
}

}  // namespace cloudpath_detail

template <class T>
class CloudPathT;

// The view form.
template <>
class CloudPathT<std::string_view> {
public:
    static constexpr char delimiter = '/';
    static constexpr const char* delimiterT = "/";

    class ResourcePart {
    public:
        void Init(std::string_view provider) { expected_ = cloudpath_detail::ExpectedResourceParts(provider); }
        // components: the whole text's; takes the parts after scheme and provider.
        void UpdatePath(const PathVectorStorage<std::string_view>& components) {
            const size_t n = components.Count();
            found_ = std::min(expected_, n > 2 ? n - 2 : 0);
            parts_.clear();
            path_.Clear();
            for (size_t i = 0; i < found_; ++i) {
                parts_.push_back(components.At(2 + i));
                path_.PushBack(components.At(2 + i));
            }
        }
        std::string_view operator[](size_t i) const { return i < parts_.size() ? parts_[i] : std::string_view(); }
        bool HasAll() const { return found_ == expected_; }
        size_t GetExpected() const { return expected_; }
        size_t GetFound() const { return found_; }
        // From the start of the first to the end of the last part, as written.
        std::string_view GetText() const {
            if (parts_.empty()) return std::string_view();
            const std::string_view first = parts_.front(), last = parts_.back();
            return std::string_view(first.data(), static_cast<size_t>(last.data() + last.size() - first.data()));
        }
        const PathVectorStorage<std::string_view>& GetPath() const { return path_; }

    private:
        size_t expected_ = 2;
        size_t found_ = 0;
        std::vector<std::string_view> parts_;
        PathVectorStorage<std::string_view> path_{'/'};
    };

    CloudPathT() = default;
    explicit CloudPathT(std::string_view text, bool isServicePath = false) : servicePath_(isServicePath) {
        path_.Split(text);
        const cloudpath_detail::Parsed p = cloudpath_detail::Parse(path_, isServicePath);
        scheme_ = p.scheme;
        if (p.scheme.empty()) {
            path_.Clear();
            return;
        }
        provider_ = p.provider;
        resource_.Init(provider_);
        if (p.found > 0) resource_.UpdatePath(path_);
        if (path_.Count() > p.consumed) {
            const std::string_view first = path_.At(p.consumed), last = path_.At(path_.Count() - 1);
            if (!servicePath_)
                pathText_ = std::string_view(first.data(), static_cast<size_t>(last.data() + last.size() - first.data()));
            path_.EraseFirst(p.consumed);
        } else {
            path_.Clear();
        }
    }

    static bool IsCloudPath(std::string_view text) { return HasCloudPathPrefix(text.data(), text.size()); }
    static bool IsCloudPath(const std::string& text) { return HasCloudPathPrefix(text.data(), text.size()); }

    bool IsValid() const {
        if (resource_[0].empty()) return false;
        if (resource_.HasAll() == servicePath_) return false;
        return cloudpath_detail::IsKnownProvider(provider_);
    }
    bool IsServicePath() const { return servicePath_; }
    std::string_view GetProvider() const { return provider_; }
    const ResourcePart& GetResourcePart() const { return resource_; }
    std::string_view GetRegion() const { return resource_[0]; }
    std::string_view GetAccount() const { return resource_[0]; }
    std::string_view GetProject() const { return resource_[0]; }
    std::string_view GetBucket() const { return resource_[1]; }

    std::string GetRoot() const {
        const Views parts = ResourceViews();
        return cloudpath_detail::Root(provider_, parts.v, resource_.GetFound(), servicePath_);
    }
    // The root as it stands in the caller's text: from "cloud:" to the end
    // of the last resource part of the root (of the provider when there is
    // none). For a canonical text it is GetRoot's text; for any other it
    // keeps the slashes as written, never reaching outside the text. Empty
    // for a text that is no cloud path.
    std::string_view GetRootView() const {
        if (scheme_.empty()) return std::string_view();
        const size_t use = servicePath_ ? std::min<size_t>(resource_.GetFound(), 1) : resource_.GetFound();
        const std::string_view last = use > 0 ? resource_[use - 1] : provider_;
        return std::string_view(scheme_.data(), static_cast<size_t>(last.data() + last.size() - scheme_.data()));
    }
    size_t GetRootPrefixSize() const {
        const Views parts = ResourceViews();
        return cloudpath_detail::RootSize(provider_, parts.v, resource_.GetFound(), servicePath_);
    }

    std::string GetURL() const {
        if (servicePath_) return GetRoot();
        std::string out = GetRoot();
        if (resource_.GetFound() > 0) out += '/';
        out.append(pathText_.data(), pathText_.size());
        return out;
    }
    std::string_view GetPath() const { return pathText_; }
    const PathVectorStorage<std::string_view>& GetPathTokens() const { return path_; }

    // Replaces the path inside the resource; text must outlive the object.
    void SetPath(std::string_view text) {
        path_.Clear();
        pathText_ = text;
        path_.Split(text);
    }

private:
    struct Views {
        std::string_view v[3];
    };
    Views ResourceViews() const {
        Views out;
        for (size_t i = 0; i < resource_.GetFound(); ++i) out.v[i] = resource_[i];
        return out;
    }

    bool servicePath_ = false;
    std::string_view scheme_;
    std::string_view provider_;
    ResourcePart resource_;
    std::string_view pathText_;
    PathVectorStorage<std::string_view> path_{'/'};
};

// The owning form.
template <>
class CloudPathT<std::string> {
public:
    static constexpr char delimiter = '/';
    static constexpr const char* delimiterT = "/";

    class ResourcePart {
    public:
        void Init(std::string_view provider) { expected_ = cloudpath_detail::ExpectedResourceParts(provider); }
        void UpdatePath(const PathVectorStorage<std::string_view>& components) {
            const size_t n = components.Count();
            found_ = std::min(expected_, n > 2 ? n - 2 : 0);
            parts_.clear();
            path_.clear();
            for (size_t i = 0; i < found_; ++i) {
                parts_.emplace_back(components.At(2 + i));
                path_.push_back(components.At(2 + i));
            }
        }
        const std::string& operator[](size_t i) const { return i < parts_.size() ? parts_[i] : Empty(); }
        bool HasAll() const { return found_ == expected_; }
        size_t GetExpected() const { return expected_; }
        size_t GetFound() const { return found_; }
        // The parts joined by single slashes.
        std::string_view GetText() const { return path_.GetPathView(); }
        const PathVectorT<std::string>& GetPath() const { return path_; }

    private:
        static const std::string& Empty() {
            static const std::string empty;
            return empty;
        }

        size_t expected_ = 2;
        size_t found_ = 0;
        std::vector<std::string> parts_;
        PathVectorT<std::string> path_{'/'};
    };

    CloudPathT() = default;
    explicit CloudPathT(std::string_view text, bool isServicePath = false) : servicePath_(isServicePath) {
        PathVectorStorage<std::string_view> comps('/');
        comps.Split(text);
        const cloudpath_detail::Parsed p = cloudpath_detail::Parse(comps, isServicePath);
        if (p.scheme.empty()) return;
        provider_.assign(p.provider);
        resource_.Init(provider_);
        if (p.found > 0) resource_.UpdatePath(comps);
        if (comps.Count() > p.consumed && !servicePath_) {
            // The rest of the text as given: a trailing slash and doubled
            // slashes inside the path stay in its text.
            pathText_.assign(text.substr(static_cast<size_t>(comps.At(p.consumed).data() - text.data())));
            path_ = PathVectorT<std::string>(std::string_view(pathText_), '/');
        } else if (comps.Count() > p.consumed) {
            for (size_t i = p.consumed; i < comps.Count(); ++i) path_.push_back(comps.At(i));
        }
    }
    explicit CloudPathT(const std::string& text, bool isServicePath = false)
        : CloudPathT(std::string_view(text), isServicePath) {}
    explicit CloudPathT(const char* text, bool isServicePath = false)
        : CloudPathT(std::string_view(text ? text : ""), isServicePath) {}

    static bool IsCloudPath(std::string_view text) { return HasCloudPathPrefix(text.data(), text.size()); }
    static bool IsCloudPath(const std::string& text) { return HasCloudPathPrefix(text.data(), text.size()); }

    bool IsValid() const {
        if (resource_[0].empty()) return false;
        if (resource_.HasAll() == servicePath_) return false;
        return cloudpath_detail::IsKnownProvider(provider_);
    }
    bool IsServicePath() const { return servicePath_; }
    const std::string& GetProvider() const { return provider_; }
    const ResourcePart& GetResourcePart() const { return resource_; }
    const std::string& GetRegion() const { return resource_[0]; }
    const std::string& GetAccount() const { return resource_[0]; }
    const std::string& GetProject() const { return resource_[0]; }
    const std::string& GetBucket() const { return resource_[1]; }

    std::string GetRoot() const {
        std::string_view parts[3];
        for (size_t i = 0; i < resource_.GetFound(); ++i) parts[i] = resource_[i];
        return cloudpath_detail::Root(provider_, parts, resource_.GetFound(), servicePath_);
    }
    size_t GetRootPrefixSize() const {
        std::string_view parts[3];
        for (size_t i = 0; i < resource_.GetFound(); ++i) parts[i] = resource_[i];
        return cloudpath_detail::RootSize(provider_, parts, resource_.GetFound(), servicePath_);
    }

    std::string GetURL() const {
        if (servicePath_) return GetRoot();
        std::string out = GetRoot();
        if (resource_.GetFound() > 0) out += '/';
        out += pathText_;
        return out;
    }
    const std::string& GetPath() const { return pathText_; }
    const PathVectorT<std::string>& GetPathTokens() const { return path_; }

    void SetPath(std::string_view text) {
        pathText_.assign(text);
        path_ = PathVectorT<std::string>(std::string_view(pathText_), '/');
    }

private:
    bool servicePath_ = false;
    std::string provider_;
    ResourcePart resource_;
    std::string pathText_;
    PathVectorT<std::string> path_{'/'};
};
