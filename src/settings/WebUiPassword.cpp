// The web UI password: the password never stays in the settings, only a
// salted, slow digest of it does. This file is the one place that makes and
// checks that digest.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/Hashes.h"
#include "crypto/Secrets.h"
#include "logging/Log.h"
#include "util/codec/Base64.h"
#include "util/codec/Sha1Digest.h"
#include "util/memory/ByteVector.h"
#include "util/string/CStrings.h"
#include "util/time/MonotonicClock.h"

namespace {

constexpr uint32_t kSaltBytes = 32;

struct StoredDigest {
    std::string salt;
    ByteVector digest;
};

void WipeAndFree(char** text) {
    if (*text) {
        // Volatile stores so the wipe is not dropped as a dead write.
        for (volatile char* p = *text; *p; ++p) *p = 0;
        std::free(*text);
    }
    *text = nullptr;
}

void ReplaceDigest(const char* salt, const uint8_t* digest, size_t length) {
    WebUiSettingsValues& webui = g_webUiSettings;
    std::free(webui.webui_salt);
    webui.webui_salt = StrDupOrNull(salt);
    if (webui.webui_hashword.data) {
        WipeBytes(webui.webui_hashword.data, webui.webui_hashword.length);
        std::free(webui.webui_hashword.data);
    }
    webui.webui_hashword = SettingBytes{nullptr, 0};
    if (length) {
        auto* copy = static_cast<uint8_t*>(std::malloc(length));
        if (!copy) return;
        std::memcpy(copy, digest, length);
        webui.webui_hashword = SettingBytes{copy, static_cast<uint32_t>(length)};
    }
}

// The current form: PBKDF2-HMAC-SHA256 over the salt's 32 random bytes.
bool CurrentDigest(const std::string& salt, const char* password, size_t length, uint8_t out[kWebUiDigestSize]) {
    uint8_t saltBytes[kSaltBytes];
    if (Base64DecodeInto(saltBytes, sizeof saltBytes, salt.data(), salt.size()) != kSaltBytes) return false;
    return Pbkdf2HmacSha256(password, length, saltBytes, sizeof saltBytes, kWebUiDigestRounds, out);
}

// A fresh salt and the current digest of the password under it.
bool MakeDigest(const char* password, std::string* salt, uint8_t digest[kWebUiDigestSize]) {
    uint8_t random[kSaltBytes];
    if (ReadRandomBytes(random, kSaltBytes) != kSaltBytes) {
        LogPrintAlways("Settings: no random bytes for the web UI password salt, password not changed");
        return false;
    }
    *salt = Base64Encode(random, kSaltBytes);
    WipeBytes(random, sizeof random);
    if (!CurrentDigest(*salt, password, std::strlen(password), digest)) {
        LogPrintAlways("Settings: cannot hash the web UI password, password not changed");
        return false;
    }
    return true;
}

StoredDigest ReadStoredDigest() {
    SettingsLockGuard lock(GetSettingsLock());
    const WebUiSettingsValues& webui = g_webUiSettings;
    StoredDigest stored;
    if (webui.webui_salt) stored.salt = webui.webui_salt;
    if (webui.webui_hashword.data)
        stored.digest.assign(webui.webui_hashword.data, webui.webui_hashword.data + webui.webui_hashword.length);
    return stored;
}

// An old SHA-1 digest that just matched: replaced by the current form, unless
// the password was changed while the new digest was being made.
void UpgradeDigest(const StoredDigest& old, const char* password) {
    std::string salt;
    uint8_t digest[kWebUiDigestSize];
    if (!MakeDigest(password, &salt, digest)) return;
    SettingsLockGuard lock(GetSettingsLock());
    const WebUiSettingsValues& webui = g_webUiSettings;
    const bool unchanged = webui.webui_salt && old.salt == webui.webui_salt &&
                           webui.webui_hashword.length == old.digest.size() &&
                           std::memcmp(webui.webui_hashword.data, old.digest.data(), old.digest.size()) == 0;
    if (unchanged) ReplaceDigest(salt.c_str(), digest, sizeof digest);
    WipeBytes(digest, sizeof digest);
}

// The password last accepted, as a MAC under a key of this process: the web
// UI sends its credentials with every request, and the slow digest is made
// once per password, not once per request. Only a match is taken from here;
// any other candidate is checked against the digest itself.
class AcceptedPassword {
public:
    bool Matches(const StoredDigest& stored, const char* candidate, size_t length) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!set_ || stored.salt != salt_ || stored.digest.size() != digest_.size() ||
            !ConstantTimeEqual(stored.digest.data(), digest_.data(), digest_.size()))
            return false;
        uint8_t mac[HMAC256::kDigestSize];
        Mac(candidate, length, mac);
        const bool match = ConstantTimeEqual(mac, mac_, sizeof mac);
        WipeBytes(mac, sizeof mac);
        return match;
    }
    void Remember(const StoredDigest& stored, const char* candidate, size_t length) {
        std::lock_guard<std::mutex> hold(lock_);
        if (key_.empty()) {
            key_.resize(32);
            if (ReadRandomBytes(key_.data(), 32) != 32) {
                key_.clear();
                return;
            }
        }
        salt_ = stored.salt;
        digest_ = stored.digest;
        Mac(candidate, length, mac_);
        set_ = true;
    }

private:
    void Mac(const char* candidate, size_t length, uint8_t out[HMAC256::kDigestSize]) {
        HMAC256 mac(key_);
        mac.Update(candidate, length);
        mac.Final(out, HMAC256::kDigestSize);
    }

    std::mutex lock_;
    std::vector<uint8_t> key_;
    bool set_ = false;
    std::string salt_;
    ByteVector digest_;
    uint8_t mac_[HMAC256::kDigestSize] = {};
};

AcceptedPassword& LastAccepted() {
    // Never destroyed: a network thread may still check while statics go.
    static auto* accepted = new AcceptedPassword;
    return *accepted;
}

}  // namespace

void SetWebUIPassword(const char* password) {
    if (!password) password = "";
    std::string salt;
    uint8_t digest[kWebUiDigestSize];
    // The slow digest is made before the settings lock is taken.
    const bool made = *password && MakeDigest(password, &salt, digest);
    SettingsLockGuard lock(GetSettingsLock());
    if (!*password) {
        // No password: no digest that an empty login could match.
        ReplaceDigest("", nullptr, 0);
    } else if (made) {
        ReplaceDigest(salt.c_str(), digest, sizeof digest);
        WipeBytes(digest, sizeof digest);
    }
    // The clear text never stays, whatever happened above. The password may
    // be the held value itself; it is not read after this.
    WebUiSettingsValues& webui = g_webUiSettings;
    WipeAndFree(&webui.webui_password);
    webui.webui_password = StrDupOrNull("");
}

bool CheckWebUIPassword(const char* candidate) {
    if (!candidate) candidate = "";
    const size_t length = std::strlen(candidate);
    StoredDigest stored = ReadStoredDigest();
    bool match = false;
    if (stored.digest.empty()) {
        match = length == 0;
    } else if (stored.digest.size() == kWebUiDigestSize) {
        match = LastAccepted().Matches(stored, candidate, length);
        if (!match) {
            uint8_t digest[kWebUiDigestSize];
            match = CurrentDigest(stored.salt, candidate, length, digest) &&
                    ConstantTimeEqual(digest, stored.digest.data(), sizeof digest);
            WipeBytes(digest, sizeof digest);
            if (match) LastAccepted().Remember(stored, candidate, length);
        }
    } else if (stored.digest.size() == kSha1DigestSize) {
        uint8_t digest[kSha1DigestSize];
        match = Sha1Digest(stored.salt.data(), stored.salt.size(), digest, candidate, length) &&
                ConstantTimeEqual(digest, stored.digest.data(), sizeof digest);
        WipeBytes(digest, sizeof digest);
        if (match) UpgradeDigest(stored, candidate);
    }
    WipeBytes(stored.digest.data(), stored.digest.size());
    return match;
}
