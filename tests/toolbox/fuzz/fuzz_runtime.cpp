// What the firmware sources under fuzzing call outside themselves: the crash
// path becomes an abort that libFuzzer reports with its input, log lines
// are formatted (so their arguments are exercised) and dropped, and a
// thread's delay returns at once.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "quor/core/check/check.h"
#include "quor/core/log/log.h"
#include "quor/core/thread/thread.h"

extern "C" void __quor_crash_implementation(const char *message) {
    const auto code = reinterpret_cast<uintptr_t>(message);
    std::fprintf(stderr, "firmware stop: %s\n",
                 code == 1 ? "assertion" : code == 2 ? "quor_check failed" : code == 0 ? "fatal" : message);
    std::abort();
}

extern "C" void quor_log_print_format(QuorLogLevel, const char *, const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
}

extern "C" void quor_delay_ms(uint32_t) {}
