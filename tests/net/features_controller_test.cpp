/*
 * Checks the static FeaturesController::IsEnabled as controllers come and go: with none
 * registered, features 3 and 8 are on by themselves, otherwise a feature is on when some
 * registered controller enables it. The registry outlives the test body, so both stack controllers
 * are unregistered before they go out of scope.
 */
#include "net/FeaturesController.h"

#include <gtest/gtest.h>

#include <set>

namespace features_controller_test {

class SetController final : public FeaturesController {
public:
    explicit SetController(std::set<int> on) : on_(std::move(on)) {}
    bool IsFeatureEnabled(int feature) const override { return on_.count(feature) != 0; }

private:
    std::set<int> on_;
};

TEST(FeaturesControllerTest, RegisteredControllersDecideElseOnlyThreeAndEight) {
    struct Expect {
        int feature;
        bool on;
    };
    auto check = [](std::initializer_list<Expect> table, const char* when) {
        for (const Expect& e : table) EXPECT_EQ(FeaturesController::IsEnabled(e.feature), e.on) << when << e.feature;
    };
    check({{3, true}, {8, true}, {5, false}, {1, false}}, "none registered: ");

    SetController utp({5});
    SetController other({7});
    FeaturesController::Register(&utp);
    FeaturesController::Register(&utp);
    // 3 and 8 turn off here because the built-in answer is replaced, not merged, once a controller
    // is registered.
    check({{5, true}, {3, false}, {8, false}, {7, false}}, "one registered: ");
    FeaturesController::Register(&other);
    check({{5, true}, {7, true}, {3, false}}, "two registered: ");
    // One call must undo both registrations of utp, so a duplicate may not count twice.
    FeaturesController::Unregister(&utp);
    check({{5, false}, {7, true}}, "one left: ");
    FeaturesController::Unregister(&other);
    check({{3, true}, {8, true}, {5, false}, {7, false}}, "all gone: ");
}

}  // namespace features_controller_test
