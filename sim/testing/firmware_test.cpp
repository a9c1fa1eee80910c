#include "sim/testing/firmware_test.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/kernel.h"
#include "quor/core/init/init.h"
#include "quor/core/log/log.h"
#include "quor/core/thread/thread.h"
#include "sim/device/device.h"
#include "sim/machine/cpu.h"
#include "sim/testing/host_port_control.h"

namespace firmware_test {
namespace {

struct Harness {
    std::function<void()> body;
    std::string log;
    StaticTask_t task_buffer;
    StackType_t stack[2048];
};

Harness &harness() {
    static Harness *instance = new Harness();
    return *instance;
}

// Also on stderr, where a crash's report reaches a death test's matcher.
void capture_log(const uint8_t *data, size_t size, void *) {
    harness().log.append(reinterpret_cast<const char *>(data), size);
    std::fwrite(data, 1, size, stderr);
}

void run_body_and_finish() {
    harness().body();
    host_port_finish_run();
}

int32_t thread_body(void *) {
    run_body_and_finish();
    return 0;
}

void task_body(void *) { run_body_and_finish(); }

// The run ended before the body returned.
void report_unfinished_body(machine::cpu::RunEnd reason, const std::string &detail) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nfirmware_test: %s%s%s at %llu ms of virtual time\n",
                 machine::cpu::run_end_name(reason), detail.empty() ? "" : ": ", detail.c_str(),
                 static_cast<unsigned long long>(virtual_ms()));
    const bool hang = reason == machine::cpu::RunEnd::Idle || reason == machine::cpu::RunEnd::MaxTime;
    if(hang) {
        std::fprintf(stderr, "firmware_test: the test's body did not return; waiting: %s\n",
                     host_port_blocked_tasks().c_str());
    }
    std::fflush(stderr);
    std::exit(hang ? 1 : machine::cpu::run_end_exit_status(reason));
}

void limit_virtual_time(std::uint64_t budget_ms) {
    machine::cpu::RunOptions options = machine::cpu::options();
    if(budget_ms != 0) {
        const machine::Nanoseconds limit = machine::now() + budget_ms * machine::kMillisecond;
        if(options.max_time == 0 || limit < options.max_time) options.max_time = limit;
    }
    machine::cpu::configure(options);
}

}  // namespace

void run(const std::function<void()> &body, Options options) {
    Harness &h = harness();
    h.body = body;
    if(!machine::cpu::has_run_end_handler()) machine::cpu::set_run_end_handler(report_unfinished_body);
    limit_virtual_time(options.virtual_time_budget_ms);
    device::build();
    if(options.core_runtime) {
        quor_init();
        quor_log_add_handler(QuorLogHandler{capture_log, nullptr});
        QuorThread *thread = quor_thread_alloc_ex("Test", options.stack_size, thread_body, nullptr);
        quor_thread_set_priority(thread, static_cast<QuorThreadPriority>(options.priority));
        quor_thread_start(thread);
    } else {
        xTaskCreateStatic(task_body, "Test", sizeof h.stack / sizeof h.stack[0], nullptr,
                          options.priority, h.stack, &h.task_buffer);
    }
    vTaskStartScheduler();
}

void run_in_interrupt(const std::function<void()> &handler) {
    machine::cpu::run_as_interrupt(handler);
}

std::string log_output() { return harness().log; }

std::uint64_t virtual_ms() { return machine::now() / machine::kMillisecond; }

std::filesystem::path private_state_folder() {
    constexpr const char *kVariable = "KELMORA_TEST_STATE_DIR";
    if(const char *inherited = std::getenv(kVariable)) return inherited;
    // Never destroyed: the removal at exit still needs it.
    static const std::string *made = [] {
        std::string pattern = (std::filesystem::path(testing::TempDir()) / "kelmora_state_XXXXXX").string();
        if(mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a state folder like " << pattern;
        setenv(kVariable, pattern.c_str(), 1);
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(*made, error);
        });
        return new std::string(pattern);
    }();
    return *made;
}

}  // namespace firmware_test
