#pragma once
// What the providers' requests share beyond the connection: the FileType
// number of a folder item in the listings that report kinds.

#include "cloud/CloudConnection.h"

// FileType of a folder item.
inline constexpr int kCloudItemFolder = 2;
