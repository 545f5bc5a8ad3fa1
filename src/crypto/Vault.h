#pragma once
// The user's vault: generic-password items kept one per file in a folder only
// the user can read. Results follow the keychain's codes.

#include <string>

#include "util/memory/ByteVector.h"

constexpr int kVaultNotAllowed = 11;  // the vault refuses access
constexpr int kVaultFound = 12;
constexpr int kVaultSaved = 13;
constexpr int kVaultFailed = 14;  // any other failure, a missing item included

// 12 with the item's data in out, 11 or 14 otherwise.
int LoadKeychainItem(ByteVector& out, const char* label, const char* account, const char* service);
// Stores the item, replacing an older one atomically: 13, else 11 or 14.
int SaveKeychainItemInvisible(const ByteVector& data, const char* label, const char* account,
                              const char* service);

// The vault folder: "$XDG_DATA_HOME/Orvanti Quorbel Agent Vault", else
// "~/.local/share/Orvanti Quorbel Agent Vault", unless overridden.
std::string GetVaultFolder();
// An empty path goes back to the default.
void SetVaultFolder(const std::string& path);
