// Allocation failures driven by the test: count the allocations of a clean
// run, then fail each of them in turn.
//
//     zebtest::forEachAllocationFailure(
//         [&] { return wZEBSomething(...); },
//         [&](long n, ResultCode rc) { EXPECT_EQ(rc, n == 0 ? ZEB_SUCCESS : ZEB_NO_MEMORY) << n; });
//
// A run that needs a fresh fixture each time (a peer, a listed session) names
// its type: the fixture is made before the failure is armed and goes after
// it is disarmed, so that its own allocations are never failed:
//
//     zebtest::forEachAllocationFailure<Served>(
//         [](Served &s) { return call(s); },
//         [](long n, ResultCode rc, Served &s) { ... });
#pragma once

#include <type_traits>

#include "platform/alloc.h"

namespace zebtest {

// Fails the n-th allocation from now (0: none, only counting) while it
// lives; the destructor disarms, so that a failed assertion cannot leave a
// failure armed for the next test.
class AllocationFailure {
public:
    explicit AllocationFailure(long n) { zebAllocFailAt(n); }
    ~AllocationFailure() { zebAllocFailAt(0); }
    AllocationFailure(const AllocationFailure &) = delete;
    AllocationFailure &operator=(const AllocationFailure &) = delete;
    // Allocations made (or refused) since it was armed.
    long made() const { return zebAllocCount(); }
};

struct NoFixture {};

// Runs run once with every allocation served and counts its allocations
// (N); then N times more, the n-th run with its n-th allocation failing.
// check sees every result, disarmed: n is 0 for the clean run. Returns N.
template <class Fixture = NoFixture, class Run, class Check>
long forEachAllocationFailure(Run run, Check check) {
    long clean = 0;
    for (long n = 0; n <= clean; ++n) {
        Fixture fixture;
        (void)fixture;
        auto once = [&] {
            AllocationFailure armed(n);
            if constexpr (std::is_same_v<Fixture, NoFixture>) {
                auto result = run();
                if (n == 0) clean = armed.made();
                return result;
            } else {
                auto result = run(fixture);
                if (n == 0) clean = armed.made();
                return result;
            }
        };
        auto result = once();
        if constexpr (std::is_same_v<Fixture, NoFixture>)
            check(n, result);
        else
            check(n, result, fixture);
    }
    return clean;
}

}  // namespace zebtest
