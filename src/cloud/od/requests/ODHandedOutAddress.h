#pragma once
// An address Graph hands out (upload session, download, copy monitor) is
// used as it stands, so it must be one: absolute http or https with a host.
//
// Threads: any.

#include <string>

#include "net/util/Url.h"

inline bool ODIsHandedOutAddress(const std::string& text) {
    const Url url(text);
    return url.IsValid() && !url.GetHost().empty() && (url.GetScheme() == "https" || url.GetScheme() == "http");
}
