// The runner's command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/bq25798/battery_scenario.h"
#include "sim/models/ucpd/pd_source.h"

namespace runner {

enum class BootMode { Normal, Update };
enum class Colour { Auto, Always, Never };

// A misbehaviour of the card, as --card-fault names it.
struct CardFault {
    enum class Kind { WriteProtect, BadBlock, RemoveAfterWrites, Late };
    Kind kind;
    std::uint64_t value = 0;  // the block, the number of writes, the milliseconds
};

struct Options {
    bool realtime = false;
    std::uint64_t max_time_ms = 0;  // 0: no limit
    std::uint64_t idle_exit_ms = 3000;
    std::optional<BootMode> boot_mode;
    bool debug_flag = false;
    std::filesystem::path state_dir;
    std::filesystem::path frames_dir;  // empty: no pictures
    Colour colour = Colour::Auto;
    std::filesystem::path card;            // empty: the slot is empty
    std::optional<std::uint64_t> card_size;  // bytes, for a card image still to be made
    std::vector<CardFault> card_faults;
    std::string power_cut_kind;            // empty: no cut
    std::uint64_t power_cut_count = 0;     // for "time": milliseconds of virtual time
    // Ports (the firmware's numbers: 1 USART2, 5 USART6) whose far end is a
    // pseudo-terminal instead of the co-processor or the console.
    std::vector<std::size_t> pty_ports;
    // --coproc-fault values, each one the co-processor model takes.
    std::vector<std::string> coproc_faults;
    // The battery scenario (a built-in one or a file's) and what is plugged
    // into the USB-C port; unplugging and plugging it in again at virtual
    // times, in milliseconds.
    std::optional<bq25798_model::BatteryScenario> battery;
    pd_source::Plug usb;
    std::vector<std::uint64_t> unplug_ms;
    std::vector<std::uint64_t> replug_ms;
};

// Parses argv; on --help prints the usage and exits 0, on a bad option
// prints the problem and the usage to stderr and exits 2.
Options parse_options(int argc, char **argv);

// Milliseconds as the machine's nanoseconds; values too large to hold mean
// "for ever" rather than wrapping round to a small number.
std::uint64_t milliseconds_to_ns(std::uint64_t milliseconds);

}  // namespace runner
