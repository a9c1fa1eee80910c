#include "sim/runner/options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sim/models/coprocessor/coprocessor_model.h"
#include <fstream>
#include <sstream>

namespace runner {
namespace {

constexpr const char *kUsage =
    "Usage: kelmora-sim [options]\n"
    "Boots the Kelmora update firmware on the simulated device and prints its\n"
    "debug serial port (USART6, 230400 baud) to standard output. The runner's\n"
    "own messages, and the line that says how the run ended, go to standard\n"
    "error.\n"
    "\n"
    "Options:\n"
    "  --realtime            pace virtual time to the wall clock\n"
    "  --max-time MS         end the run after MS milliseconds of virtual time\n"
    "                        (0, the default: no limit)\n"
    "  --idle-exit MS        end the run once the debug port has been silent for MS\n"
    "                        milliseconds of virtual time (default 3000; 0 never)\n"
    "  --boot-mode MODE      store boot mode MODE (normal or update) in the\n"
    "                        non-volatile record before booting\n"
    "  --debug-flag          set the non-volatile debug flag before booting, so a\n"
    "                        crash halts instead of restarting\n"
    "  --state DIR           keep flash, backup SRAM and the other non-volatile\n"
    "                        state in DIR between runs\n"
    "  --frames DIR          write every new picture of both panels into DIR as\n"
    "                        PNG files named by virtual time, and at the end an\n"
    "                        animated PNG of the whole run per panel\n"
    "  --color WHEN          colour the device's log: auto (only on a terminal,\n"
    "                        the default), always or never\n"
    "  --card IMAGE          put a card in the slot whose blocks are the raw image\n"
    "                        IMAGE, read and written in place (without --card the\n"
    "                        slot is empty)\n"
    "  --card-size SIZE      make IMAGE first when it is missing: an empty sparse\n"
    "                        file of SIZE bytes (K, M, G, T: binary units; a whole\n"
    "                        number of 512K, at most 2T)\n"
    "  --card-fault FAULT    make the card misbehave: write-protect, bad-block:N\n"
    "                        (block N reads and writes with CRC errors),\n"
    "                        remove-after:N (pulled out after N block writes),\n"
    "                        late:MS (every read and write MS ms late); repeatable\n"
    "  --power-cut POINT:N   cut the power at the N-th POINT since boot, before it\n"
    "                        happens; POINT: card-write (a card block write) or\n"
    "                        flash-op (an internal flash page erase, quad-word or\n"
    "                        burst program); time:MS cuts at MS ms of virtual time\n"
    "  --serial PORT=pty     put the far end of PORT (usart2, the co-processor's\n"
    "                        line, or usart6, the debug port) on a pseudo-terminal;\n"
    "                        its path and the line speeds the firmware sets are\n"
    "                        printed on standard error, and the run is paced to\n"
    "                        the wall clock (--idle-exit 0 keeps it open)\n"
    "  --coproc-fault KIND   make the co-processor misbehave (repeatable): silent,\n"
    "                        garbage, ignore-baud, nak:PERCENT, corrupt:PERCENT,\n"
    "                        fail-once, fail-always, slow-install\n"
    "  --battery SCENARIO    the battery: absent, low, charging (the default) or\n"
    "                        full, or a scenario file (sim/models/bq25798/README.md)\n"
    "  --usb PLUG            what the USB-C port has plugged in: none (the\n"
    "                        default), typec-500, typec-1500, typec-3000, or a\n"
    "                        PD source pd:LIST (pd2:LIST at revision 2.0), LIST\n"
    "                        such as 5V3A,9V3A,15V3A,pps:3.3-11V3A,bat:5-20V45W\n"
    "  --unplug MS           unplug the USB-C cable at MS ms of virtual time\n"
    "  --replug MS           plug it in again at MS ms (both may repeat)\n"
    "  -h, --help            show this text\n"
    "\n"
    "A run also ends as idle, at once, when nothing is left that could ever\n"
    "happen (every task waits on something only an interrupt could bring).\n"
    "\n"
    "Exit status: 0 idle, 3 reset, 4 halted, 5 time limit reached, 6 power cut,\n"
    "1 simulation failure (a deadlock, a model's verdict on misuse, virtual time\n"
    "that stopped, state or a card image that could not be used), 2 bad command\n"
    "line.\n";

// The points --power-cut knows.
constexpr const char *kPowerCutPoints[] = {"card-write", "flash-op", "time"};

[[noreturn]] void bad_usage(const char *problem, const char *argument) {
    std::fprintf(stderr, "kelmora-sim: %s%s%s\n\n%s", problem, argument != nullptr ? ": " : "",
                 argument != nullptr ? argument : "", kUsage);
    std::exit(2);
}

// A whole decimal number filling `text`.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if(error != std::errc() || rest != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::uint64_t parse_milliseconds(const char *option, const char *text) {
    const std::optional<std::uint64_t> value = whole_number(text);
    if(!value) bad_usage((std::string(option) + " takes a whole number of milliseconds").c_str(), text);
    return *value;
}

std::uint64_t parse_card_size(const char *text) {
    constexpr std::uint64_t kUnit = 512 << 10;
    constexpr std::uint64_t kLargest = std::uint64_t{2} << 40;
    std::string_view digits = text;
    unsigned shift = 0;
    if(!digits.empty()) {
        switch(digits.back()) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        case 'T': shift = 40; break;
        default: break;
        }
        if(shift != 0) digits.remove_suffix(1);
    }
    const std::optional<std::uint64_t> number = whole_number(digits);
    if(!number || *number == 0 || *number > (kLargest >> shift) || ((*number << shift) % kUnit) != 0) {
        bad_usage("--card-size takes a size such as 64M or 32G: a whole number of 512K, at most 2T", text);
    }
    return *number << shift;
}

CardFault parse_card_fault(const std::string &text) {
    if(text == "write-protect") return CardFault{CardFault::Kind::WriteProtect};
    const std::size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    const std::optional<std::uint64_t> value =
        colon == std::string::npos ? std::nullopt : whole_number(std::string_view(text).substr(colon + 1));
    if(value) {
        if(name == "bad-block") return CardFault{CardFault::Kind::BadBlock, *value};
        if(name == "remove-after") return CardFault{CardFault::Kind::RemoveAfterWrites, *value};
        if(name == "late") return CardFault{CardFault::Kind::Late, *value};
    }
    bad_usage("--card-fault takes write-protect, bad-block:N, remove-after:N or late:MS", text.c_str());
}

void parse_power_cut(const std::string &text, Options *options) {
    const std::size_t colon = text.find(':');
    const std::string point = text.substr(0, colon);
    // 0 stands for a missing count, which is refused as 0 is.
    const std::uint64_t count =
        colon == std::string::npos ? 0 : whole_number(std::string_view(text).substr(colon + 1)).value_or(0);
    bool known = false;
    for(const char *name : kPowerCutPoints) known = known || point == name;
    if(!known || count == 0) {
        bad_usage("--power-cut takes card-write:N or flash-op:N with N from 1, or time:MS with MS from 1",
                  text.c_str());
    }
    options->power_cut_kind = point;
    options->power_cut_count = count;
}

// A built-in scenario's name, or a scenario file.
bq25798_model::BatteryScenario load_battery(const std::string &argument) {
    if(const auto builtin = bq25798_model::BatteryScenario::builtin(argument)) return *builtin;
    std::ifstream file(argument);
    if(!file) bad_usage("--battery takes absent, low, charging, full or a scenario file", argument.c_str());
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    const auto scenario = bq25798_model::BatteryScenario::parse(text.str(), &error);
    if(!scenario) bad_usage(("--battery " + argument + ": " + error).c_str(), nullptr);
    return *scenario;
}

}  // namespace

Options parse_options(int argc, char **argv) {
    Options options;
    for(int index = 1; index < argc; index++) {
        const std::string option = argv[index];
        auto value = [&]() -> const char * {
            if(index + 1 >= argc) bad_usage("missing value for", option.c_str());
            return argv[++index];
        };
        if(option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if(option == "--realtime") {
            options.realtime = true;
        } else if(option == "--max-time") {
            options.max_time_ms = parse_milliseconds("--max-time", value());
        } else if(option == "--idle-exit") {
            options.idle_exit_ms = parse_milliseconds("--idle-exit", value());
        } else if(option == "--boot-mode") {
            const std::string mode = value();
            if(mode == "normal") {
                options.boot_mode = BootMode::Normal;
            } else if(mode == "update") {
                options.boot_mode = BootMode::Update;
            } else {
                bad_usage("--boot-mode takes normal or update", mode.c_str());
            }
        } else if(option == "--debug-flag") {
            options.debug_flag = true;
        } else if(option == "--state") {
            options.state_dir = value();
        } else if(option == "--frames") {
            options.frames_dir = value();
        } else if(option == "--color" || option == "--colour") {
            const std::string when = value();
            if(when == "auto") {
                options.colour = Colour::Auto;
            } else if(when == "always") {
                options.colour = Colour::Always;
            } else if(when == "never") {
                options.colour = Colour::Never;
            } else {
                bad_usage("--color takes auto, always or never", when.c_str());
            }
        } else if(option == "--card") {
            options.card = value();
        } else if(option == "--card-size") {
            options.card_size = parse_card_size(value());
        } else if(option == "--card-fault") {
            options.card_faults.push_back(parse_card_fault(value()));
        } else if(option == "--power-cut") {
            parse_power_cut(value(), &options);
        } else if(option == "--serial") {
            const std::string line = value();
            if(line == "usart2=pty") {
                options.pty_ports.push_back(1);
            } else if(line == "usart6=pty") {
                options.pty_ports.push_back(5);
            } else {
                bad_usage("--serial takes usart2=pty or usart6=pty", line.c_str());
            }
        } else if(option == "--coproc-fault") {
            const std::string kind = value();
            coprocessor_model::Faults check;
            if(!coprocessor_model::parse_fault(kind, check)) {
                bad_usage((std::string("--coproc-fault takes one of ") + coprocessor_model::fault_names()).c_str(),
                          kind.c_str());
            }
            options.coproc_faults.push_back(kind);
        } else if(option == "--battery") {
            options.battery = load_battery(value());
        } else if(option == "--usb") {
            const std::string plug = value();
            std::string error;
            const auto parsed = pd_source::parse_plug(plug, &error);
            if(!parsed) bad_usage(("--usb: " + error).c_str(), nullptr);
            options.usb = *parsed;
        } else if(option == "--unplug") {
            options.unplug_ms.push_back(parse_milliseconds("--unplug", value()));
        } else if(option == "--replug") {
            options.replug_ms.push_back(parse_milliseconds("--replug", value()));
        } else {
            bad_usage("unknown option", option.c_str());
        }
    }
    if(options.card.empty() && (options.card_size || !options.card_faults.empty())) {
        bad_usage("--card-size and --card-fault need --card", nullptr);
    }
    if(!options.replug_ms.empty() && options.usb.kind == pd_source::Plug::Kind::None) {
        bad_usage("--replug needs --usb to say what is plugged in", nullptr);
    }
    return options;
}

std::uint64_t milliseconds_to_ns(std::uint64_t milliseconds) {
    constexpr std::uint64_t kNsPerMs = 1'000'000;
    return milliseconds > UINT64_MAX / kNsPerMs ? UINT64_MAX : milliseconds * kNsPerMs;
}

}  // namespace runner
