// The short power-cut run: a few cut points of the small update (the first,
// a middle and the last flash operation and card block write). The full
// sweep is scripts/update_power_cut_sweep.sh.
#include <gtest/gtest.h>

#include "tests/update/testing/power_cut_sweep.h"

namespace {

TEST(UpdatePowerCut, the_boot_after_a_cut_completes_the_update) {
    power_cut_sweep::Sweep sweep(update_scenario::small(), update_device::scratch("power_cut"));
    ASSERT_EQ(sweep.check_uncut(), "");
    for(const char *kind : {"flash-op", "card-write"}) {
        const std::uint64_t count = sweep.count(kind);
        ASSERT_GT(count, 2u) << kind;
        for(const std::uint64_t n : {std::uint64_t(1), count / 2, count}) {
            const power_cut_sweep::CutPoint point{kind, n};
            EXPECT_EQ(sweep.cut_at(point), "") << power_cut_sweep::describe(point) << " of " << count;
        }
    }
}

} // namespace
