// kelmora-sim: boots the firmware on the simulated device, prints its debug
// serial port, and ends with the device's reset, halt or idleness. Standard
// output carries the serial port alone, so two runs print the same bytes;
// the runner speaks on standard error.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "hal/nvm/nvm.h"
#include "hal/startup/startup.h"
#include "sim/device/device.h"
#include "sim/machine/cpu.h"
#include "sim/machine/state_files.h"
#include "sim/host/pty_line.h"
#include "sim/models/backup_sram/backup_sram_model.h"
#include "sim/models/bq25798/bq25798_model.h"
#include "sim/models/coprocessor/coprocessor_model.h"
#include "sim/models/led_matrix/led_matrix_model.h"
#include "sim/models/sdmmc/sdmmc_model.h"
#include "sim/models/ucpd/pd_source.h"
#include "sim/models/usart/usart_model.h"
#include "sim/runner/frame_capture.h"
#include "sim/runner/options.h"
#include "sim/runner/serial_console.h"

namespace {

constexpr std::size_t kDebugPort = 5;        // USART6
constexpr std::size_t kCoprocessorPort = 1;  // USART2

// What the command line asks of the non-volatile record; the firmware reads
// it at boot as it would read what an earlier image left.
void preset_nvm_record(const runner::Options &options) {
    if(!options.boot_mode && !options.debug_flag) return;
    auto word = [](std::size_t offset) { return backup_sram_model::read32(static_cast<std::uint32_t>(offset)); };
    auto set = [](std::size_t offset, std::uint32_t value) {
        backup_sram_model::write32(static_cast<std::uint32_t>(offset), value);
    };
    if(word(offsetof(NvmData, header.magic)) != QUOR_HAL_NVM_MAGIC ||
       word(offsetof(NvmData, header.version)) == 0) {
        set(offsetof(NvmData, header.magic), QUOR_HAL_NVM_MAGIC);
        set(offsetof(NvmData, header.version), QUOR_HAL_NVM_VERSION);
    }
    if(options.boot_mode) {
        set(offsetof(NvmData, boot_mode), *options.boot_mode == runner::BootMode::Update
                                              ? QuorHalNvmBootModeUpdate
                                              : QuorHalNvmBootModeNormal);
    }
    if(options.debug_flag) {
        set(offsetof(NvmData, flags), word(offsetof(NvmData, flags)) | (1u << QuorHalNvmFlagDebug));
    }
}

// The card image the command line names, made first when asked to; null with
// the reason when it cannot be used.
std::unique_ptr<sdmmc_model::CardImage> card_image(const runner::Options &options, std::string *problem) {
    std::error_code error;
    if(!std::filesystem::exists(options.card, error)) {
        if(!options.card_size) {
            *problem = "no card image " + options.card.string() + " (--card-size makes one)";
            return nullptr;
        }
        return sdmmc_model::CardImage::create(options.card, *options.card_size, problem);
    }
    auto image = sdmmc_model::CardImage::open(options.card, problem);
    if(image && options.card_size && image->size() != *options.card_size) {
        *problem = "the card image " + options.card.string() + " holds " + std::to_string(image->size()) +
                   " bytes, not the " + std::to_string(*options.card_size) + " of --card-size";
        return nullptr;
    }
    return image;
}

void apply_card_fault(const runner::CardFault &fault) {
    switch(fault.kind) {
    case runner::CardFault::Kind::WriteProtect: sdmmc_model::set_write_protected(true); return;
    case runner::CardFault::Kind::BadBlock: sdmmc_model::fail_block(fault.value); return;
    case runner::CardFault::Kind::RemoveAfterWrites: sdmmc_model::remove_after_writes(fault.value); return;
    case runner::CardFault::Kind::Late: sdmmc_model::answer_late(runner::milliseconds_to_ns(fault.value)); return;
    }
}

// The battery and the USB-C port as the command line has them; the cable is
// in from the start, and comes out and goes back at the times given.
void set_up_power(const runner::Options &options) {
    if(options.battery) bq25798_model::set_scenario(*options.battery);
    if(options.usb.kind != pd_source::Plug::Kind::None) pd_source::plug(options.usb);
    for(std::uint64_t ms : options.unplug_ms) {
        machine::schedule_at(runner::milliseconds_to_ns(ms), [] { pd_source::unplug(); });
    }
    for(std::uint64_t ms : options.replug_ms) {
        machine::schedule_at(runner::milliseconds_to_ns(ms), [plug = options.usb] { pd_source::plug(plug); });
    }
}

bool colours_wanted(runner::Colour colour) {
    switch(colour) {
    case runner::Colour::Always: return true;
    case runner::Colour::Never: return false;
    case runner::Colour::Auto: return isatty(STDOUT_FILENO) != 0;
    }
    return false;
}

// The far ends the command line puts on pseudo-terminals, each announced on
// standard error with the line speeds the firmware gives it.
void open_ptys(const runner::Options &options) {
    static std::vector<std::unique_ptr<host_pty::PtyLine>> lines;
    for(std::size_t port : options.pty_ports) {
        const char *name = port == kCoprocessorPort ? "usart2" : "usart6";
        if(port == kCoprocessorPort) coprocessor_model::detach_from_line();
        std::string error;
        std::unique_ptr<host_pty::PtyLine> line = host_pty::PtyLine::open(port, &error);
        if(line == nullptr) {
            std::fprintf(stderr, "kelmora-sim: --serial %s=pty: %s\n", name, error.c_str());
            std::exit(machine::cpu::run_end_exit_status(machine::cpu::RunEnd::Failure));
        }
        std::fprintf(stderr, "kelmora-sim: %s on %s\n", name, line->path().c_str());
        line->on_rate_change([name](std::uint32_t baud) {
            std::fprintf(stderr, "kelmora-sim: %s at %u baud\n", name, baud);
        });
        lines.push_back(std::move(line));
    }
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char **argv) {
    const runner::Options options = runner::parse_options(argc, argv);
    const auto wall_start = std::chrono::steady_clock::now();
    static runner::SerialConsole console(stdout, colours_wanted(options.colour));

    // Found out now rather than after the whole run, when saving fails.
    if(!options.state_dir.empty()) {
        const std::string problem = machine::state_files::check_writable(options.state_dir);
        if(!problem.empty()) {
            std::fprintf(stderr, "kelmora-sim: --state: %s\n", problem.c_str());
            return machine::cpu::run_end_exit_status(machine::cpu::RunEnd::Failure);
        }
    }

    std::unique_ptr<sdmmc_model::CardImage> card;
    if(!options.card.empty()) {
        std::string problem;
        card = card_image(options, &problem);
        if(!card) {
            std::fprintf(stderr, "kelmora-sim: --card: %s\n", problem.c_str());
            return machine::cpu::run_end_exit_status(machine::cpu::RunEnd::Failure);
        }
    }
    if(!options.frames_dir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(options.frames_dir, error);
        if(error) {
            std::fprintf(stderr, "kelmora-sim: --frames: cannot make the folder %s: %s\n",
                         options.frames_dir.c_str(), error.message().c_str());
            return machine::cpu::run_end_exit_status(machine::cpu::RunEnd::Failure);
        }
    }
    static std::unique_ptr<runner::FrameCapture> capture;

    machine::cpu::RunOptions run;
    run.idle_exit = runner::milliseconds_to_ns(options.idle_exit_ms);
    run.max_time = runner::milliseconds_to_ns(options.max_time_ms);
    // A program at the other end of a pty lives on the wall clock.
    run.realtime = options.realtime || !options.pty_ports.empty();
    run.state_dir = options.state_dir;
    // Points are counted by the models; a time is an event of the run.
    if(options.power_cut_kind != "time") run.power_cut = {options.power_cut_kind, options.power_cut_count};
    machine::cpu::configure(run);
    machine::cpu::set_run_end_handler([wall_start](machine::cpu::RunEnd reason, const std::string &detail) {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        std::string what = machine::cpu::run_end_name(reason);
        if(reason == machine::cpu::RunEnd::Halted && !console.crash_message().empty()) {
            what += ": " + console.crash_message();
        } else if(reason == machine::cpu::RunEnd::Reset && !console.crash_message().empty()) {
            what += " after crash: " + console.crash_message();
        } else if(!detail.empty()) {
            what += ": " + detail;
        }
        std::fflush(stdout);
        if(capture) {
            const std::string problems = capture->finish(machine::now());
            if(!problems.empty()) std::fprintf(stderr, "kelmora-sim: --frames: %s", problems.c_str());
        }
        std::fprintf(stderr, "kelmora-sim: %s at %llu ms of virtual time (%.2f s of wall time)\n",
                     what.c_str(), static_cast<unsigned long long>(machine::now() / machine::kMillisecond),
                     wall);
        std::fflush(stderr);
        std::exit(machine::cpu::run_end_exit_status(reason));
    });

    device::build();
    if(options.power_cut_kind == "time") {
        machine::schedule_at(runner::milliseconds_to_ns(options.power_cut_count),
                             [] { machine::cpu::end_run(machine::cpu::RunEnd::PowerCut, "time"); });
    }
    led_matrix_model::add_fault_listener([](const led_matrix_model::Fault &fault) {
        std::fprintf(stderr, "kelmora-sim: front panel at %llu ms: %s\n",
                     static_cast<unsigned long long>(fault.time / machine::kMillisecond), fault.what.c_str());
    });
    if(!options.frames_dir.empty()) capture = std::make_unique<runner::FrameCapture>(options.frames_dir);
    preset_nvm_record(options);
    if(card) {
        const sdmmc_model::CardKind kind = sdmmc_model::kind_for_size(card->size());
        sdmmc_model::insert_card(std::move(card), sdmmc_model::CardOptions{.kind = kind});
        for(const runner::CardFault &fault : options.card_faults) apply_card_fault(fault);
    }
    coprocessor_model::Faults faults;
    for(const std::string &kind : options.coproc_faults) coprocessor_model::parse_fault(kind, faults);
    coprocessor_model::set_faults(faults);
    set_up_power(options);
    usart_model::port(kDebugPort).set_tx_sink([](std::uint8_t byte) {
        console.receive(byte);
        machine::cpu::note_activity();
    });
    open_ptys(options);
    Reset_Handler();
    return 1;
}
