// The charge estimate on the built-in table and on calibration files made
// here, well formed and hostile.
#include "applications/services/power/bat_cal/bat_cal.h"
#include "applications/services/power/bat_cal/bat_cal_test_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quor/core/log/log.h"
#include "quor/core/memmgr/memmgr.h"
#include "sim/testing/firmware_test.h"

namespace {

using bat_cal_test::CalFile;

std::vector<int> decode(const PowerBatCalibration *cal, int bucket) {
    const size_t record = cal->percent_points + 4u;
    const uint8_t *at = cal->curves + bucket * record;
    const int n = cal->percent_points;
    std::vector<int> curve(n);
    for(int i = 0; i < n; i++) {
        if(i < 2) {
            curve[i] = at[2 * i] | at[2 * i + 1] << 8;
        } else if(i >= n - 2) {
            curve[i] = at[n + 2 * (i - (n - 2))] | at[n + 2 * (i - (n - 2)) + 1] << 8;
        } else {
            curve[i] = curve[i - 1] + static_cast<int8_t>(at[4 + i - 2]);
        }
    }
    return curve;
}

bool logged(const std::string &line) {
    return firmware_test::log_output().find("[PowerSoc] \x1b[0m" + line + "\r\n") != std::string::npos;
}

TEST(PowerBatCal, crude_table_has_the_given_curves_and_their_shape) {
    firmware_test::run([] {
        const PowerBatCalibration *cal = power_get_crude_calibration();
        ASSERT_EQ(cal->percent_points, 21);
        ASSERT_EQ(cal->current_points, 21);
        EXPECT_EQ(cal->current_range, 3000);
        EXPECT_EQ(cal->tolerance, 10);
        EXPECT_TRUE(cal->is_in_flash);
        EXPECT_EQ(decode(cal, 0), (std::vector<int>{2643, 2738, 2849, 2956, 3034, 3094, 3141, 3190, 3239, 3288, 3336,
                                                    3384, 3419, 3472, 3512, 3560, 3609, 3649, 3678, 3705, 3893}));
        EXPECT_EQ(decode(cal, 10), (std::vector<int>{3026, 3251, 3338, 3412, 3475, 3530, 3573, 3619, 3663, 3709, 3755,
                                                     3801, 3845, 3884, 3924, 3974, 4020, 4056, 4076, 4094, 4173}));
        EXPECT_EQ(decode(cal, 20), (std::vector<int>{3433, 3737, 3787, 3807, 3833, 3859, 3885, 3904, 3925, 3950, 3980,
                                                     4008, 4032, 4053, 4077, 4104, 4133, 4151, 4160, 4182, 4213}));
        for(int bucket = 0; bucket < 21; bucket++) {
            const auto curve = decode(cal, bucket);
            for(int i = 1; i < 21; i++) EXPECT_GT(curve[i], curve[i - 1]) << "bucket " << bucket << " point " << i;
            if(bucket == 20) continue;
            const auto next = decode(cal, bucket + 1);
            EXPECT_GE(next[0] - curve[0], 37);
            EXPECT_LE(next[0] - curve[0], 42);
            for(int i = 0; i < 21; i++) {
                const int step = next[i] - curve[i];
                if(i >= 15 && bucket >= 17) {
                    EXPECT_GE(step, -7) << "bucket " << bucket << " point " << i;
                } else {
                    EXPECT_GT(step, 0) << "bucket " << bucket << " point " << i;
                }
            }
        }
    });
}

TEST(PowerBatCal, estimate_on_the_crude_table) {
    struct Case {
        int32_t mv;
        int32_t ma;
        uint8_t percent;
        const char *line;  // the trace line, or null
    };
    const Case cases[] = {
        {3800, 0, 55, "3800mV, 0mA => 55% (49%..60%), Ibkt=10, \xCE\x94mV=1"},
        {3800, 3000, 10, "3790mV, 3000mA => 10% (9%..11%), Ibkt=20, \xCE\x94mV=3"},
        {3800, -4500, 100, "3800mV, -4500mA => 100% (90%..110%), Ibkt=0 (out of range), \xCE\x94mV=93"},
        {3800, 4500, 10, "3790mV, 4500mA => 10% (9%..11%), Ibkt=20 (out of range), \xCE\x94mV=3"},
        // Exactly 1 mA is not charging; 2 mA is, and moves the voltage.
        {3828, 1, 60, nullptr},
        {3828, 2, 55, nullptr},
        // Midway between 3801 and 3845: the lower charge wins the tie.
        {3823, 0, 55, nullptr},
        // The bucket index 9.5 (-150 mA) rounds up to 10, 10.5 (+150 mA) to
        // 11; a little more current below the middle reaches bucket 9.
        {3300, -150, 10, "3300mV, -150mA => 10% (9%..11%), Ibkt=10, \xCE\x94mV=38"},
        {3300, -151, 10, "3300mV, -151mA => 10% (9%..11%), Ibkt=9, \xCE\x94mV=10"},
        {3400, 150, 10, "3390mV, 150mA => 10% (9%..11%), Ibkt=11, \xCE\x94mV=4"},
        {0, 0, 0, nullptr},
        {INT32_MAX, INT32_MIN, 100, nullptr},
    };
    firmware_test::run([&] {
        quor_log_set_level(QuorLogLevelTrace);
        for(const Case &c : cases) {
            EXPECT_EQ(power_get_battery_charge(power_get_crude_calibration(), c.mv, c.ma), c.percent)
                << c.mv << " mV " << c.ma << " mA";
            if(c.line != nullptr) {
                EXPECT_TRUE(logged(c.line)) << c.line << "\n" << firmware_test::log_output();
            }
        }
    });
}

TEST(PowerBatCal, a_generated_file_loads_and_drives_the_estimate) {
    firmware_test::run([] {
        CalFile file;
        file.trailer = {1, 2, 3};  // ignored
        const auto bytes = file.bytes();
        PowerBatCalibration *cal = power_parse_bat_calibration(bytes.data(), bytes.size(), "gen.bat_cal");
        ASSERT_NE(cal, nullptr);
        EXPECT_FALSE(cal->is_in_flash);
        EXPECT_TRUE(logged("Loaded cal: -1000mA<=I<=1000mA, Istep=666mA, %step=20%, tol=+/-5%"))
            << firmware_test::log_output();
        EXPECT_EQ(decode(cal, 1), file.curves[1]);
        // Three buckets: one per sign, 1000 mA each.
        EXPECT_EQ(power_get_battery_charge(cal, 3600, 0), 50);
        EXPECT_EQ(power_get_battery_charge(cal, 3600, -600), 75);
        EXPECT_EQ(power_get_battery_charge(cal, 3710, 600), 50);
        EXPECT_EQ(power_get_battery_charge(cal, 5000, 0), 100);
        power_free_bat_calibration(cal);
        power_free_bat_calibration(power_get_crude_calibration());  // left alone
        EXPECT_EQ(power_get_battery_charge(power_get_crude_calibration(), 3800, 0), 55);

        // The smallest table the estimate takes: four points, one bucket.
        CalFile tiny;
        tiny.curves = {{3000, 3500, 3900, 4100}};
        const auto tiny_bytes = tiny.bytes();
        cal = power_parse_bat_calibration(tiny_bytes.data(), tiny_bytes.size(), "tiny");
        ASSERT_NE(cal, nullptr);
        EXPECT_EQ(power_get_battery_charge(cal, 3950, 2000), 66);
        power_free_bat_calibration(cal);
    });
}

TEST(PowerBatCal, hostile_files_are_refused_before_anything_is_allocated) {
    struct Case {
        const char *name;
        std::function<void(CalFile &)> damage;
        size_t keep;  // bytes of the file kept
        const char *line;
        bool allocates;  // refused only once the curves were read
    };
    const Case cases[] = {
        {"short", [](CalFile &) {}, 15, "Incomplete header: f", false},
        {"signature", [](CalFile &f) { f.signature = "mvqlcaL"; }, SIZE_MAX, "Signature mismatch: f", false},
        {"version", [](CalFile &f) { f.version = 1; }, SIZE_MAX, "Unsupported version: f declares 1, we only support 0", false},
        {"three_points", [](CalFile &f) { f.curves = {{3000, 3500, 4000}}; }, SIZE_MAX,
         "Bad table shape: f has 3 points, 1 buckets, +/-1000mA, tol 5%", false},
        {"no_buckets", [](CalFile &f) { f.current_points = 0; }, SIZE_MAX,
         "Bad table shape: f has 5 points, 0 buckets, +/-1000mA, tol 5%", false},
        {"no_range", [](CalFile &f) { f.current_range = 0; }, SIZE_MAX,
         "Bad table shape: f has 5 points, 3 buckets, +/-0mA, tol 5%", false},
        {"huge_range", [](CalFile &f) { f.current_range = 40000; }, SIZE_MAX,
         "Bad table shape: f has 5 points, 3 buckets, +/-40000mA, tol 5%", false},
        {"tolerance", [](CalFile &f) { f.tolerance = 101; }, SIZE_MAX,
         "Bad table shape: f has 5 points, 3 buckets, +/-1000mA, tol 101%", false},
        {"huge_counts", [](CalFile &f) { f.percent_points = 65535; f.current_points = 65535; }, SIZE_MAX,
         "Bad table shape: f has 65535 points, 65535 buckets, +/-1000mA, tol 5%", false},
        {"more_buckets_than_bytes", [](CalFile &f) { f.current_points = 4; }, SIZE_MAX, "Incomplete curves: f", false},
        {"cut_curves", [](CalFile &) {}, 16 + 3 * 9 - 1, "Incomplete curves: f", false},
        {"step_below_zero",
         [](CalFile &f) { f.curves = {{3000, 50, 0, 3900, 4100}}; }, SIZE_MAX,
         "Curve out of range: f bucket 0 point 2 is 0mV", true},
        {"absolute_too_high", [](CalFile &f) { f.curves[2][4] = 9000; }, SIZE_MAX,
         "Curve out of range: f bucket 2 point 4 is 9000mV", true},
    };
    firmware_test::run([&] {
        for(const Case &c : cases) {
            CalFile file;
            c.damage(file);
            auto bytes = file.bytes();
            bytes.resize(std::min(bytes.size(), c.keep));
            EXPECT_EQ(power_parse_bat_calibration(bytes.data(), bytes.size(), "f"), nullptr) << c.name;
            EXPECT_TRUE(logged(c.line)) << c.name << ": " << firmware_test::log_output();
            // Again without the log, whose own lines take heap.
            quor_log_set_level(QuorLogLevelNone);
            const size_t free_before = xPortGetFreeHeapSize();
            const size_t lowest_before = xPortGetMinimumEverFreeHeapSize();
            EXPECT_EQ(power_parse_bat_calibration(bytes.data(), bytes.size(), "f"), nullptr) << c.name;
            EXPECT_EQ(xPortGetFreeHeapSize(), free_before) << c.name << " leaks";
            if(!c.allocates) {
                EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), lowest_before) << c.name;
            }
            quor_log_set_level(QuorLogLevelInfo);
        }
        EXPECT_EQ(power_parse_bat_calibration(nullptr, 0, "empty"), nullptr);
        EXPECT_TRUE(logged("Incomplete header: empty"));
    });
}

TEST(PowerBatCalDeathTest, a_null_or_shapeless_table_stops_the_system) {
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] { power_get_battery_charge(nullptr, 3800, 0); }), "check");
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] {
                              static const uint8_t curves[7] = {};
                              const PowerBatCalibration three = {curves, 3, 1, 100, 0, true};
                              power_get_battery_charge(&three, 3800, 0);
                          }),
                          "check");
}

}  // namespace
