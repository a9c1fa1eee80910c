// Start-up: the build-information block, the tables, services and hooks.
#include <string>
#include <vector>

#include "hal/init/init.h"
#include "lib/firmware_applications_u5/applications.h"
#include "quor/core/log/log.h"
#include "quor/core/memmgr/memmgr.h"
#include "sim/testing/firmware_test.h"

namespace {

std::vector<std::string> order;

Version version_with_dirty(bool dirty) {
    Version version{};
    version.magic = VERSION_MAGIC;
    version.git_hash = "1a2b3c4d";
    version.git_branch = "main";
    version.build_date = "2026-12-22";
    version.version = "1.2.3";
    version.build_is_dirty = dirty;
    return version;
}

TEST(Startup, build_information_block_names_every_field) {
    firmware_test::run([] {
        const Version clean = version_with_dirty(false);
        const Version dirty = version_with_dirty(true);
        kelmora_print_version("Firmware", &clean);
        kelmora_print_version("Firmware", &dirty);
    });
    const std::string log = firmware_test::log_output();
    const std::string head = "[I][Kelmora] \x1b[0m\r\n\tFirmware version:\t1.2.3\r\n\tBuild date:\t\t2026-12-22\r\n";
    EXPECT_NE(log.find(head + "\tGit Commit:\t\t1a2b3c4d (0)\r\n\tGit Branch:\t\tmain\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(head + "\tGit Commit:\t\t1a2b3c4d (0) (dirty)\r\n\tGit Branch:\t\tmain\r\n"),
              std::string::npos);
}

TEST(Startup, missing_build_information_prints_one_line) {
    firmware_test::run([] { kelmora_print_version("Firmware", nullptr); });
    const std::string log = firmware_test::log_output();
    EXPECT_NE(log.find("[Kelmora] \x1b[0mNo build info for Firmware\r\n"), std::string::npos);
    EXPECT_EQ(log.find("version:"), std::string::npos);
}

TEST(Startup, the_tables_log_their_counts) {
    // The services stand on the early hardware set-up, as after reset.
    firmware_test::run([] {
        quor_hal_init_early();
        kelmora_init_services();
    });
    const std::string log = firmware_test::log_output();
    EXPECT_NE(log.find("[SvcStartup] \x1b[0mStarting 5 services\r\n"), std::string::npos);
    EXPECT_NE(log.find("[SvcStartup] \x1b[0mRunning 1 startup hooks\r\n"), std::string::npos);
}

int32_t service_that_blocks(void *) {
    order.push_back("service runs");
    quor_delay_ms(QuorWaitForever - 1);
    return 0;
}

TEST(Startup, a_started_service_runs_until_it_blocks_before_the_starter_goes_on) {
    firmware_test::run(
        [] {
            const KelmoraInternalApplication row = {service_that_blocks, "BlockingSrv", "blocking", 2048,
                                                    KelmoraInternalApplicationFlagDefault};
            quor_log_set_level(QuorLogLevelDebug);
            run_service(&row);
            order.push_back("starter goes on");
        },
        firmware_test::Options{.priority = QuorThreadPriorityInit});
    EXPECT_EQ(order, (std::vector<std::string>{"service runs", "starter goes on"}));
    EXPECT_NE(firmware_test::log_output().find("[D][SvcStartup] \x1b[0mStarting service BlockingSrv\r\n"),
              std::string::npos);
}

int32_t service_that_returns(void *) { return 0; }

TEST(Startup, a_service_that_returns_stops_the_system) {
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] {
                              const KelmoraInternalApplication row = {service_that_returns, "ReturningSrv",
                                                                      "returning", 2048,
                                                                      KelmoraInternalApplicationFlagDefault};
                              run_service(&row);
                          },
                                                     firmware_test::Options{.priority = QuorThreadPriorityInit}),
                          "\\[CRASH\\]\\[ReturningSrv\\] Service threads MUST NOT return");
}

int hook_calls = 0;

void hook() { hook_calls++; }

int32_t scrubber(void *) { quor_background(); }

TEST(Startup, a_hook_runs_once_and_its_thread_is_freed_on_the_scrubber) {
    firmware_test::run(
        [] {
            QuorThread *scrub = quor_thread_alloc_ex("Scrubber", 2048, scrubber, nullptr);
            quor_thread_set_priority(scrub, QuorThreadPriorityHighest);
            quor_thread_start(scrub);
            static const KelmoraInternalOnStartHook row = {hook, 1024};
            const size_t free_before = xPortGetFreeHeapSize();
            run_startup_hook(&row);
            quor_delay_ms(10);
            EXPECT_EQ(hook_calls, 1);
            // Everything the hook thread took is back: object, stack, name, buffers.
            EXPECT_EQ(xPortGetFreeHeapSize(), free_before);
        },
        firmware_test::Options{.priority = QuorThreadPriorityInit});
}

}  // namespace
