// Tag-condition texts as the console sends them: compiling must neither
// fault nor run away, a refusal always carries its error text, and a
// compiled condition evaluates on a small tag set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "query/agent-tags/AgentTags.h"
#include "query/agent-tags/AgentTagsConditions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const AgentTags tags = [] {
        AgentTags t;
        t.SetTag(AgentTag{"SITE", "berlin", 1});
        t.SetTag(AgentTag{"ROLE", "", 2});
        t.SetTag(AgentTag{"N_1", "a(b)c d", 3});
        return t;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    AgentTagsCondition condition("The rule", text);
    if (condition.IsCompiled()) {
        if (!condition.error.empty() || condition.text != text) std::abort();
        (void)condition.Evaluate(tags);
    } else if (!text.empty() && condition.error.rfind("The rule for this job has a wrong syntax", 0) != 0) {
        std::abort();
    }
    return 0;
}
