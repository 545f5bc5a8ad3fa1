#pragma once
// The reader of one configuration file ("sync.conf", JSON with comments).
// It is driven by the JSON parser's events and fills a SyncConfig as it
// goes: the first event it refuses stops the file with the reason in the
// configuration's last_error; what was accepted before stays.

#include <cstdint>
#include <string>
#include <vector>

#include "core/state/config/SyncConfig.h"

// Section codes of the frames.
enum ConfigSection : int32_t {
    kConfigGlobal = 16,
    kConfigWebUi = 32,
    kConfigSharedFolder = 64,
    kConfigKnownHosts = 128,
    kConfigDirWhitelist = 256,
    kConfigFolderConfig = 512,
    kConfigTrackers = 513,
    kConfigRelays = 514,
    kConfigMobilePushProxies = 515,
    kConfigManagement = 1024,
    kConfigTags = 1025,
    kConfigLocalAddrs = 2048,
    kConfigRelayAddrs = 4096,
    kConfigStorages = 8192,
    kConfigStorage = 16384,
};

class SyncConfig::ConfigParser {
public:
    explicit ConfigParser(SyncConfig& config);
    virtual ~ConfigParser();
    ConfigParser(const ConfigParser&) = delete;
    ConfigParser& operator=(const ConfigParser&) = delete;

    // Parses the whole text in one pass; false with last_error set.
    bool Parse(const char* text, size_t length);
    bool Completed() const { return completed_; }

    // Parse events; false refuses the event (last_error is set).
    bool OnStartMap();
    bool OnKey(const std::string& key);
    bool OnStartArray();
    bool OnEndMap();
    bool OnEndArray();
    bool OnNull();
    bool OnBool(bool value);
    bool OnInteger(long long value);
    bool OnDouble(double value);
    bool OnString(const std::string& value);

private:
    enum class Kind { String, Integer, Boolean };

    struct Frame {
        int32_t kind = kConfigGlobal;
        std::string key;
        SharedFolder folder;
        std::vector<std::string> collected;
        BencodedDict storage;
    };

    bool Fail(std::string message);
    bool CheckKeyContext(const std::string& key, int32_t section);
    bool CheckKind(const Frame& frame, Kind kind);
    // A scalar of a key frame: pops it, checks and applies the value.
    bool OnScalar(Kind kind, bool b, int32_t n, const std::string& s);
    bool ApplyValue(Frame& frame, Kind kind, bool b, int32_t n, const std::string& s);
    bool ApplySetting(const std::string& key, Kind kind, bool b, int32_t n, const std::string& s);

    // A folder's "settings" dictionary is taken whole: the containers open
    // in it, innermost last, with the key a dictionary's next value takes.
    struct Capture {
        BencEntity* container;
        std::string key;
    };
    // False when no capture runs; else handles the event (result in ok).
    bool Captures() const { return !capture_.empty(); }
    BencEntity* CaptureSlot(bool dict, bool list);
    void CaptureScalar(bool isString, int64_t n, const std::string& s);
    bool CaptureEnd();

    SyncConfig& config_;
    std::vector<Frame> frames_;
    std::vector<Capture> capture_;
    bool completed_ = false;
};
