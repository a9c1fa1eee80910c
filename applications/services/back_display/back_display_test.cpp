// The back display service on the simulated device, against the SSD1320
// model: what goes over the wire at start-up and per frame, frames in step
// with the frame signal, packing, properties and sleep.
#include "applications/services/back_display/back_display.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/back_display/internal/back_display_pack.h"
#include "hal/spi/spi.h"
#include "quor/core/record/record.h"
#include "quor/core/thread/thread.h"
#include "sim/machine/machine.h"
#include "sim/models/gpio/gpio_model.h"
#include "sim/models/ssd1320/ssd1320_model.h"
#include "sim/testing/firmware_test.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Frame = std::vector<std::uint8_t>;
constexpr gpio_model::Pin kVccEnable{'C', 0};
constexpr std::uint64_t kFrameMs = ssd1320_model::kFramePeriod / machine::kMillisecond;

Frame pattern(unsigned seed) {
    Frame frame(SSD1320_WIDTH * SSD1320_HEIGHT);
    for(std::size_t index = 0; index < frame.size(); index++) {
        frame[index] = static_cast<std::uint8_t>(index % SSD1320_WIDTH * 3 + index / SSD1320_WIDTH * 5 + seed * 40);
    }
    return frame;
}

Bytes packed(const Frame &frame) {
    Bytes out(SSD1320_FRAME_BYTES);
    back_display_pack_l8(out.data(), frame.data(), frame.size());
    return out;
}

// The commands (each as its bytes) and data runs the controller received.
std::vector<Bytes> commands() {
    std::vector<Bytes> out;
    for(const ssd1320_model::Write &write : ssd1320_model::transcript()) {
        if(!write.data) out.push_back(write.bytes);
    }
    return out;
}

std::vector<Bytes> data_runs() {
    std::vector<Bytes> out;
    for(const ssd1320_model::Write &write : ssd1320_model::transcript()) {
        if(write.data) out.push_back(write.bytes);
    }
    return out;
}

const std::vector<Bytes> kWindow = {{0x21, 0x00, 0x4F}, {0x22, 0x00, 0x9F}};

BackDisplaySrv *start() {
    ssd1320_model::keep_transcript(true);
    quor_hal_spi_init_early();
    QuorThread *thread = quor_thread_alloc_ex("BackDisplaySrv", 4096, back_display_srv, nullptr);
    quor_thread_start(thread);
    return static_cast<BackDisplaySrv *>(quor_record_open("back_display"));
}

// Waits for the controller to have received something new; the virtual ms then.
std::uint64_t wait_for_transcript(std::size_t longer_than) {
    while(ssd1320_model::transcript().size() <= longer_than) quor_delay_ms(1);
    return firmware_test::virtual_ms();
}

TEST(BackDisplay, start_up_sends_the_table_clears_the_memory_powers_the_panel_and_sets_contrast_25) {
    firmware_test::run([] {
        start();
        const std::vector<Bytes> expected = {
            {0xAE}, {0xD5, 0x22}, {0xA8, 0x4F}, {0xD3, 0x78}, {0xA2, 0x00}, {0xA1}, {0xC0}, {0xDA, 0x32},
            {0x81, 0x27}, {0xBC, 0x0C}, {0xD9, 0x62}, {0xDB, 0x30}, {0xAD, 0x10}, {0xD8, 0xD5, 0xF0, 0x21},
            {0xBE, 0x02, 0x04, 0x07, 0x0A, 0x0E, 0x12, 0x16, 0x1B, 0x1F, 0x24, 0x29, 0x2F, 0x34, 0x3A, 0x3F},
            {0x20, 0x00}, {0xA4}, {0xA6}, kWindow[0], kWindow[1], {0xAF}, {0x81, 25},
        };
        EXPECT_EQ(commands(), expected);
        EXPECT_EQ(data_runs(), (std::vector<Bytes>{Bytes(SSD1320_FRAME_BYTES, 0)}));
        // The supply came up only after the memory was cleared, and stays up.
        const std::vector<gpio_model::Change> &vcc = gpio_model::history(kVccEnable);
        EXPECT_EQ(vcc.back().drive, gpio_model::Drive::High);
        EXPECT_TRUE(ssd1320_model::display_on());
        EXPECT_EQ(ssd1320_model::contrast(), 25);
        EXPECT_EQ(ssd1320_model::picture(), (ssd1320_model::Picture{{}, ssd1320_model::picture().pulse_width, true}))
            << "lit and black";
    });
}

TEST(BackDisplay, a_frame_goes_out_at_the_first_frame_signal_after_the_draw_and_shows_as_drawn) {
    firmware_test::run([] {
        BackDisplaySrv *srv = start();
        quor_delay_ms(25);  // between two frame signals
        ssd1320_model::clear_transcript();
        const Frame frame = pattern(1);
        const std::uint64_t drawn = firmware_test::virtual_ms();
        back_display_draw(srv, frame.data());
        const std::uint64_t sent = wait_for_transcript(0);
        const std::uint64_t signal = (drawn / kFrameMs + 1) * kFrameMs;
        EXPECT_GE(sent, signal);
        EXPECT_LE(sent, signal + 1);
        quor_delay_ms(30);
        EXPECT_EQ(commands(), kWindow);
        EXPECT_EQ(data_runs(), (std::vector<Bytes>{packed(frame)}));
        for(std::size_t index = 0; index < frame.size(); index++) {
            ASSERT_EQ(ssd1320_model::picture().level[index], frame[index] >> 4) << index;
        }
    });
}

TEST(BackDisplay, two_draws_between_frame_signals_send_only_the_newer_and_idle_signals_send_nothing) {
    firmware_test::run([] {
        BackDisplaySrv *srv = start();
        quor_delay_ms(25);
        ssd1320_model::clear_transcript();
        const Frame older = pattern(2), newer = pattern(3);
        back_display_draw(srv, older.data());
        back_display_draw(srv, newer.data());
        wait_for_transcript(0);
        quor_delay_ms(50);
        EXPECT_EQ(data_runs(), (std::vector<Bytes>{packed(newer)}));
    });
}

TEST(BackDisplay, a_frame_drawn_while_the_service_cannot_run_goes_out_as_soon_as_it_can) {
    firmware_test::run(
        [] {
            BackDisplaySrv *srv = start();
            ssd1320_model::clear_transcript();
            const Frame frame = pattern(5);
            back_display_draw(srv, frame.data());
            // Busy, above the service's priority and without blocking, until just
            // after the next frame signal: the service sees the draw only then.
            const std::uint64_t signal = (firmware_test::virtual_ms() / kFrameMs + 1) * kFrameMs;
            quor_delay_us(static_cast<std::uint32_t>((signal + 1 - firmware_test::virtual_ms()) * 1000));
            const std::uint64_t sent = wait_for_transcript(0);
            EXPECT_LT(sent, signal + kFrameMs) << "the signal that came meanwhile was heard; the frame did not wait for the next";
            EXPECT_EQ(data_runs(), (std::vector<Bytes>{packed(frame)}));
        },
        {.priority = 18});
}

TEST(BackDisplay, a_frame_waits_for_as_long_as_the_frame_signal_stays_away) {
    firmware_test::run([] {
        BackDisplaySrv *srv = start();
        ssd1320_model::silence_frame_signal(true);
        ssd1320_model::clear_transcript();
        const Frame frame = pattern(4);
        back_display_draw(srv, frame.data());
        quor_delay_ms(100);
        EXPECT_TRUE(ssd1320_model::transcript().empty());
        ssd1320_model::silence_frame_signal(false);
        quor_delay_ms(20);
        EXPECT_EQ(data_runs(), (std::vector<Bytes>{packed(frame)}));
    });
}

TEST(BackDisplay, packing_puts_the_left_pixel_in_the_low_nibble) {
    struct Case {
        std::uint8_t left, right, packed;
    };
    const Case cases[] = {{0x00, 0xFF, 0xF0}, {0xFF, 0x00, 0x0F}, {0x1F, 0x2F, 0x21}, {0x0F, 0xF0, 0xF0}};
    // The pairs one after the other, so that whole words and a last pair are packed too.
    Bytes pixels, expected;
    for(const Case &c : cases) {
        const std::uint8_t pair[2] = {c.left, c.right};
        std::uint8_t out = 0;
        back_display_pack_l8(&out, pair, 2);
        EXPECT_EQ(out, c.packed) << int(c.left) << " " << int(c.right);
        pixels.insert(pixels.end(), {c.left, c.right});
        expected.push_back(c.packed);
    }
    for(const std::size_t pairs : {2u, 3u, 4u}) {
        Bytes out(pairs);
        back_display_pack_l8(out.data(), pixels.data(), 2 * pairs);
        EXPECT_EQ(out, Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(pairs))) << pairs;
    }
    EXPECT_EQ(back_display_get_width(), 160u);
    EXPECT_EQ(back_display_get_height(), 80u);
}

TEST(BackDisplay, the_panel_sleeps_while_anyone_wants_it_asleep) {
    firmware_test::run([] {
        BackDisplaySrv *srv = start();
        ssd1320_model::clear_transcript();
        back_display_sleep_mode(srv, true);
        back_display_sleep_mode(srv, true);
        quor_delay_ms(1);
        EXPECT_EQ(gpio_model::drive(kVccEnable), gpio_model::Drive::Low);
        EXPECT_FALSE(ssd1320_model::display_on());
        back_display_sleep_mode(srv, false);
        quor_delay_ms(1);
        EXPECT_FALSE(ssd1320_model::display_on()) << "one still wants it asleep";
        back_display_sleep_mode(srv, false);
        quor_delay_ms(1);
        EXPECT_EQ(gpio_model::drive(kVccEnable), gpio_model::Drive::High);
        EXPECT_TRUE(ssd1320_model::display_on());
        EXPECT_EQ(commands(), (std::vector<Bytes>{{0xAE}, {0xAE}, {0xAE}, {0xAF}}));
    });
}

TEST(BackDisplay, a_wake_without_a_sleeper_stops_the_system) {
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] { back_display_sleep_mode(start(), false); }),
                          "\\[CRASH\\]\\[Test\\] quor_check failed");
}

TEST(BackDisplay, contrast_and_grey_levels_reach_the_controller) {
    firmware_test::run([] {
        BackDisplaySrv *srv = start();
        ssd1320_model::clear_transcript();
        back_display_set_contrast(srv, {0x40});
        BackDisplayGammaTable table;
        for(std::uint8_t level = 0; level < 15; level++) table.levels[level] = static_cast<std::uint8_t>(level * 8 + 7);
        back_display_set_gamma_table(srv, &table);
        quor_delay_ms(1);
        EXPECT_EQ(ssd1320_model::contrast(), 0x40);
        std::array<std::uint8_t, 15> expected;
        for(std::size_t level = 0; level < 15; level++) expected[level] = table.levels[level];
        EXPECT_EQ(ssd1320_model::grayscale_table(), expected);
        EXPECT_EQ(commands().size(), 2u);
    });
}

}  // namespace
