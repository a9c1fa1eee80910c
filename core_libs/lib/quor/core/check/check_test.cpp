#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "hal/nvm/nvm.h"
#include "kernel/kernel.h"
#include "mcu/mcu.h"
#include "quor/core/check/check.h"
#include "quor/core/init/init.h"
#include "quor/core/log/log.h"
#include "sim/device/device.h"
#include "sim/machine/cpu.h"
#include "sim/models/backup_sram/backup_sram_model.h"
#include "sim/models/gpio/gpio_model.h"
#include "sim/models/icache/icache_model.h"
#include "sim/models/rcc_pwr/rcc_pwr_model.h"
#include "sim/testing/firmware_test.h"

extern "C" void __assert_func(const char *file, int line, const char *function,
                              const char *expression);
// A firmware source (heap and abort names as firmware code has them).
void check_test_firmware_abort();
void check_test_firmware_assert(int value);

namespace {

const char kBoom[] = "boom";

void attach_models() {
    rcc_pwr_model::attach();
    gpio_model::attach();
    backup_sram_model::attach();
    icache_model::attach();
}

// The pattern that matches `text` and nothing else.
std::string literal(std::string_view text) {
    std::string pattern;
    for(char c : text) {
        if(std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The whole report as the crash path prints it; `context` is a pattern.
std::string report(const std::string &context, const char *message, const std::string &r0,
                   bool in_task) {
    std::string pattern = literal("\r\n\033[0;31m[CRASH]") + context + literal(message);
    pattern += literal("\r\n\tr0 : ") + r0;
    for(int index = 1; index <= 11; index++) {
        pattern += literal("\r\n\tr" + std::to_string(index) + " : 0");
    }
    pattern += literal("\r\n\tlr : ") + "[0-9a-f]+";
    if(in_task) pattern += literal("\r\n\tstack watermark: ") + "[0-9]+";
    pattern += literal("\r\n\t     heap total: ") + "[0-9]+";
    pattern += literal("\r\n\t      heap free: ") + "[0-9]+";
    pattern += literal("\r\n\t heap watermark: ") + "[0-9]+";
    return pattern + literal("\r\n\n");
}

const std::string kRestart = literal("\r\nRebooting system.\r\n\033[0m\r\n");
const std::string kHalt =
    literal("\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n");
const int kResetStatus = machine::cpu::run_end_exit_status(machine::cpu::RunEnd::Reset);
const int kHaltStatus = machine::cpu::run_end_exit_status(machine::cpu::RunEnd::Halted);

TEST(QuorCrash, crash_in_a_thread_prints_the_whole_report_and_restarts) {
    EXPECT_EXIT(
        {
            attach_models();
            firmware_test::run([] { quor_crash(kBoom); });
        },
        testing::ExitedWithCode(kResetStatus),
        report(literal("[Test] "), kBoom, hex(mcu_address_of(kBoom)), true) + kRestart);
}

TEST(QuorCrash, crash_in_an_interrupt_names_the_exception_and_has_no_stack_watermark) {
    EXPECT_EXIT(
        {
            attach_models();
            firmware_test::run([] { firmware_test::run_in_interrupt([] { quor_crash(kBoom); }); });
        },
        testing::ExitedWithCode(kResetStatus),
        report(literal("[ISR ") + "[0-9A-Za-z_]+" + literal("] "), kBoom,
               hex(mcu_address_of(kBoom)), false) +
            kRestart);
}

void print_to_stderr(const uint8_t *data, size_t size, void *) {
    std::fwrite(data, 1, size, stderr);
}

TEST(QuorCrash, crash_before_the_scheduler_runs_is_reported_from_main) {
    EXPECT_EXIT(
        {
            attach_models();
            device::build();
            quor_init();
            quor_log_add_handler(QuorLogHandler{print_to_stderr, nullptr});
            quor_crash(kBoom);
        },
        testing::ExitedWithCode(kResetStatus),
        report(literal("[main] "), kBoom, hex(mcu_address_of(kBoom)), false) + kRestart);
}

TEST(QuorCrash, checks_and_codes_name_their_failure) {
    struct Case {
        void (*fail)();
        const char *message;
        const char *r0;
    };
    const Case cases[] = {
        {[] { quor_check(1 + 1 == 3); }, "quor_check failed", "2"},
        {[] { quor_assert(false); }, "quor_assert failed", "1"},
        {[] { quor_crash(nullptr); }, "Fatal Error", "0"},
    };
    for(const Case &c : cases) {
        EXPECT_EXIT(
            {
                attach_models();
                firmware_test::run(c.fail);
            },
            testing::ExitedWithCode(kResetStatus),
            report(literal("[Test] "), c.message, c.r0, true))
            << c.message;
    }
}

TEST(QuorCrash, library_and_kernel_assertions_and_abort_take_the_crash_path) {
    struct Case {
        void (*fail)();
        const char *message;
    };
    const Case cases[] = {
        {[] { __assert_func("list.c", 12, "list_push", "node != NULL"); }, "node != NULL"},
        {[] { vApplicationAssertHook("queue.cpp", 99); }, "FreeRTOS Assert"},
        {check_test_firmware_abort, "AbortHandler"},
        {[] { check_test_firmware_assert(7); }, "value == 42"},
    };
    for(const Case &c : cases) {
        EXPECT_EXIT(
            {
                attach_models();
                firmware_test::run(c.fail);
            },
            testing::ExitedWithCode(kResetStatus),
            literal("[CRASH][Test] ") + literal(c.message) + literal("\r\n\tr0 : "))
            << c.message;
    }
}

// Crashes while its own write holds the logger, as "out of memory" does when
// a line's string cannot be allocated.
void crashing_handler(const uint8_t *data, size_t size, void *context) {
    if(std::string_view(reinterpret_cast<const char *>(data), size) != "explode") return;
    if(context != nullptr) {
        firmware_test::run_in_interrupt([] { quor_crash(kBoom); });
    } else {
        quor_crash(kBoom);
    }
}

TEST(QuorCrash, report_gets_out_while_a_thread_holds_the_logger) {
    static int from_interrupt = 1;
    for(void *context : {static_cast<void *>(nullptr), static_cast<void *>(&from_interrupt)}) {
        EXPECT_EXIT(
            {
                attach_models();
                firmware_test::run([context] {
                    quor_log_add_handler(QuorLogHandler{crashing_handler, context});
                    quor_log_puts("explode");
                });
            },
            testing::ExitedWithCode(kResetStatus),
            literal("[CRASH]") +
                (context ? literal("[ISR ") + "[0-9A-Za-z_]+" + literal("] ")
                         : literal("[Test] ")) +
                literal(kBoom) + ".*" + kRestart)
            << (context ? "interrupt" : "thread");
    }
}

// Fails a check on every crash report it is handed.
void broken_handler(const uint8_t *data, size_t size, void *) {
    if(std::string_view(reinterpret_cast<const char *>(data), size).find("[CRASH]") !=
       std::string_view::npos) {
        quor_check(false);
    }
}

TEST(QuorCrash, crash_inside_the_crash_report_still_restarts) {
    EXPECT_EXIT(
        {
            attach_models();
            firmware_test::run([] {
                quor_log_add_handler(QuorLogHandler{broken_handler, nullptr});
                quor_crash(kBoom);
            });
        },
        testing::ExitedWithCode(kResetStatus), "reset");
}

// A valid record with the Debug flag set.
void preset_debug_flag() {
    backup_sram_model::write32(offsetof(NvmData, header.magic), QUOR_HAL_NVM_MAGIC);
    backup_sram_model::write32(offsetof(NvmData, header.version), QUOR_HAL_NVM_VERSION);
    backup_sram_model::write32(offsetof(NvmData, flags), 1u << QuorHalNvmFlagDebug);
}

TEST(QuorCrash, debug_flag_halts_instead_of_restarting) {
    EXPECT_EXIT(
        {
            attach_models();
            preset_debug_flag();
            firmware_test::run([] {
                quor_hal_nvm_init_early();
                quor_crash(kBoom);
            });
        },
        testing::ExitedWithCode(kHaltStatus),
        report(literal("[Test] "), kBoom, hex(mcu_address_of(kBoom)), true) + kHalt);
}

TEST(QuorCrash, attached_debugger_halts_on_a_breakpoint) {
    EXPECT_EXIT(
        {
            attach_models();
            machine::cpu::RunOptions options;
            options.debugger_attached = true;
            machine::cpu::configure(options);
            firmware_test::run([] {
                quor_hal_nvm_init_early();
                quor_crash(kBoom);
            });
        },
        testing::ExitedWithCode(kHaltStatus), kHalt + ".*halted: breakpoint");
}

TEST(QuorCrash, restart_leaves_the_check_serial_logs_text_as_fault_data_for_the_next_boot) {
    const std::filesystem::path state = firmware_test::private_state_folder();
    machine::cpu::RunOptions options;
    options.state_dir = state;
    machine::cpu::configure(options);

    EXPECT_EXIT(
        {
            attach_models();
            firmware_test::run([] {
                quor_hal_nvm_init_early();
                quor_hal_nvm_set_fault_data(0x12345678);
                quor_crash(kBoom);
            });
        },
        testing::ExitedWithCode(kResetStatus), "reset");

    // The next boot: a new device on the same state.
    attach_models();
    const uint32_t fault_data = backup_sram_model::read32(offsetof(NvmData, fault_data));
    ASSERT_NE(fault_data, 0x12345678u);
    EXPECT_STREQ(static_cast<const char *>(mcu_pointer_at(fault_data)), "Check serial logs");
    std::filesystem::remove_all(state);
}

} // namespace
