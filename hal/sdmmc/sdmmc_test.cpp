// The card driver against the SDMMC1 model and the cards it can hold.
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/sdmmc/sdmmc.h"
#include "quor/core/log/log.h"
#include "sim/machine/cpu.h"
#include "sim/machine/machine.h"
#include "sim/models/sdmmc/sdmmc_model.h"
#include "sim/testing/firmware_test.h"

extern "C" uint32_t sdmmc_c_face_block_count(void);

namespace {

using sdmmc_model::CardKind;
using sdmmc_model::CardOptions;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1 << 30;
constexpr std::size_t kBlock = 512;
constexpr size_t kTimeoutMs = 1000;

// A sparse image that disappears with the test's process.
std::unique_ptr<sdmmc_model::CardImage> scratch_image(std::uint64_t size) {
    static int made = 0;
    const std::filesystem::path path = std::filesystem::path(testing::TempDir()) /
                                       ("sdmmc_test_" + std::to_string(getpid()) + "_" + std::to_string(made++));
    std::string error;
    auto image = sdmmc_model::CardImage::create(path, size, &error);
    EXPECT_NE(image, nullptr) << error;
    std::filesystem::remove(path);
    return image;
}

struct Slot {
    CardKind kind = CardKind::SdHighCapacity;
    std::uint64_t size = 64 * kMiB;
    CardOptions options = {};
    bool scheduler = false;  // the driver waits on an event flag instead of polling
    bool empty = false;
};

// A fresh device with the card in its slot and the driver initialised, as
// start-up leaves it.
void run_with_card(const Slot &slot, const std::function<void()> &body) {
    firmware_test::run([&] {
        quor_log_set_level(QuorLogLevelDebug);
        if(!slot.empty) {
            CardOptions options = slot.options;
            options.kind = slot.kind;
            sdmmc_model::insert_card(scratch_image(slot.size), options);
        }
        quor_hal_sdmmc_init(slot.scheduler);
        body();
    });
}

void bring_up() { ASSERT_EQ(quor_hal_sdmmc_init_card(), QuorHalSdErrorNone) << firmware_test::log_output(); }

bool logged(char level, const std::string &text) {
    const std::string line = std::string("[") + level + "][QuorHalSDMMC] \x1b[0m" + text + "\r\n";
    return firmware_test::log_output().find(line) != std::string::npos;
}

std::vector<std::uint8_t> pattern(std::size_t blocks, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(blocks * kBlock);
    for(std::size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / kBlock);
    return bytes;
}

std::vector<std::uint8_t> card_blocks(std::uint64_t first, std::size_t count) {
    std::vector<std::uint8_t> bytes;
    for(std::size_t i = 0; i < count; i++) {
        const std::vector<std::uint8_t> one = sdmmc_model::block(first + i);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

void preset_blocks(std::uint64_t first, const std::vector<std::uint8_t> &bytes) {
    for(std::size_t i = 0; i * kBlock < bytes.size(); i++) {
        sdmmc_model::preset_block(first + i, std::span(bytes).subspan(i * kBlock, kBlock));
    }
}

// The block commands (17, 18, 24, 25) the card saw, with their arguments.
std::vector<std::pair<int, std::uint32_t>> block_commands() {
    std::vector<std::pair<int, std::uint32_t>> seen;
    for(const sdmmc_model::Command &command : sdmmc_model::commands()) {
        const int index = command.index;
        if(!command.application && (index == 17 || index == 18 || index == 24 || index == 25)) {
            seen.emplace_back(index, command.argument);
        }
    }
    return seen;
}

// ---- Identification ----

struct Identification {
    const char *name;
    CardKind kind;
    std::uint64_t size;
    CardOptions options;
    QuorHalSdType type;
    QuorHalSdVersion version;
    QuorHalSdSpeed speed;
    std::uint32_t blocks;
    const char *debug_line;       // what the driver said it found
    std::uint32_t clock_hz;       // the card clock it ends on
};

void PrintTo(const Identification &c, std::ostream *os) { *os << c.name; }

CardOptions uhs_card() {
    CardOptions options;
    options.uhs_speed_grade = 1;
    return options;
}

const Identification kIdentifications[] = {
    // A card that does not answer CMD8 is a version 1.x card.
    {"sd_v1", CardKind::SdVersion1, 256 * kMiB, {}, QuorHalSdTypeSC, QuorHalSdVersion1, QuorHalSdSpeedNormal,
     256 * kMiB / kBlock, "No response to CMD8, assume SD card v1.x", 20'000'000},
    // 2 GiB takes the largest standard-capacity size fields (1024-byte read blocks).
    {"sd_standard", CardKind::SdStandardCapacity, 2 * kGiB, {}, QuorHalSdTypeSC, QuorHalSdVersion2,
     QuorHalSdSpeedNormal, 2 * kGiB / kBlock, "Response to CMD8, assume SD card v2.x", 20'000'000},
    {"sd_high", CardKind::SdHighCapacity, 32 * kGiB, {}, QuorHalSdTypeHCXC, QuorHalSdVersion2, QuorHalSdSpeedHigh,
     32 * kGiB / kBlock, "Response to CMD8, assume SD card v2.x", 20'000'000},
    {"sd_uhs", CardKind::SdHighCapacity, 4 * kGiB, uhs_card(), QuorHalSdTypeHCXC, QuorHalSdVersion2,
     QuorHalSdSpeedUltraHigh, 4 * kGiB / kBlock, "Response to CMD8, assume SD card v2.x", 20'000'000},
    {"mmc_low", CardKind::MmcLowCapacity, 512 * kMiB, {}, QuorHalSdTypeMMCLowCapacity, QuorHalSdVersion1,
     QuorHalSdSpeedHigh, 512 * kMiB / kBlock, "Found low capacity MMC", 40'000'000},
    {"mmc_high", CardKind::MmcHighCapacity, 8 * kGiB, {}, QuorHalSdTypeMMCHighCapacity, QuorHalSdVersion1,
     QuorHalSdSpeedHigh, 8 * kGiB / kBlock, "Found high capacity MMC", 40'000'000},
};

class QuorHalSdmmcIdentification : public testing::TestWithParam<Identification> {};

TEST_P(QuorHalSdmmcIdentification, finds_the_kind_size_and_identity_and_ends_on_a_4_bit_bus) {
    const Identification &c = GetParam();
    run_with_card({.kind = c.kind, .size = c.size, .options = c.options}, [&] {
        EXPECT_FALSE(quor_hal_sd_alive());
        bring_up();
        EXPECT_TRUE(quor_hal_sd_alive());
        QuorHalSdInfo info{};
        ASSERT_EQ(quor_hal_sdmmc_get_card_info(&info), QuorHalSdErrorNone);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.speed, c.speed);
        EXPECT_EQ(info.logical_block_count, c.blocks);
        EXPECT_EQ(info.logical_block_count, sdmmc_model::card_block_count());
        EXPECT_EQ(sdmmc_c_face_block_count(), c.blocks);
        EXPECT_EQ(info.logical_block_size, kBlock);
        // The model's default identity, in each layout's fields.
        const bool mmc = c.type == QuorHalSdTypeMMCLowCapacity || c.type == QuorHalSdTypeMMCHighCapacity;
        EXPECT_EQ(info.manufacturer_id, 0x9F);
        EXPECT_STREQ(info.oem_id, mmc ? "K" : "KL");
        EXPECT_STREQ(info.product_name, "KSD32");
        EXPECT_EQ(info.product_revision_major, 2);
        EXPECT_EQ(info.product_revision_minor, 1);
        EXPECT_EQ(info.product_serial_number, 0x1234ABCDu);
        EXPECT_EQ(info.manufacturing_month, 7);
        EXPECT_EQ(info.manufacturing_year, 2023);
        EXPECT_TRUE(logged('D', c.debug_line)) << firmware_test::log_output();
        EXPECT_EQ(mmc, !logged('I', "MMC init failed, trying SD card"));
        EXPECT_EQ(sdmmc_model::bus_width(), 4u);
        EXPECT_EQ(sdmmc_model::card_clock_hz(), c.clock_hz);
        // The last block of the card is there to be read and written.
        const std::vector<std::uint8_t> data = pattern(1, 9);
        EXPECT_EQ(quor_hal_sdmmc_write_blocks(data.data(), c.blocks - 1, 1, kTimeoutMs), QuorHalSdErrorNone);
        std::vector<std::uint8_t> back(kBlock);
        EXPECT_EQ(quor_hal_sdmmc_read_blocks(back.data(), c.blocks - 1, 1, kTimeoutMs), QuorHalSdErrorNone);
        EXPECT_EQ(back, data);
        EXPECT_EQ(card_blocks(c.blocks - 1, 1), data);
    });
}

INSTANTIATE_TEST_SUITE_P(CardKinds, QuorHalSdmmcIdentification, testing::ValuesIn(kIdentifications),
                         [](const testing::TestParamInfo<Identification> &info) { return info.param.name; });

// ---- eMMC bus modes by what the device offers ----

struct MmcMode {
    const char *name;
    std::uint8_t device_type;
    std::uint32_t clock_hz;
};

void PrintTo(const MmcMode &c, std::ostream *os) { *os << c.name; }

class QuorHalSdmmcMmcModes : public testing::TestWithParam<MmcMode> {};

TEST_P(QuorHalSdmmcMmcModes, takes_the_fastest_mode_the_device_offers_and_moves_blocks_in_it) {
    const MmcMode &c = GetParam();
    CardOptions options;
    options.mmc_device_type = c.device_type;
    // Power classes that differ from the start value, so each change takes one.
    options.mmc_power_class_normal = 0x21;
    options.mmc_power_class_high_speed = 0x32;
    options.mmc_power_class_ddr = 0x43;
    run_with_card({.kind = CardKind::MmcHighCapacity, .options = options}, [&] {
        bring_up();
        EXPECT_EQ(sdmmc_model::card_clock_hz(), c.clock_hz);
        int switches = 0;
        for(const sdmmc_model::Command &command : sdmmc_model::commands()) switches += command.index == 6;
        // Width with its power class, then each faster mode with its own.
        EXPECT_EQ(switches, c.device_type == 0x07 ? 6 : c.device_type == 0x03 ? 4 : 2);
        const std::vector<std::uint8_t> data = pattern(16, 3);
        EXPECT_EQ(quor_hal_sdmmc_write_blocks(data.data(), 100, 16, kTimeoutMs), QuorHalSdErrorNone);
        std::vector<std::uint8_t> back(data.size());
        EXPECT_EQ(quor_hal_sdmmc_read_blocks(back.data(), 100, 16, kTimeoutMs), QuorHalSdErrorNone);
        EXPECT_EQ(back, data);
    });
}

INSTANTIATE_TEST_SUITE_P(DeviceTypes, QuorHalSdmmcMmcModes,
                         testing::Values(MmcMode{"dual_data_rate", 0x07, 40'000'000},
                                         MmcMode{"high_speed", 0x03, 40'000'000},
                                         MmcMode{"legacy_only", 0x01, 400'000}),
                         [](const testing::TestParamInfo<MmcMode> &info) { return info.param.name; });

// ---- Identification failures ----

TEST(QuorHalSdmmc, an_empty_slot_fails_both_paths_and_leaves_the_card_not_alive) {
    run_with_card({.empty = true}, [] {
        EXPECT_EQ(quor_hal_sdmmc_init_card(), QuorHalSdErrorOther);
        EXPECT_FALSE(quor_hal_sd_alive());
        QuorHalSdInfo info{};
        EXPECT_EQ(quor_hal_sdmmc_get_card_info(&info), QuorHalSdErrorCardAbsent);
        for(const char *line : {"sdmmc_mmc_power_on failed with error 0x80000000", "sdmmc_init_mmc failed",
                                "sdmmc_power_on failed with error 0x80000000", "sdmmc_init_card failed",
                                "SD card init failed"}) {
            EXPECT_TRUE(logged('E', line)) << line << "\n" << firmware_test::log_output();
        }
        EXPECT_TRUE(logged('I', "MMC init failed, trying SD card"));
        EXPECT_TRUE(logged('D', "No response to CMD8, assume SD card v1.x"));
    });
}

struct Refusal {
    const char *name;
    CardOptions options;
    QuorHalSdError error;
    const char *line;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

CardOptions locked_card() {
    CardOptions options;
    options.locked = true;
    return options;
}

CardOptions one_bit_card() {
    CardOptions options;
    options.four_bit_bus = false;
    return options;
}

class QuorHalSdmmcRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(QuorHalSdmmcRefusal, is_reported_and_leaves_the_card_not_alive) {
    const Refusal &c = GetParam();
    run_with_card({.options = c.options}, [&] {
        EXPECT_EQ(quor_hal_sdmmc_init_card(), c.error);
        EXPECT_FALSE(quor_hal_sd_alive());
        EXPECT_TRUE(logged('E', c.line)) << firmware_test::log_output();
        EXPECT_TRUE(logged('E', "sdmmc_config_wide_bus_operation failed"));
        EXPECT_TRUE(logged('E', "SD card init failed"));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cards, QuorHalSdmmcRefusal,
    testing::Values(Refusal{"locked", locked_card(), QuorHalSdErrorLockUnlockFailed, "SD Card unlock failed"},
                    Refusal{"one_bit_only", one_bit_card(), QuorHalSdErrorRequestNotApplicable,
                            "sdmmc_wide_bus_enable failed with error 0x01000000"}),
    [](const testing::TestParamInfo<Refusal> &info) { return info.param.name; });

// ---- Block transfers ----

struct Addressing {
    const char *name;
    CardKind kind;
    std::uint32_t unit;  // what one block number is worth in a command's argument
    bool scheduler;
};

void PrintTo(const Addressing &c, std::ostream *os) { *os << c.name; }

class QuorHalSdmmcAddressing : public testing::TestWithParam<Addressing> {};

TEST_P(QuorHalSdmmcAddressing, aligned_buffers_go_in_one_command_misaligned_ones_block_by_block) {
    const Addressing &c = GetParam();
    run_with_card({.kind = c.kind, .scheduler = c.scheduler}, [&] {
        bring_up();
        const std::vector<std::uint8_t> data = pattern(8, 5);
        preset_blocks(40, data);
        alignas(4) std::uint8_t buffer[8 * kBlock + 1];

        sdmmc_model::clear_commands();
        EXPECT_EQ(quor_hal_sdmmc_read_blocks(buffer, 40, 8, kTimeoutMs), QuorHalSdErrorNone);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8 * kBlock), data);
        EXPECT_EQ(block_commands(), (std::vector<std::pair<int, std::uint32_t>>{{18, 40 * c.unit}}));

        // One byte off: each block through the bounce buffer.
        sdmmc_model::clear_commands();
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(quor_hal_sdmmc_read_blocks(buffer + 1, 40, 8, kTimeoutMs), QuorHalSdErrorNone);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer + 1, buffer + 1 + 8 * kBlock), data);
        std::vector<std::pair<int, std::uint32_t>> singles;
        for(std::uint32_t i = 0; i < 8; i++) singles.emplace_back(17, (40 + i) * c.unit);
        EXPECT_EQ(block_commands(), singles);

        const std::vector<std::uint8_t> written = pattern(8, 77);
        sdmmc_model::clear_commands();
        EXPECT_EQ(quor_hal_sdmmc_write_blocks(written.data(), 200, 8, kTimeoutMs), QuorHalSdErrorNone);
        EXPECT_EQ(block_commands(), (std::vector<std::pair<int, std::uint32_t>>{{25, 200 * c.unit}}));
        std::memcpy(buffer + 1, written.data(), written.size());
        sdmmc_model::clear_commands();
        EXPECT_EQ(quor_hal_sdmmc_write_blocks(buffer + 1, 300, 8, kTimeoutMs), QuorHalSdErrorNone);
        singles.clear();
        for(std::uint32_t i = 0; i < 8; i++) singles.emplace_back(24, (300 + i) * c.unit);
        EXPECT_EQ(block_commands(), singles);
        EXPECT_EQ(card_blocks(200, 8), written);
        EXPECT_EQ(card_blocks(300, 8), written);
        EXPECT_EQ(sdmmc_model::blocks_written(), 16u);
    });
}

INSTANTIATE_TEST_SUITE_P(
    CardKinds, QuorHalSdmmcAddressing,
    testing::Values(Addressing{"high_capacity_takes_block_numbers", CardKind::SdHighCapacity, 1, false},
                    Addressing{"standard_capacity_takes_bytes", CardKind::SdStandardCapacity, 512, false},
                    Addressing{"mmc_low_capacity_takes_bytes", CardKind::MmcLowCapacity, 512, false},
                    Addressing{"mmc_high_capacity_takes_sectors", CardKind::MmcHighCapacity, 1, false},
                    Addressing{"waiting_on_an_event_flag", CardKind::SdHighCapacity, 1, true}),
    [](const testing::TestParamInfo<Addressing> &info) { return info.param.name; });

TEST(QuorHalSdmmc, block_ranges_past_the_end_are_refused_without_a_command_even_where_a_sum_would_wrap) {
    run_with_card({}, [] {
        bring_up();
        const std::uint32_t total = sdmmc_model::card_block_count();
        std::vector<std::uint8_t> buffer(2 * kBlock);
        EXPECT_EQ(quor_hal_sdmmc_read_blocks(buffer.data(), total - 1, 1, kTimeoutMs), QuorHalSdErrorNone);
        sdmmc_model::clear_commands();
        struct Range {
            std::uint32_t address;
            std::uint32_t count;
        };
        for(const Range &range : {Range{total - 1, 2}, Range{total, 1}, Range{0xFFFFFFFFu, 2}, Range{1, 0xFFFFFFFFu}}) {
            EXPECT_EQ(quor_hal_sdmmc_read_blocks(buffer.data(), range.address, range.count, kTimeoutMs),
                      QuorHalSdErrorParam);
            EXPECT_EQ(quor_hal_sdmmc_write_blocks(buffer.data(), range.address, range.count, kTimeoutMs),
                      QuorHalSdErrorParam);
        }
        EXPECT_TRUE(logged('E', "Address out of range"));
        // Nothing to do is done at once.
        EXPECT_EQ(quor_hal_sdmmc_read_blocks(buffer.data(), total, 0, kTimeoutMs), QuorHalSdErrorNone);
        EXPECT_TRUE(sdmmc_model::commands().empty());
        // A refused range is the caller's mistake, not the card's.
        EXPECT_TRUE(quor_hal_sd_alive());
    });
}

// ---- Faults ----

TEST(QuorHalSdmmc, a_transfer_that_outlasts_its_time_out_fails_and_the_card_is_no_longer_alive) {
    run_with_card({}, [] {
        bring_up();
        sdmmc_model::answer_late(100 * machine::kMillisecond);
        std::vector<std::uint8_t> buffer(kBlock);
        const std::uint64_t start = firmware_test::virtual_ms();
        EXPECT_EQ(quor_hal_sdmmc_read_blocks(buffer.data(), 7, 1, 30), QuorHalSdErrorTimeout);
        EXPECT_GE(firmware_test::virtual_ms() - start, 30u);
        EXPECT_TRUE(logged('E', "DMA operation timeout for 1 blocks at 0x00000007")) << firmware_test::log_output();
        EXPECT_FALSE(quor_hal_sd_alive());
        QuorHalSdInfo info{};
        EXPECT_EQ(quor_hal_sdmmc_get_card_info(&info), QuorHalSdErrorCardAbsent);
        // A new bring-up finds the card again, the abandoned transfer stopped.
        sdmmc_model::answer_late(0);
        bring_up();
        EXPECT_EQ(quor_hal_sdmmc_read_blocks(buffer.data(), 7, 1, kTimeoutMs), QuorHalSdErrorNone);
    });
}

struct DataFault {
    const char *name;
    void (*fault)();
    bool write;
    std::uint32_t blocks;
    QuorHalSdError error;
    const char *line;
};

void PrintTo(const DataFault &c, std::ostream *os) { *os << c.name; }

class QuorHalSdmmcDataFault : public testing::TestWithParam<DataFault> {};

TEST_P(QuorHalSdmmcDataFault, fails_the_transfer_with_its_own_error_and_the_card_is_no_longer_alive) {
    const DataFault &c = GetParam();
    run_with_card({}, [&] {
        bring_up();
        const std::vector<std::uint8_t> before = card_blocks(40, 8);
        c.fault();
        std::vector<std::uint8_t> buffer = pattern(8, 1);
        const QuorHalSdError result = c.write ? quor_hal_sdmmc_write_blocks(buffer.data(), 40, c.blocks, kTimeoutMs)
                                              : quor_hal_sdmmc_read_blocks(buffer.data(), 40, c.blocks, kTimeoutMs);
        EXPECT_EQ(result, c.error);
        EXPECT_TRUE(logged('E', c.line)) << firmware_test::log_output();
        EXPECT_FALSE(quor_hal_sd_alive());
        if(c.write) {
            // What the card refused stays as it was.
            const std::vector<std::uint8_t> after = card_blocks(40, 8);
            EXPECT_TRUE(std::equal(before.begin() + 3 * kBlock, before.end(), after.begin() + 3 * kBlock));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QuorHalSdmmcDataFault,
    testing::Values(DataFault{"bad_block_read", [] { sdmmc_model::fail_block(43); }, false, 8,
                              QuorHalSdErrorDataCrcFail, "DMA operation error 0x00000001 for 8 blocks at 0x00000028"},
                    DataFault{"bad_block_written", [] { sdmmc_model::fail_block(43); }, true, 8,
                              QuorHalSdErrorDataCrcFail, "DMA operation error 0x00000001 for 8 blocks at 0x00000028"},
                    // Later than the data time-out of 5 000 000 clocks (250 ms at 20 MHz).
                    DataFault{"no_data_in_time", [] { sdmmc_model::answer_late(300 * machine::kMillisecond); },
                              false, 1, QuorHalSdErrorDataTimeout,
                              "DMA operation error 0x00000002 for 1 blocks at 0x00000028"},
                    DataFault{"write_protected", [] { sdmmc_model::set_write_protected(true); }, true, 8,
                              QuorHalSdErrorWriteProtViolation,
                              "SDMMC_CmdWriteSingle/MultiBlock failed with error 0x00000100"},
                    // No answer to the read command at all.
                    DataFault{"card_gone_before_a_read", [] { sdmmc_model::remove_card(); }, false, 8,
                              QuorHalSdErrorOther, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x80000000"}),
    [](const testing::TestParamInfo<DataFault> &info) { return info.param.name; });

TEST(QuorHalSdmmc, a_write_returns_once_the_card_has_finished_programming) {
    run_with_card({}, [] {
        bring_up();
        // Each block and the finish after the stop take 20 ms more than usual.
        sdmmc_model::answer_late(20 * machine::kMillisecond);
        const std::vector<std::uint8_t> data = pattern(8, 21);
        const std::uint64_t start = firmware_test::virtual_ms();
        EXPECT_EQ(quor_hal_sdmmc_write_blocks(data.data(), 500, 8, kTimeoutMs), QuorHalSdErrorNone);
        EXPECT_GE(firmware_test::virtual_ms() - start, 9 * 20u);
        // The card takes the next command at once: it is back in the transfer state.
        std::vector<std::uint8_t> back(data.size());
        sdmmc_model::answer_late(0);
        EXPECT_EQ(quor_hal_sdmmc_read_blocks(back.data(), 500, 8, kTimeoutMs), QuorHalSdErrorNone);
        EXPECT_EQ(back, data);
        EXPECT_FALSE(logged('E', "sdmmc_get_card_state failed"));
    });
}

TEST(QuorHalSdmmc, a_card_that_never_confirms_a_multi_block_write_gives_a_time_out_not_success) {
    run_with_card({}, [] {
        bring_up();
        sdmmc_model::never_finish_writes();
        const std::vector<std::uint8_t> data = pattern(8, 2);
        const std::uint64_t start = firmware_test::virtual_ms();
        EXPECT_EQ(quor_hal_sdmmc_write_blocks(data.data(), 64, 8, 100), QuorHalSdErrorTimeout);
        // The wait for the card counts the caller's milliseconds.
        EXPECT_GE(firmware_test::virtual_ms() - start, 100u);
        EXPECT_TRUE(logged('E', "sdmmc_get_card_state failed"));
        EXPECT_TRUE(logged('E', "sdmmc_wait_for_transfer_state failed after DMA for 8 blocks at 0x00000040"))
            << firmware_test::log_output();
        EXPECT_FALSE(quor_hal_sd_alive());
        // A single block's busy signal holds the data path itself, until its time-out.
        bring_up();
        EXPECT_EQ(quor_hal_sdmmc_write_blocks(data.data(), 64, 1, kTimeoutMs), QuorHalSdErrorDataTimeout);
    });
}

TEST(QuorHalSdmmc, a_card_pulled_out_during_a_write_keeps_the_blocks_before_and_is_gone) {
    run_with_card({}, [] {
        bring_up();
        const std::vector<std::uint8_t> before = card_blocks(10, 8);
        sdmmc_model::remove_after_writes(3);
        const std::vector<std::uint8_t> data = pattern(8, 4);
        EXPECT_EQ(quor_hal_sdmmc_write_blocks(data.data(), 10, 8, kTimeoutMs), QuorHalSdErrorDataTimeout);
        EXPECT_FALSE(quor_hal_sd_alive());
        EXPECT_FALSE(sdmmc_model::card_present());
        const std::vector<std::uint8_t> now = card_blocks(10, 8);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 3 * kBlock, now.begin()));
        EXPECT_TRUE(std::equal(before.begin() + 3 * kBlock, before.end(), now.begin() + 3 * kBlock));
        EXPECT_EQ(quor_hal_sdmmc_init_card(), QuorHalSdErrorOther);
        EXPECT_TRUE(logged('E', "SD card init failed"));
    });
}

// ---- Power cuts ----

std::filesystem::path power_cut_image() {
    // The death test's child makes it anew; the name keeps worktrees apart.
    return std::filesystem::path(testing::TempDir()) /
           ("sdmmc_power_cut_" + std::to_string(std::hash<std::string>{}(__FILE__)) + ".img");
}

void write_with_a_cut_at_the_third_block() {
    std::filesystem::remove(power_cut_image());
    std::string error;
    auto image = sdmmc_model::CardImage::create(power_cut_image(), 64 * kMiB, &error);
    machine::cpu::RunOptions options;
    options.power_cut = {"card-write", 3};
    machine::cpu::configure(options);
    run_with_card({.empty = true}, [&] {
        sdmmc_model::insert_card(std::move(image));
        bring_up();
        const std::vector<std::uint8_t> data = pattern(8, 6);
        quor_hal_sdmmc_write_blocks(data.data(), 10, 8, kTimeoutMs);
        std::fprintf(stderr, "the write returned\n");
    });
}

TEST(QuorHalSdmmcPowerCut, the_run_ends_before_the_cut_block_and_the_image_keeps_what_was_written) {
    EXPECT_EXIT(write_with_a_cut_at_the_third_block(), testing::ExitedWithCode(6),
                "power cut: card-write 3 \\(block 12\\) at [0-9]+ ms");
    std::string error;
    auto image = sdmmc_model::CardImage::open(power_cut_image(), &error);
    ASSERT_NE(image, nullptr) << error;
    const std::vector<std::uint8_t> data = pattern(8, 6);
    std::vector<std::uint8_t> kept(8 * kBlock);
    ASSERT_TRUE(image->read(10 * kBlock, kept.data(), kept.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2 * kBlock, kept.begin()));
    EXPECT_EQ(std::vector<std::uint8_t>(kept.begin() + 2 * kBlock, kept.end()),
              std::vector<std::uint8_t>(6 * kBlock, 0));
    std::filesystem::remove(power_cut_image());
}

// ---- Programming errors ----

TEST(QuorHalSdmmc, null_pointers_and_overlong_time_outs_stop_the_system) {
    EXPECT_FIRMWARE_CRASH(run_with_card({}, [] { quor_hal_sdmmc_get_card_info(nullptr); }), "CRASH");
    EXPECT_FIRMWARE_CRASH(run_with_card({}, [] {
                              bring_up();
                              quor_hal_sdmmc_read_blocks(nullptr, 0, 1, kTimeoutMs);
                          }),
                          "CRASH");
    EXPECT_FIRMWARE_CRASH(run_with_card({}, [] {
                              bring_up();
                              std::uint8_t block[kBlock];
                              quor_hal_sdmmc_read_blocks(block, 0, 1, 26'001);
                          }),
                          "CRASH");
}

}  // namespace
