// Installing the realistic update (1 MiB of firmware, 600 resource files of
// 8 MiB) on the simulated device, the whole firmware booted in update mode
// as kelmora-sim boots it: the virtual time to the reset, against the least
// the hardware needs for the same work (the flash model's erase and program
// busy time, plus the card's transfer time for every block the update moved,
// at the per-block times of a raw multi-block copy through the card driver
// measured in the same run), and the host's wall time.
//
//   install_bench            (bench/update/run.sh runs it after update_bench)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/card_blocks/card_blocks.h"
#include "hal/sdmmc/sdmmc.h"
#include "hal/startup/startup.h"
#include "sim/device/device.h"
#include "sim/machine/cpu.h"
#include "sim/models/flash/flash_model.h"
#include "sim/models/sdmmc/sdmmc_model.h"
#include "sim/testing/firmware_test.h"
#include "tests/update/testing/update_scenario.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCardBytes = 300ull << 20;
constexpr std::uint32_t kRawBlocks = 16384; // 8 MiB
constexpr std::uint32_t kRawPiece = 128;

double ms(machine::Nanoseconds time) { return double(time) / double(machine::kMillisecond); }

// Runs `child` in a process of its own (each device is a process) and
// returns what it printed.
template <typename Child> std::string in_child(const fs::path &out, Child child) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if(pid == 0) {
        if(std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(1);
        child();
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text;
    if(std::FILE *file = std::fopen(out.c_str(), "r")) {
        char line[256];
        while(std::fgets(line, sizeof line, file) != nullptr) text += line;
        std::fclose(file);
    }
    return text;
}

// The card's own time per block, written and read in 64 KiB transfers on a
// blank card of the same size.
void raw_copy(const fs::path &image) {
    std::string error;
    auto card = sdmmc_model::CardImage::create(image, kCardBytes, &error);
    std::vector<std::uint8_t> data(kRawPiece * 512, 0x5A);
    machine::Nanoseconds write = 0, read = 0;
    firmware_test::Options options;
    options.virtual_time_budget_ms = 0;
    firmware_test::run(
        [&] {
            sdmmc_model::insert_card(std::move(card));
            quor_hal_sdmmc_init(false);
            if(quor_hal_sdmmc_init_card() != QuorHalSdErrorNone) return;
            machine::Nanoseconds start = machine::now();
            for(std::uint32_t at = 0; at < kRawBlocks; at += kRawPiece) {
                quor_hal_sdmmc_write_blocks(data.data(), 4096 + at, kRawPiece, 10000);
            }
            write = machine::now() - start;
            start = machine::now();
            for(std::uint32_t at = 0; at < kRawBlocks; at += kRawPiece) {
                quor_hal_sdmmc_read_blocks(data.data(), 4096 + at, kRawPiece, 10000);
            }
            read = machine::now() - start;
        },
        options);
    std::printf("raw %.6f %.6f\n", ms(write) / kRawBlocks, ms(read) / kRawBlocks);
}

// The firmware's own start, in update mode (the state folder holds the
// boot mode), to the reset that ends a successful update.
void install(const update_device::Device &device) {
    machine::cpu::RunOptions run;
    run.state_dir = device.state();
    // A failed update stays on its screen; this ends it.
    run.max_time = 300 * 1000 * machine::kMillisecond;
    machine::cpu::configure(run);
    const auto wall_start = std::chrono::steady_clock::now();
    machine::cpu::set_run_end_handler([wall_start](machine::cpu::RunEnd reason, const std::string &) {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        std::printf("install %s %.3f %.3f %llu %llu %.3f\n", machine::cpu::run_end_name(reason), ms(machine::now()),
                    ms(flash_model::counts().busy_time), static_cast<unsigned long long>(card_blocks::counts().read),
                    static_cast<unsigned long long>(card_blocks::counts().written), wall);
        std::fflush(stdout);
        std::_Exit(0);
    });
    device::build();
    std::string error;
    auto image = sdmmc_model::CardImage::open(device.card(), &error);
    const sdmmc_model::CardKind kind = sdmmc_model::kind_for_size(image->size());
    sdmmc_model::insert_card(std::move(image), sdmmc_model::CardOptions{.kind = kind});
    Reset_Handler();
}

} // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / ("install_bench_" + std::to_string(getpid()));
    fs::create_directories(work);
    double write_ms = 0, read_ms = 0;
    {
        update_device::Device device(work / "device");
        update_scenario::stage(update_scenario::realistic(), device, work / "inputs");
        // A first moment of a boot stores the boot mode in the state folder.
        device.boot("--boot-mode update --max-time 1");
        const std::string raw = in_child(work / "raw.txt", [&] { raw_copy(work / "raw.img"); });
        const std::string installed = in_child(work / "install.txt", [&] { install(device); });
        char reason[32] = "";
        double virtual_ms = 0, busy_ms = 0, wall_s = 0;
        unsigned long long read = 0, written = 0;
        if(std::sscanf(raw.c_str(), "raw %lf %lf", &write_ms, &read_ms) != 2 ||
           std::sscanf(installed.c_str(), "install %31s %lf %lf %llu %llu %lf", reason, &virtual_ms, &busy_ms, &read,
                       &written, &wall_s) != 6) {
            std::printf("a run failed:\n%s%s", raw.c_str(), installed.c_str());
            fs::remove_all(work);
            return 1;
        }
        if(std::string(reason) != "reset") {
            std::printf("the update did not end in a reset but %s\n", reason);
            fs::remove_all(work);
            return 1;
        }
        const double card_ms = double(read) * read_ms + double(written) * write_ms;
        std::printf("the realistic update (1 MiB firmware, 600 files, 8 MiB) installed on the simulated device\n");
        std::printf("  virtual time to the reset      %10.1f ms\n", virtual_ms);
        std::printf("  flash erase and program busy   %10.1f ms\n", busy_ms);
        std::printf("  card transfers (%llu blocks read, %llu written, at %.4f / %.4f ms a block)\n", read, written,
                    read_ms, write_ms);
        std::printf("                                 %10.1f ms\n", card_ms);
        std::printf("  the hardware's least           %10.1f ms\n", busy_ms + card_ms);
        std::printf("  virtual / least                %10.2fx\n", virtual_ms / (busy_ms + card_ms));
        std::printf("  host wall time                 %10.2f s\n", wall_s);
    }
    fs::remove_all(work);
    return 0;
}
