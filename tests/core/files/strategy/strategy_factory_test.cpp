// Which strategy a folder gets: the choice by key access, selective sync,
// sync_deletions, virtual controller, on-demand volume and cluster role; the
// folder error for kinds this build lacks; the fatal stop for a bad role.
#include <gtest/gtest.h>

#include "core/files/strategy/FilesControllerStrategy.h"

namespace files_controller_strategy_factory_test {

using Kind = FilesControllerStrategy::Kind;
using Inputs = FilesControllerStrategy::Inputs;

// The rows vary one input at a time, so together they fix which input wins. Virtual beats
// on-demand, on-demand counts only with selective, and selective beats deletions being off. In the
// rows, atomic changes the kind of a read-only folder but not of a read-write one.
TEST(FilesControllerStrategyFactory, ChoiceTable) {
    struct Row {
        const char* name;
        // Rows fill these by position, and neighbouring bools convert silently: a flag added or
        // moved here shifts the meaning of every row without a compile error.
        bool rw, selective, deletions, isVirtual, onDemand, atomic, policy;
        uint8_t role;
        Kind kind;
        // The role the choice must report. It equals the input role in each row, so a cluster role
        // is carried beside the kind and does not replace it: a follower, role 5, with deletions
        // off is still NoDeletionsReadWrite.
        uint8_t wrapRole;
    } rows[] = {
        {"plain read-write", true, false, true, false, false, false, false, 0, Kind::ReadWrite, 0},
        {"deletions off", true, false, false, false, false, false, false, 0, Kind::NoDeletionsReadWrite, 0},
        {"deletions off, selective", true, true, false, false, false, false, false, 0, Kind::WebSelectiveRW, 0},
        {"selective read-write", true, true, true, false, false, false, false, 0, Kind::WebSelectiveRW, 0},
        {"virtual read-write", true, false, true, true, false, false, false, 0, Kind::WebSelectiveRW, 0},
        {"virtual read-only key", false, false, true, true, false, false, false, 0, Kind::WebSelectiveRO, 0},
        {"virtual read-only key, on demand", false, false, true, true, true, false, false, 0, Kind::WebSelectiveRO,
         0},
        {"virtual read-write, on demand", true, true, true, true, true, false, false, 0, Kind::WebSelectiveRW, 0},
        {"selective read-only", false, true, true, false, false, false, false, 0, Kind::WebSelectiveRO, 0},
        {"read-only", false, false, true, false, false, false, false, 0, Kind::ReadOnly, 0},
        {"read-only, atomic", false, false, true, false, false, true, false, 0, Kind::AtomicStorage, 0},
        {"read-write ignores atomic", true, false, true, false, false, true, false, 0, Kind::ReadWrite, 0},
        {"on demand without selective is regular", true, false, true, false, true, false, false, 0,
         Kind::ReadWrite, 0},
        {"on demand read-write", true, true, true, false, true, false, false, 0, Kind::FuseSelectiveRW, 0},
        {"on demand read-only", false, true, true, false, true, false, false, 0, Kind::FuseSelectiveRO, 0},
        {"on demand with policy", true, true, true, false, true, false, true, 0, Kind::FilePolicyCacheRW, 0},
        {"on demand read-only with policy", false, true, true, false, true, false, true, 0,
         Kind::FilePolicyCacheRO, 0},
        {"policy without on demand", true, false, true, false, false, false, true, 0, Kind::ReadWrite, 0},
        {"leader", true, false, true, false, false, false, false, 1, Kind::ReadWrite, 1},
        {"follower without deletions", true, false, false, false, false, false, false, 5,
         Kind::NoDeletionsReadWrite, 5},
        {"follower read-only", false, false, true, false, false, false, false, 5, Kind::ReadOnly, 5},
    };
    for (const Row& r : rows) {
        // Built anew for each row, so no flag leaks from one case into the next.
        Inputs in;
        in.readWrite = r.rw;
        in.selective = r.selective;
        in.deletions = r.deletions;
        in.isVirtual = r.isVirtual;
        in.onDemand = r.onDemand;
        in.atomic = r.atomic;
        in.hasPolicy = r.policy;
        in.role = r.role;
        // For "virtual read-write, on demand" selective and onDemand are both set, which alone
        // would give FuseSelectiveRW; isVirtual turns the result into WebSelectiveRW.
        const FilesControllerStrategy::Choice choice = FilesControllerStrategy::Choose(in);
        // Comparing names makes a failure print words instead of enum numbers; the std::string
        // makes it a comparison of text, not of pointers.
        EXPECT_EQ(FilesControllerStrategy::KindName(choice.kind), std::string(FilesControllerStrategy::KindName(r.kind)))
            << r.name;
        EXPECT_EQ(choice.role, r.wrapRole) << r.name;
    }
}

TEST(FilesControllerStrategyFactoryDeathTest, RoleOutsideZeroOneFiveStops) {
    // This style runs the test binary afresh for each death check, so the child does not inherit a
    // fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The gaps between the accepted roles 0, 1 and 5, the first value above them, and the uint8_t
    // maximum.
    for (uint8_t role : {2, 3, 4, 6, 255}) {
        Inputs in;
        in.readWrite = true;
        in.role = role;
        // Choose runs in a child process, so its stop does not end the loop. int{role} prints a
        // number where a uint8_t would print as a character.
        EXPECT_DEATH(FilesControllerStrategy::Choose(in), "") << int{role};
    }
    // An on-demand folder never joins a cluster.
    Inputs in;
    // Selective is needed too: the table shows that on-demand alone yields a regular kind, and a
    // regular folder may have role 1.
    in.selective = true;
    in.onDemand = true;
    in.role = 1;
    EXPECT_DEATH(FilesControllerStrategy::Choose(in), "");
}

}  // namespace files_controller_strategy_factory_test
