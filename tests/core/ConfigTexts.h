#pragma once
// Pieces of the agent's JSON configuration shared by the configuration tests.

// The management server entry the test configurations carry.
inline constexpr char kMgmt[] = R"("management_server": {"host": "mc.local:8443"})";
