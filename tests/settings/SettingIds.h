#pragma once
// Setting ids looked up by name, failing the test when a name is unknown.

#include <gtest/gtest.h>

#include <cstdint>

#include "settings/GlobalSettings.h"

inline uint32_t Id(const char* name) {
    const uint32_t id = FindSettingId(name);
    EXPECT_NE(id, kInvalidSettingId) << name;
    return id;
}
