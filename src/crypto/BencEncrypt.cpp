/*
 * Swaps a secret leaf of a value tree for its encrypted form, overwriting the plain bytes before
 * the new string goes in.
 */
#include "crypto/BencEncrypt.h"

#include <string>
#include <string_view>

#include "crypto/AppSecrets.h"
#include "crypto/Secrets.h"
#include "util/bencode/bencoding.h"

namespace BencTree {

void EncryptInPlace(BencEntity& value) {
    const BencType type = value.GetType();
    if (type != BENC_STRING && type != BENC_BYTES) return;
    const std::string_view bytes = value.GetStringView();
    // Must come before the wipe, since bytes only views the value's own storage.
    Secrets::String secret{std::string(bytes)};
    if (!bytes.empty()) {
        if (type == BENC_STRING) {
            // The value's own string: wiped with its spare capacity.
            Secrets::WipeString(const_cast<std::string&>(value.StringRef()));
        } else {
            SecureWipe(const_cast<char*>(bytes.data()), bytes.size());
        }
    }
    value.SetStringMove(AppSecrets::EncryptValue(secret));
}

}  // namespace BencTree
