#pragma once
// The endpoint text of a cloud storage account, for code below the cloud
// registry (the folder probes). The registry installs the lookup when it
// starts; until then, and after it is cleared, nothing is known.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The global host of the S3 service: the default endpoint of S3 credentials.
inline constexpr std::string_view kS3DefaultEndpoint = "s3.amazonaws.com";

// provider: "s3", "azure", "af", "gs" or "od"; storageKey: the key under which
// the registry keeps the account's credentials. nullopt: no such account.
using CloudEndpointLookup =
    std::function<std::optional<std::string>(std::string_view provider, std::string_view storageKey)>;

// Replaces the installed lookup; an empty function clears it. Thread-safe.
void SetCloudEndpointLookup(CloudEndpointLookup lookup);

// The installed lookup's answer; nullopt when none is installed. Thread-safe;
// the lookup itself runs without the installer's lock held.
std::optional<std::string> LookupCloudEndpoint(std::string_view provider, std::string_view storageKey);
