// Runs firmware code in a GoogleTest case on a fresh simulated device, in
// virtual time. Each case runs in its own process (gtest_discover_tests), so
// globals of the firmware and the device start fresh every time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace firmware_test {

struct Options {
    std::uint32_t priority = 16;
    std::uint32_t stack_size = 8192;
    // Run quor_init() (threads, log, records) before the scheduler starts.
    bool core_runtime = true;
    // Virtual time the body may take (0: no limit). A body that has not
    // returned by then fails the test, listing what every task waits on.
    std::uint64_t virtual_time_budget_ms = 60'000;
};

// Builds the device, runs quor_init() (unless switched off), installs a log
// handler that captures the log, and starts the scheduler with one thread
// "Test" that runs `body`. Returns when `body` returns; every other thread
// stops there. Virtual time starts at 0.
//
// A run that ends before the body returns ends the test's process with the
// run's verdict on stderr and its exit status (reset, halt, failure; a budget
// that ran out, or tasks that can never run again, exit with status 1 and the
// list of waiting tasks), unless the test installed a run-end handler first.
void run(const std::function<void()> &body, Options options = {});

// Runs `handler` in interrupt context (as a device interrupt would) from the
// calling thread, and returns after the handler and any switch it asked for.
void run_in_interrupt(const std::function<void()> &handler);

// Everything written to the log (every quor_log_tx) so far.
std::string log_output();

// Virtual milliseconds since the device started.
std::uint64_t virtual_ms();

// A state folder (see RunOptions::state_dir) of this test process's own,
// removed when the process ends. A death test's child, which is a new run of
// the same binary, inherits it through the environment and leaves it be.
std::filesystem::path private_state_folder();

} // namespace firmware_test

// A crash ends the test's child process; its report goes to stderr, where
// `message_regex` is matched.
#define EXPECT_FIRMWARE_CRASH(statement, message_regex) EXPECT_DEATH(statement, message_regex)
