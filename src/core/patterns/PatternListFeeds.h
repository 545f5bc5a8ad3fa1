#pragma once
// The sources a PatternList rebuilds its patterns from: a fixed built-in
// list, a text file in the folder, a text from the console or a setting; and
// the registry that creates feeds by type identity or registered name (a
// list's saved state names its feeds).
//
// Threads: a feed has no lock of its own; it is used under its list's lock
// (exclusive to add, remove, rebuild or load; shared to save). The registry
// is built on first use, before other threads run, and only read afterwards.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "core/base/IPrioritized.h"
#include "core/patterns/PatternList.h"

class PatternList::Feed : public IPrioritized {
public:
    virtual ~Feed();
    // Restores from the feed's saved "data": appends each element of
    // "patterns" (a non-string element as an empty text).
    virtual void Load(const BencodedDict& data);
    // Writes "patterns".
    virtual void Save(BencodedDict& out) const;
    // The texts to build patterns from; a feed whose texts changed since the
    // last call sets *changed.
    virtual std::vector<std::string> GetPatterns(bool* changed);
    // Whether the list's saved state includes this feed.
    virtual bool IsPersistent() const { return false; }
    // The registered name of the feed's type.
    virtual const char* GetName() const = 0;
    // Whether the texts are regular expressions.
    virtual bool IsRegex() const { return false; }

    FeedTypeId GetTypeId() const { return typeId_; }

    std::vector<std::string> patterns;

private:
    friend class FeedRegistry;
    FeedTypeId typeId_ = 0;
};

// Texts from the lines of a file, read again whenever its modification time
// or size changes; a missing file is written with the type's default first.
class PatternList::FileFeed : public PatternList::Feed {
public:
    void Load(const BencodedDict& data) override;
    // "file_path" only; the texts and the file's time and size are not kept.
    void Save(BencodedDict& out) const override;
    std::vector<std::string> GetPatterns(bool* changed) override;
    bool IsPersistent() const override { return true; }
    // A line ends at LF, CR or a zero byte, and a zero byte ends the text;
    // empty lines and lines starting with '#' give nothing; nothing is
    // trimmed.
    virtual void ParseBuffer(const char* data, size_t length);
    // Writes the type's default file at file_path.
    virtual void CreateDefaultFile() = 0;

    std::string file_path;
    int64_t lastModificationTime = -1;
    int64_t lastSize = 0;
};

// Replaces the file at the feed's file_path by EF BB BF and the text; a failed
// write is not reported (the next rebuild tries again).
void WriteFileWithBom(const PatternList::FileFeed& feed, std::string_view text);

// Texts set from one text of the console or a setting, split at the feed's
// separators; the CRC-32 of the text tells an unchanged text.
class PatternList::MCFeed : public PatternList::Feed {
public:
    // The base load, then "hash" into the checksum.
    void Load(const BencodedDict& data) override;
    // "patterns" and "hash" (the signed checksum).
    void Save(BencodedDict& out) const override;
    bool IsPersistent() const override { return true; }
    // Bytes that separate texts: CR and LF.
    virtual std::vector<char> GetSeparators() const { return {'\r', '\n'}; }
    // Appends the non-empty pieces of the text split at the separators; with
    // `backslashes` every '\' becomes '/' first.
    void SetPatterns(std::string_view text, bool backslashes);

    // CRC-32 (start 0) of the last text set.
    int32_t checksum = 0;
};

class PatternList::FeedRegistry {
public:
    using Factory = std::unique_ptr<Feed> (*)();

    static const FeedRegistry& Get();

    // A new feed with its identity set; null for an unregistered one.
    std::unique_ptr<Feed> Create(FeedTypeId type) const;
    std::unique_ptr<Feed> CreateByName(std::string_view name) const;
    FeedTypeId IdOf(const std::type_info& type) const;

    template <class T>
    static FeedTypeId TypeId() {
        return Get().IdOf(typeid(T));
    }
    template <class T>
    static std::unique_ptr<T> CreateOf() {
        return std::unique_ptr<T>(static_cast<T*>(Get().Create(TypeId<T>()).release()));
    }

private:
    FeedRegistry();
    template <class T>
    void Register();

    std::map<FeedTypeId, Factory> factories_;
    std::map<std::string, FeedTypeId, std::less<>> names_;
    std::map<std::type_index, FeedTypeId> types_;
};
