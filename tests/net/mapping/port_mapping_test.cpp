#include "net/PortMapping.h"

#include <gtest/gtest.h>

namespace {

TEST(PortMappingReportTest, ExternalAddressKeepsPublicOnesAndPrefersTheMapping) {
    struct Step {
        const char* address;
        bool fromMapping;
        const char* expected;
    };
    PortMapping mapping;
    for (const Step& step : {Step{"0.0.0.0", true, ""}, Step{"192.168.1.5", true, ""}, Step{"10.0.0.1", false, ""},
                             Step{"198.51.100.4", false, "198.51.100.4"}, Step{"203.0.113.7", true, "203.0.113.7"},
                             Step{"198.51.100.4", false, "203.0.113.7"}, Step{"203.0.113.8", true, "203.0.113.8"}}) {
        mapping.SetExternalAddress(SockAddr::Parse(step.address), step.fromMapping);
        EXPECT_EQ(mapping.GetExternalAddress(), step.expected) << step.address;
    }
    mapping.SetRouterInfo(RouterInfo{"Gateway", "Maker", "Model", "7"});
    EXPECT_EQ(mapping.GetRouterInfo().modelNumber, "7");
    // Nothing is mapped before a request.
    EXPECT_FALSE(mapping.IsUpnpBusy());
    EXPECT_EQ(mapping.GetUpnpPort(true), 0);
    EXPECT_EQ(mapping.GetNatPmpPort(false), 0);
}

}  // namespace
