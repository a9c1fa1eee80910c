#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "hal/version/version.h"
#include "sim/device/device.h"
#include "sim/models/flash/flash_model.h"
#include "sim/testing/firmware_test.h"
#include "version/version.h"

namespace {

struct TargetCase {
    const char *name;
    std::uint32_t offset; // of the block in the OTP area
    std::uint16_t magic;
    std::uint8_t index;
    std::uint8_t hw_target;
    bool provisioned;
};

void PrintTo(const TargetCase &c, std::ostream *out) { *out << c.name; }

class QuorHalVersion : public testing::TestWithParam<TargetCase> {};

TEST_P(QuorHalVersion, hw_target_comes_from_a_provisioned_block_1_else_from_the_build) {
    const TargetCase &c = GetParam();
    const std::uint8_t build_target = version_get_target(version_get());
    device::build();
    QuorHalVersionOtp1 block;
    std::memset(&block, 0, sizeof block);
    block.header = QuorHalVersionOtpHeader{c.magic, 1, c.index, 1700000000u};
    block.hw_target = c.hw_target;
    std::memcpy(flash_model::otp().data() + c.offset, &block, sizeof block);
    const std::uint8_t expected = c.provisioned ? c.hw_target : build_target;
    firmware_test::run([&] {
        EXPECT_EQ(quor_hal_version_get_hw_target(), expected);
        EXPECT_EQ(quor_hal_version_check_target_match(), expected == build_target);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, QuorHalVersion,
    testing::Values(TargetCase{"other_target", 0, 0x3713, 1, 9, true},
                    TargetCase{"same_target", 0, 0x3713, 1, 7, true},
                    TargetCase{"wrong_magic", 0, 0x3714, 1, 9, false},
                    TargetCase{"index_of_another_block", 0, 0x3713, 2, 9, false},
                    TargetCase{"only_block_2_provisioned", 0x80, 0x3713, 2, 9, false}),
    [](const testing::TestParamInfo<TargetCase> &info) { return std::string(info.param.name); });

TEST(QuorHalVersionErased, an_erased_block_gives_the_build_target_and_a_match) {
    device::build();
    firmware_test::run([] {
        EXPECT_EQ(quor_hal_version_get_hw_target(), version_get_target(version_get()));
        EXPECT_TRUE(quor_hal_version_check_target_match());
    });
}

TEST(QuorHalVersionInit, the_target_read_at_start_stays_for_the_whole_run) {
    device::build();
    QuorHalVersionOtp1 block;
    std::memset(&block, 0, sizeof block);
    block.header = QuorHalVersionOtpHeader{QUOR_HAL_VERSION_OTP_MAGIC, 1, 1, 1700000000u};
    block.hw_target = 9;
    std::memcpy(flash_model::otp().data(), &block, sizeof block);
    firmware_test::run([&] {
        quor_hal_version_init();
        std::memset(flash_model::otp().data(), 0xFF, sizeof block);
        EXPECT_EQ(quor_hal_version_get_hw_target(), 9);
        EXPECT_FALSE(quor_hal_version_check_target_match());
    });
}

} // namespace
