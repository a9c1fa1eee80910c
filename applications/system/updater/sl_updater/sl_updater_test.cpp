// One attempt of the co-processor updater against the co-processor model.
#include "applications/system/updater/sl_updater/sl_updater.h"

#include <random>
#include <string>
#include <vector>

#include "applications/system/updater/sl_updater/testing/card_images.h"
#include "hal/serial_control/serial_control.h"
#include "quor/core/thread/thread.h"
#include "sim/models/coprocessor/coprocessor_model.h"
#include "sim/models/sdmmc/sdmmc_model.h"
#include "sim/models/usart/usart_model.h"
#include "sim/testing/firmware_test.h"

namespace {

using coprocessor_model::Image;
using sl_updater_testing::Bytes;
using sl_updater_testing::random_bytes;
using sl_updater_testing::contains;
using storage_testing::PowerService;

struct Progress {
    SlUpdaterProgressPhase phase;
    unsigned percent;
};

struct Attempt {
    SlUpdaterStatus status;
    Si917BootloaderState state;
    std::vector<Progress> progress;
    std::uint64_t took_ms;
};

// One run of a fresh updater on the worker's priority, with the serial
// control up, as the update worker would have it.
Attempt attempt(const char *path, bool stack, std::uint32_t install_timeout, std::uint8_t throttle) {
    Attempt result{};
    static bool serial_control_started = false;
    if(!serial_control_started) quor_hal_serial_control_init();
    serial_control_started = true;
    SlUpdater *updater = sl_updater_alloc();
    sl_updater_set_progress_callback(
        updater,
        [](SlUpdaterProgressPhase phase, uint8_t percent, void *context) {
            static_cast<std::vector<Progress> *>(context)->push_back({phase, percent});
        },
        &result.progress);
    const std::uint64_t start = firmware_test::virtual_ms();
    result.status = sl_updater_run(updater, path, stack, install_timeout, throttle);
    result.took_ms = firmware_test::virtual_ms() - start;
    result.state = sl_updater_get_state(updater);
    sl_updater_free(updater);
    // Time for the co-processor to leave reset and start what it starts.
    quor_delay_ms(100);
    return result;
}

constexpr const char *kRadioPath = "/ext/update/radio.rps";
constexpr const char *kAppPath = "/ext/update/m4.rps";

TEST(SlUpdater, radio_stack_goes_through_the_boot_loader_at_921600_baud) {
    const Bytes image = random_bytes(40000, 1);
    sl_updater_testing::put_images({{kRadioPath, image}});
    storage_testing::run_with_storage([&](Storage *storage, PowerService &) {
        const Attempt a = attempt(kRadioPath, true, 30, 0);
        EXPECT_EQ(SlUpdaterStatusOk, a.status);
        EXPECT_EQ(Si917BootloaderStateInstallSuccess, a.state);
        EXPECT_EQ(image, coprocessor_model::image(Image::RadioStack));
        EXPECT_TRUE(coprocessor_model::image(Image::Application).empty());
        EXPECT_EQ(921600u, coprocessor_model::last_transfer_rate());
        EXPECT_TRUE(coprocessor_model::last_transfer()->violations().empty());
        // Reset out of the boot loader at the end, the port given back.
        EXPECT_EQ(coprocessor_model::Mode::Application, coprocessor_model::mode());
        EXPECT_FALSE(usart_model::port(QuorHalSerialIdUsart2).enabled());
        EXPECT_TRUE(sl_updater_testing::released(storage, kRadioPath));

        const std::string log = firmware_test::log_output();
        for(const char *line : {"[SlUpdater] \x1b[0mStarting", "Leader sent: U", "UART Baud Rate change request sent: b",
                                "UART Baud Rate speed request sent: 4", "Reference baud set 919540", "Baud rate auto set 919540",
                                "New Leader sent: U", "BL baud rate set to 921600", "Image type set to: B",
                                "Image slot set to: 0", "Kermit init", "Established max len: 94, max ext len: 9024",
                                "Kermit upload complete", "Install success", "Stopping event loop, state: 10", "Stopped"}) {
            EXPECT_TRUE(contains(log, line)) << line;
        }
        // Upload percentages climb below 100, then the install wait starts at 0.
        ASSERT_FALSE(a.progress.empty());
        EXPECT_EQ(SlUpdaterProgressPhaseUploading, a.progress.front().phase);
        unsigned last = 0;
        std::size_t i = 0;
        for(; i < a.progress.size() && a.progress[i].phase == SlUpdaterProgressPhaseUploading; ++i) {
            EXPECT_GE(a.progress[i].percent, last);
            last = a.progress[i].percent;
        }
        EXPECT_EQ(99u, last);
        ASSERT_LT(i, a.progress.size());
        EXPECT_EQ(SlUpdaterProgressPhaseAwaitingInstall, a.progress[i].phase);
        EXPECT_EQ(0u, a.progress[i].percent);
    });
}

TEST(SlUpdater, application_image_uses_the_m4_type_and_slot) {
    const Bytes image = random_bytes(3000, 2);
    sl_updater_testing::put_images({{kAppPath, image}});
    storage_testing::run_with_storage([&](Storage *, PowerService &) {
        coprocessor_model::preset_image(Image::RadioStack, {1, 2, 3});
        const Attempt a = attempt(kAppPath, false, 15, 0);
        EXPECT_EQ(SlUpdaterStatusOk, a.status);
        EXPECT_EQ(image, coprocessor_model::image(Image::Application));
        EXPECT_EQ((Bytes{1, 2, 3}), coprocessor_model::image(Image::RadioStack));
        EXPECT_TRUE(contains(firmware_test::log_output(), "Image type set to: 4"));
        EXPECT_TRUE(contains(firmware_test::log_output(), "Image slot set to: 1"));
    });
}

struct ThrottleCase {
    std::uint8_t throttle;
    char choice;
    std::uint32_t rate;
};

void PrintTo(const ThrottleCase &c, std::ostream *os) { *os << "throttle " << int{c.throttle}; }

class SlUpdaterThrottle : public testing::TestWithParam<ThrottleCase> {};

TEST_P(SlUpdaterThrottle, picks_the_menu_choice_and_line_rate) {
    const ThrottleCase c = GetParam();
    const Bytes image = random_bytes(300, 3);
    sl_updater_testing::put_images({{kAppPath, image}});
    storage_testing::run_with_storage([&](Storage *, PowerService &) {
        const Attempt a = attempt(kAppPath, false, 15, c.throttle);
        EXPECT_EQ(SlUpdaterStatusOk, a.status);
        EXPECT_EQ(c.rate, coprocessor_model::last_transfer_rate());
        EXPECT_TRUE(contains(firmware_test::log_output(),
                             std::string("UART Baud Rate speed request sent: ") + c.choice));
        EXPECT_TRUE(contains(firmware_test::log_output(), "BL baud rate set to " + std::to_string(c.rate)));
        EXPECT_EQ(image, coprocessor_model::image(Image::Application));
    });
}

INSTANTIATE_TEST_SUITE_P(Rates, SlUpdaterThrottle,
                         testing::Values(ThrottleCase{1, '3', 460800}, ThrottleCase{2, '2', 230400},
                                         ThrottleCase{3, '5', 115200}, ThrottleCase{4, '1', 38400},
                                         ThrottleCase{5, '0', 9600}, ThrottleCase{6, '0', 9600}));

TEST(SlUpdater, a_silent_co_processor_ends_the_attempt_after_3_s) {
    sl_updater_testing::put_images({{kRadioPath, random_bytes(100, 4)}});
    storage_testing::run_with_storage([](Storage *, PowerService &) {
        {
            coprocessor_model::Faults faults;
            faults.silent = true;
            coprocessor_model::set_faults(faults);
        }
        const Attempt a = attempt(kRadioPath, true, 30, 0);
        EXPECT_EQ(SlUpdaterStatusFailure, a.status);
        EXPECT_EQ(Si917BootloaderStateInit, a.state);
        EXPECT_TRUE(contains(firmware_test::log_output(), "Watchdog expired"));
        // 170 ms into the boot loader, 3 s of silence, 20 ms out of it.
        EXPECT_NEAR(3190.0, static_cast<double>(a.took_ms), 20.0);
        EXPECT_EQ(1u, coprocessor_model::boot_loader_starts());
        EXPECT_EQ(coprocessor_model::Mode::Application, coprocessor_model::mode());
    });
}

TEST(SlUpdater, a_chattering_line_cannot_keep_an_attempt_alive) {
    sl_updater_testing::put_images({{kRadioPath, random_bytes(100, 5)}});
    storage_testing::run_with_storage(
        [](Storage *, PowerService &) {
            {
            coprocessor_model::Faults faults;
            faults.garbage = true;
            coprocessor_model::set_faults(faults);
        }
            const Attempt a = attempt(kRadioPath, true, 30, 0);
            EXPECT_EQ(SlUpdaterStatusFailure, a.status);
            EXPECT_TRUE(contains(firmware_test::log_output(), "Attempt deadline expired"));
            EXPECT_FALSE(contains(firmware_test::log_output(), "Watchdog expired"));
            EXPECT_LT(a.took_ms, 60000u);
        },
        {}, {.virtual_time_budget_ms = 120'000});
}

TEST(SlUpdater, a_failed_install_fails_the_attempt_and_keeps_the_old_image) {
    const Bytes image = random_bytes(2000, 6);
    sl_updater_testing::put_images({{kAppPath, image}});
    storage_testing::run_with_storage([&](Storage *, PowerService &) {
        {
            coprocessor_model::Faults faults;
            faults.failed_installs = 1;
            coprocessor_model::set_faults(faults);
        }
        coprocessor_model::preset_image(Image::Application, {9, 9, 9});
        const Attempt a = attempt(kAppPath, false, 15, 0);
        EXPECT_EQ(SlUpdaterStatusFailure, a.status);
        EXPECT_EQ(Si917BootloaderStateInstallFail, a.state);
        EXPECT_TRUE(contains(firmware_test::log_output(), "Install failed"));
        EXPECT_EQ((Bytes{9, 9, 9}), coprocessor_model::image(Image::Application));
        // The next attempt starts from the beginning and succeeds.
        const Attempt again = attempt(kAppPath, false, 15, 1);
        EXPECT_EQ(SlUpdaterStatusOk, again.status);
        EXPECT_EQ(image, coprocessor_model::image(Image::Application));
        EXPECT_EQ(2u, coprocessor_model::boot_loader_starts());
    });
}

struct SilentInstallCase {
    const char *name;
    bool stack;
    std::uint32_t install_timeout;
    SlUpdaterStatus status;
};

void PrintTo(const SilentInstallCase &c, std::ostream *os) { *os << c.name; }

class SlUpdaterSilentInstall : public testing::TestWithParam<SilentInstallCase> {};

// The boot loader says nothing for 20 s after the upload: 3 s of idle wait and
// then the install time-out decide.
TEST_P(SlUpdaterSilentInstall, twenty_seconds_of_silence_after_the_upload) {
    const SilentInstallCase c = GetParam();
    sl_updater_testing::put_images({{kAppPath, random_bytes(1000, 7)}});
    storage_testing::run_with_storage([&c](Storage *, PowerService &) {
        {
            coprocessor_model::Faults faults;
            faults.install_ms = 20000;
            coprocessor_model::set_faults(faults);
        }
        const Attempt a = attempt(kAppPath, c.stack, c.install_timeout, 0);
        EXPECT_EQ(c.status, a.status);
        EXPECT_TRUE(contains(firmware_test::log_output(),
                             "Setting install timeout to " + std::to_string(c.install_timeout) + " seconds"));
        EXPECT_EQ(c.status == SlUpdaterStatusFailure, contains(firmware_test::log_output(), "Watchdog expired"));
        if(c.status == SlUpdaterStatusFailure) {
            EXPECT_EQ(Si917BootloaderStateWaitInstall, a.state);
        }
        // Install progress rose through the wait.
        unsigned highest = 0;
        for(const Progress &p : a.progress)
            if(p.phase == SlUpdaterProgressPhaseAwaitingInstall && p.percent > highest) highest = p.percent;
        EXPECT_GE(highest, c.status == SlUpdaterStatusOk ? 50u : 95u);
    });
}

INSTANTIATE_TEST_SUITE_P(Images, SlUpdaterSilentInstall,
                         testing::Values(SilentInstallCase{"radio_stack_with_30_s", true, 30, SlUpdaterStatusOk},
                                         SilentInstallCase{"application_with_15_s", false, 15, SlUpdaterStatusFailure}));

TEST(SlUpdater, naks_and_damaged_packets_are_sent_again) {
    const Bytes image = random_bytes(120000, 8);
    sl_updater_testing::put_images({{kRadioPath, image}});
    storage_testing::run_with_storage([&](Storage *, PowerService &) {
        {
            coprocessor_model::Faults faults;
            faults.nak_percent = 10; faults.corrupt_percent = 10;
            coprocessor_model::set_faults(faults);
        }
        const Attempt a = attempt(kRadioPath, true, 30, 0);
        EXPECT_EQ(SlUpdaterStatusOk, a.status);
        EXPECT_EQ(image, coprocessor_model::image(Image::RadioStack));
        EXPECT_GE(coprocessor_model::last_transfer()->naks_sent(), 4u);
        EXPECT_TRUE(contains(firmware_test::log_output(), "NAK received, retransmitting last packet"));
    });
}

TEST(SlUpdater, a_boot_loader_that_ignores_the_speed_change_fails_the_attempt) {
    sl_updater_testing::put_images({{kRadioPath, random_bytes(100, 9)}});
    storage_testing::run_with_storage([](Storage *, PowerService &) {
        {
            coprocessor_model::Faults faults;
            faults.ignore_baud_change = true;
            coprocessor_model::set_faults(faults);
        }
        const Attempt a = attempt(kRadioPath, true, 30, 0);
        EXPECT_EQ(SlUpdaterStatusFailure, a.status);
        EXPECT_TRUE(contains(firmware_test::log_output(), "Baud rate auto set failed"));
        EXPECT_TRUE(contains(firmware_test::log_output(), "Watchdog expired"));
        EXPECT_EQ(Si917BootloaderStateChangeBaudRateNewLeader, a.state);
    });
}

TEST(SlUpdater, a_missing_image_is_not_attempted) {
    sl_updater_testing::put_images({{kAppPath, random_bytes(100, 12)}});
    storage_testing::run_with_storage([](Storage *, PowerService &) {
        const Attempt a = attempt(kRadioPath, true, 30, 0);
        EXPECT_EQ(SlUpdaterStatusFileNotFound, a.status);
        EXPECT_TRUE(contains(firmware_test::log_output(), "Failed to open firmware file"));
        EXPECT_EQ(0u, coprocessor_model::boot_loader_starts());
        // The failed open gave its handle back: the next image goes through.
        EXPECT_EQ(SlUpdaterStatusOk, attempt(kAppPath, false, 15, 0).status);
    });
}

TEST(SlUpdater, a_read_error_breaks_the_transfer_off_and_nothing_is_installed) {
    sl_updater_testing::put_images({{kRadioPath, random_bytes(30000, 10)}});
    const LBA_t bad_block = storage_testing::card_block_holding("1:/update/radio.rps", 10240);
    ASSERT_NE(bad_block, 0u);
    storage_testing::run_with_storage([bad_block](Storage *, PowerService &) {
        sdmmc_model::fail_block(bad_block);
        const Attempt a = attempt(kRadioPath, true, 30, 0);
        EXPECT_EQ(SlUpdaterStatusFailure, a.status);
        EXPECT_TRUE(contains(firmware_test::log_output(), "File read error"));
        EXPECT_TRUE(contains(firmware_test::log_output(), "Kermit error"));
        EXPECT_FALSE(coprocessor_model::last_transfer()->file_complete());
        EXPECT_TRUE(coprocessor_model::image(Image::RadioStack).empty());
        EXPECT_EQ(0u, coprocessor_model::installs_attempted());
    });
}

TEST(SlUpdater, a_receiver_with_too_few_parameters_fails_the_transfer) {
    sl_updater_testing::put_images({{kRadioPath, random_bytes(100, 11)}});
    storage_testing::run_with_storage([](Storage *, PowerService &) {
        coprocessor_model::set_kermit_settings({.init_fields = 9});
        const Attempt a = attempt(kRadioPath, true, 30, 0);
        EXPECT_EQ(SlUpdaterStatusFailure, a.status);
        EXPECT_EQ(Si917BootloaderStateKermitSend, a.state);
        EXPECT_TRUE(contains(firmware_test::log_output(), "Invalid ACK packet size: 9"));
        EXPECT_TRUE(contains(firmware_test::log_output(), "Kermit error"));
    });
}

TEST(SlUpdater, misuse_stops_the_system) {
    const auto run_with = [](const char *path, std::uint8_t throttle) {
        sl_updater_testing::put_images({{kRadioPath, {1}}});
        storage_testing::run_with_storage([path, throttle](Storage *, PowerService &) { attempt(path, true, 30, throttle); });
    };
    EXPECT_FIRMWARE_CRASH(run_with(kRadioPath, 7), "quor_check failed");
    EXPECT_FIRMWARE_CRASH(run_with(nullptr, 0), "quor_check failed");
}

}  // namespace
