#include <gtest/gtest.h>

// Placeholder until the library's first tests land.
TEST(GuiLibrary, Links) { SUCCEED(); }
