// The web UI certificate's move from PKCS#12 to PEM.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/state/Upgrade.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "logging/Log.h"

namespace {

void LogFailure(const char* step) {
    const unsigned long code = ERR_peek_last_error();
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    LogPrint(LOG_GENERAL, "Upgrade webui err %s (%s)", text, step);
}

// Old containers use ciphers (RC2, 40-bit) that only OpenSSL's legacy
// provider has. It is loaded for this one read and unloaded again; the
// default provider is loaded explicitly beside it, since loading any
// provider by hand stops the default one from being loaded implicitly.
class LegacyProviders {
public:
    LegacyProviders()
        : default_(OSSL_PROVIDER_load(nullptr, "default")), legacy_(OSSL_PROVIDER_load(nullptr, "legacy")) {
        ERR_clear_error();  // a missing legacy module only limits what can be read
    }
    ~LegacyProviders() {
        if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
        if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    }
    LegacyProviders(const LegacyProviders&) = delete;
    LegacyProviders& operator=(const LegacyProviders&) = delete;

private:
    OSSL_PROVIDER* default_;
    OSSL_PROVIDER* legacy_;
};

// The PEM text (certificate, then unencrypted key), or empty after logging.
std::string ConvertPkcs12(const uint8_t* data, size_t length, const std::string& password) {
    BIO* in = BIO_new(BIO_s_mem());
    if (in == nullptr) {
        LogFailure("bio create");
        return {};
    }
    std::string pem;
    PKCS12* p12 = nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    BIO* out = nullptr;
    do {
        if (BIO_write(in, data, static_cast<int>(length)) != static_cast<int>(length)) {
            LogFailure("bio write");
            break;
        }
        {
            LegacyProviders providers;
            p12 = d2i_PKCS12_bio(in, nullptr);
            if (p12 == nullptr) {
                LogFailure("read pkcs12");
                break;
            }
            if (PKCS12_parse(p12, password.c_str(), &key, &cert, nullptr) != 1 || key == nullptr || cert == nullptr) {
                LogFailure("parse pkcs12");
                break;
            }
        }
        out = BIO_new(BIO_s_mem());
        if (out == nullptr) {
            LogFailure("bio create");
            break;
        }
        if (PEM_write_bio_X509(out, cert) != 1) {
            LogFailure("write X509");
            break;
        }
        if (PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            LogFailure("write pk");
            break;
        }
        char* text = nullptr;
        const long size = BIO_get_mem_data(out, &text);
        if (size > 0 && text != nullptr) pem.assign(text, static_cast<size_t>(size));
    } while (false);
    if (out != nullptr) {
        // The buffer held the private key in clear.
        char* text = nullptr;
        const long size = BIO_get_mem_data(out, &text);
        if (size > 0 && text != nullptr) OPENSSL_cleanse(text, static_cast<size_t>(size));
        BIO_free(out);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    PKCS12_free(p12);
    BIO_free(in);
    return pem;
}

}  // namespace

void UpgradeWebuiCertificate() {
    SettingsLockGuard guard(GetSettingsLock());
    SettingBytes& held = g_coreSettings.selfcert;
    if (held.data == nullptr || held.length == 0) return;
    std::string pem = ConvertPkcs12(held.data, static_cast<size_t>(held.length), Upgrade::GetLegacyCertificatePassword());
    if (pem.empty()) return;
    auto* bytes = static_cast<uint8_t*>(std::malloc(pem.size()));
    if (bytes == nullptr) {
        OPENSSL_cleanse(pem.data(), pem.size());
        return;
    }
    std::memcpy(bytes, pem.data(), pem.size());
    OPENSSL_cleanse(pem.data(), pem.size());
    OPENSSL_cleanse(held.data, static_cast<size_t>(held.length));
    std::free(held.data);
    held.data = bytes;
    held.length = pem.size();
}
