// The front display service on the simulated device, against the LED matrix
// model: the battery wait, frames in flight, blanking fades, sleep and the
// panel's power line.
#include "applications/services/front_display/front_display.h"

#include <array>
#include <optional>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/front_display/driver/internal/led_stream.h"
#include "applications/services/front_display/testing/power_fixture.h"
#include "hal/dma/dma.h"
#include "quor/core/record/record.h"
#include "quor/core/thread/thread.h"
#include "sim/machine/machine.h"
#include "sim/models/gpio/gpio_model.h"
#include "sim/models/led_matrix/led_matrix_model.h"
#include "sim/models/timer/timer_model.h"
#include "sim/testing/firmware_test.h"

namespace {

using Frame = std::array<std::uint8_t, FRONT_DISPLAY_FRAME_BYTES>;
constexpr gpio_model::Pin kPowerLine{'B', 12};

// A frame whose every channel differs from its neighbours'.
Frame pattern(unsigned seed) {
    Frame frame{};
    for(unsigned y = 0; y < FRONT_DISPLAY_HEIGHT; y++) {
        for(unsigned x = 0; x < FRONT_DISPLAY_WIDTH; x++) {
            std::uint8_t *pixel = &frame[(y * FRONT_DISPLAY_WIDTH + x) * 3];
            pixel[0] = static_cast<std::uint8_t>(x * 3 + seed);           // blue
            pixel[1] = static_cast<std::uint8_t>(y * 16 + seed);          // green
            pixel[2] = static_cast<std::uint8_t>((x + y) * 5 + 7 * seed);  // red
        }
    }
    return frame;
}

// What the panel shows for `frame` at `brightness`: each channel through the gamma table.
led_matrix_model::Picture expected_picture(const Frame &frame, std::uint8_t brightness) {
    std::uint16_t gamma[256];
    front_display_gamma_lut_generate(gamma, LED_STREAM_GAMMA, brightness);
    led_matrix_model::Picture picture;
    for(unsigned index = 0; index < FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT; index++) {
        picture.leds[index] = {gamma[frame[index * 3 + 2]], gamma[frame[index * 3 + 1]], gamma[frame[index * 3]]};
    }
    return picture;
}

bool dark(const led_matrix_model::Picture &picture) { return picture == led_matrix_model::Picture{}; }

constexpr std::uint32_t kAllLines = (1u << 24) - 1;

// Every new picture, with its time, as the panel showed them.
struct Shown {
    std::uint64_t ms;
    led_matrix_model::Picture picture;
};
std::vector<Shown> shown;

void record_pictures() {
    led_matrix_model::add_picture_listener([](machine::Nanoseconds time, const led_matrix_model::Picture &picture) {
        shown.push_back({time / machine::kMillisecond, picture});
    });
}

// The brightness a white frame shows at: its red PWM value through the gamma table.
int brightness_of(const led_matrix_model::Picture &picture) {
    const std::uint16_t red = picture.at(0, 0).red;
    for(int brightness = 0; brightness <= 100; brightness++) {
        std::uint16_t gamma[256];
        front_display_gamma_lut_generate(gamma, LED_STREAM_GAMMA, static_cast<std::uint8_t>(brightness));
        if(gamma[255] == red) return brightness;
    }
    return -1;
}

Frame white() {
    Frame frame;
    frame.fill(0xFF);
    return frame;
}

// How the panel's brightness went, picture after picture, from `from` on.
std::vector<int> brightness_steps(std::size_t from) {
    std::vector<int> steps;
    for(std::size_t index = from; index < shown.size(); index++) steps.push_back(brightness_of(shown[index].picture));
    return steps;
}

// The device's start-up that the service relies on, the power service and
// the service's thread; returns the service once it has published itself.
FrontDisplaySrv *start(bool battery_ready) {
    quor_hal_dma_init_early();
    power_fixture::start(battery_ready);
    QuorThread *thread = quor_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr);
    quor_thread_start(thread);
    return static_cast<FrontDisplaySrv *>(quor_record_open("front_display"));
}

void run(const std::function<void()> &body) { firmware_test::run(body, {.virtual_time_budget_ms = 20'000}); }

// A running panel showing `frame`.
FrontDisplaySrv *start_showing(const Frame &frame) {
    FrontDisplaySrv *srv = start(true);
    front_display_draw(srv, frame.data());
    quor_delay_ms(10);
    return srv;
}

// A frame drawn now is on the panel a load later.
void expect_shown_when_drawn(FrontDisplaySrv *srv, const Frame &frame) {
    front_display_draw(srv, frame.data());
    quor_delay_ms(10);
    EXPECT_EQ(led_matrix_model::picture(), expected_picture(frame, 100));
}

TEST(FrontDisplay, stays_dark_until_the_battery_is_present_then_shows_the_last_frame) {
    run([] {
        FrontDisplaySrv *srv = start(false);
        const Frame frame = pattern(1);
        front_display_draw(srv, frame.data());
        quor_delay_ms(200);
        EXPECT_TRUE(dark(led_matrix_model::picture()));
        EXPECT_TRUE(led_matrix_model::frame_loads().empty()) << "the panel is not even started";

        power_fixture::publish_event(PowerEventBatteryNotPresent);
        quor_delay_ms(100);
        EXPECT_TRUE(led_matrix_model::frame_loads().empty());

        power_fixture::publish_event(PowerEventBatteryPresent);
        quor_delay_ms(300);
        EXPECT_EQ(led_matrix_model::picture(), expected_picture(frame, 100));
        EXPECT_TRUE(led_matrix_model::faults().empty());
    });
}

TEST(FrontDisplay, with_a_battery_at_start_the_panel_runs_before_the_record_appears) {
    run([] {
        FrontDisplaySrv *srv = start(true);
        EXPECT_EQ(led_matrix_model::frame_loads().size(), 12u);
        EXPECT_EQ(led_matrix_model::lit_lines(), kAllLines);
        const Frame frame = pattern(2);
        front_display_draw(srv, frame.data());
        quor_delay_ms(10);
        EXPECT_EQ(led_matrix_model::picture(), expected_picture(frame, 100));
    });
    EXPECT_NE(firmware_test::log_output().find("[I][FrontDisplaySrv] \x1b[0mFront Display Service started\r\n"),
              std::string::npos);
}

TEST(FrontDisplay, frames_drawn_while_one_loads_replace_each_other_and_the_newest_follows) {
    run([] {
        FrontDisplaySrv *srv = start(true);
        record_pictures();
        const Frame first = pattern(3), second = pattern(4), third = pattern(5);
        front_display_draw(srv, first.data());
        front_display_draw(srv, second.data());
        front_display_draw(srv, third.data());
        quor_delay_ms(20);
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].picture, expected_picture(first, 100));
        EXPECT_EQ(shown[1].picture, expected_picture(third, 100));
        EXPECT_EQ(led_matrix_model::frame_loads().size(), 14u) << "the second frame never went out";
    });
}

// The GUI draws from a thread above the service's: the frame must already be
// with the driver when the draw returns, or it waits until the GUI blocks.
TEST(FrontDisplay, a_frame_is_with_the_driver_when_the_draw_returns_to_a_higher_priority_caller) {
    firmware_test::run(
        [] {
            FrontDisplaySrv *srv = start(true);
            const Frame frame = pattern(11);
            front_display_draw(srv, frame.data());
            // Busy, without blocking: the service cannot run meanwhile, the DMA can.
            quor_delay_us(5000);
            EXPECT_EQ(led_matrix_model::picture(), expected_picture(frame, 100));
        },
        {.priority = 17, .virtual_time_budget_ms = 20'000});
}

TEST(FrontDisplay, blanking_fades_out_in_steps_every_16_ms_and_drops_frames_until_un_blanked) {
    run([] {
        const Frame frame = white();
        FrontDisplaySrv *srv = start_showing(frame);
        record_pictures();
        const std::uint64_t blanked_at = firmware_test::virtual_ms();
        front_display_set_blanked(srv, true);
        quor_delay_ms(300);
        EXPECT_EQ(brightness_steps(0), (std::vector<int>{92, 84, 76, 68, 60, 52, 44, 36, 28, 20, 12, 4, 0}));
        for(std::size_t step = 0; step < shown.size(); step++) {
            // Each step loads at the next scan cycle: a few milliseconds after it.
            const std::uint64_t due = blanked_at + 16 * (step + 1);
            EXPECT_GE(shown[step].ms, due) << step;
            EXPECT_LE(shown[step].ms, due + 4) << step;
        }
        EXPECT_EQ(front_display_get_brightness(srv), 0);

        const std::size_t loads = led_matrix_model::frame_loads().size();
        const Frame ignored = pattern(6);
        front_display_draw(srv, ignored.data());
        quor_delay_ms(50);
        EXPECT_EQ(led_matrix_model::frame_loads().size(), loads) << "the timer stopped; the frame was dropped";

        front_display_set_blanked(srv, false);
        quor_delay_ms(300);
        EXPECT_EQ(led_matrix_model::picture(), expected_picture(frame, 100)) << "the frame from before, not the dropped one";
    });
}

struct FadeCase {
    std::uint8_t brightness;
    bool blank;
    std::vector<int> steps;
};

class FrontDisplayFade : public testing::TestWithParam<FadeCase> {};

TEST_P(FrontDisplayFade, steps_by_a_twelfth_of_the_brightness_and_stops_exactly_at_it) {
    const FadeCase &c = GetParam();
    run([&c] {
        FrontDisplaySrv *srv = start_showing(white());
        front_display_set_brightness(srv, {c.brightness});
        if(!c.blank) {
            front_display_set_blanked(srv, true);
            quor_delay_ms(400);
        }
        quor_delay_ms(20);
        record_pictures();
        front_display_set_blanked(srv, c.blank);
        quor_delay_ms(400);
        EXPECT_EQ(brightness_steps(0), c.steps);
        const std::size_t loads = led_matrix_model::frame_loads().size();
        quor_delay_ms(100);
        EXPECT_EQ(led_matrix_model::frame_loads().size(), loads) << "the fade has stopped";
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrontDisplayFade,
    testing::Values(FadeCase{5, true, {4, 3, 2, 1, 0}},
                    FadeCase{50, false, {4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 50}},
                    // Above 100 counts as 100.
                    FadeCase{200, false, {8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 100}}),
    [](const testing::TestParamInfo<FadeCase> &info) {
        return std::string(info.param.blank ? "blanking_from_" : "un_blanking_to_") +
               std::to_string(info.param.brightness);
    });

TEST(FrontDisplay, un_blanking_during_a_fade_out_turns_it_round_from_where_it_is) {
    run([] {
        const Frame frame = white();
        FrontDisplaySrv *srv = start_showing(frame);
        record_pictures();
        front_display_set_blanked(srv, true);
        quor_delay_ms(40);
        front_display_set_blanked(srv, false);
        quor_delay_ms(200);
        EXPECT_EQ(brightness_steps(0), (std::vector<int>{92, 84, 92, 100}));
    });
}

TEST(FrontDisplay, sleep_loads_a_black_frame_then_cuts_the_supply_and_waking_restarts_the_panel) {
    run([] {
        const Frame frame = pattern(7);
        FrontDisplaySrv *srv = start_showing(frame);
        front_display_sleep_mode(srv, true);
        EXPECT_EQ(led_matrix_model::lit_lines(), kAllLines) << "until the scan's next cycle";
        quor_delay_ms(20);
        EXPECT_EQ(gpio_model::drive(kPowerLine), gpio_model::Drive::Low);
        EXPECT_TRUE(dark(led_matrix_model::picture()));
        EXPECT_FALSE(led_matrix_model::outputs_enabled()) << "the chips lost their supply";

        front_display_sleep_mode(srv, false);
        quor_delay_ms(200);
        EXPECT_TRUE(led_matrix_model::outputs_enabled()) << "restarted";
        EXPECT_EQ(led_matrix_model::lit_lines(), kAllLines);
        EXPECT_TRUE(dark(led_matrix_model::picture())) << "the black frame is the last one";
        expect_shown_when_drawn(srv, frame);
    });
}

TEST(FrontDisplay, waking_before_the_black_frame_is_in_leaves_the_rows_on) {
    run([] {
        const Frame frame = pattern(8);
        FrontDisplaySrv *srv = start_showing(frame);
        const std::size_t changes = gpio_model::history(kPowerLine).size();
        front_display_sleep_mode(srv, true);
        front_display_sleep_mode(srv, false);
        quor_delay_ms(20);
        EXPECT_EQ(gpio_model::history(kPowerLine).size(), changes) << "the supply was never cut";
        EXPECT_EQ(led_matrix_model::lit_lines(), kAllLines);
        expect_shown_when_drawn(srv, frame);
    });
}

TEST(FrontDisplay, the_line_pulled_low_from_outside_stops_the_panel_and_its_release_power_cycles_it) {
    run([] {
        start_showing(pattern(9));
        gpio_model::set_external_level(kPowerLine, false);
        quor_delay_ms(10);
        EXPECT_FALSE(timer_model::counting(timer_model::Timer::Tim5)) << "the scan stopped";
        const machine::Nanoseconds released = machine::now();
        gpio_model::set_external_level(kPowerLine, std::nullopt);
        quor_delay_ms(200);
        const machine::Nanoseconds cut = gpio_model::time_with(kPowerLine, gpio_model::Drive::Low, released, machine::now());
        EXPECT_GE(cut, 50 * machine::kMillisecond) << "the service cuts the supply for 50 ms before the restart";
        EXPECT_LE(cut, 52 * machine::kMillisecond);
        EXPECT_EQ(led_matrix_model::lit_lines(), kAllLines);
        EXPECT_EQ(led_matrix_model::picture(), expected_picture(pattern(9), 100)) << "the last frame is sent again";
    });
}

TEST(FrontDisplay, before_the_battery_an_off_edge_is_ignored_and_sleep_does_nothing) {
    run([] {
        FrontDisplaySrv *srv = start(false);
        const std::size_t changes = gpio_model::history(kPowerLine).size();
        front_display_sleep_mode(srv, true);
        quor_delay_ms(10);
        EXPECT_EQ(gpio_model::history(kPowerLine).size(), changes);
        gpio_model::set_external_level(kPowerLine, false);
        quor_delay_ms(10);
        EXPECT_TRUE(led_matrix_model::frame_loads().empty());
        power_fixture::publish_event(PowerEventBatteryPresent);
        quor_delay_ms(10);
        // Let go while the restart's power cycle still holds the line low.
        gpio_model::set_external_level(kPowerLine, std::nullopt);
        quor_delay_ms(300);
        expect_shown_when_drawn(srv, pattern(10));
    });
}

}  // namespace
