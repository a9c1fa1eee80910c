#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcu/mcu.h"
#include "mcu/regs/flash.h"
#include "sim/testing/firmware_test.h"
#include "sim/machine/cpu.h"
#include "sim/models/flash/flash_model.h"

namespace {

using machine::Nanoseconds;

const int kFailureStatus = machine::cpu::run_end_exit_status(machine::cpu::RunEnd::Failure);
const int kResetStatus = machine::cpu::run_end_exit_status(machine::cpu::RunEnd::Reset);
constexpr std::uint32_t kBase = MCU_FLASH_BASE;

class FlashModel : public testing::Test {
  protected:
    void SetUp() override { flash_model::attach(); }
};

void unlock() {
    mcu_write32(FLASH_NSKEYR, FLASH_KEY1);
    mcu_write32(FLASH_NSKEYR, FLASH_KEY2);
}

std::uint32_t status() { return mcu_read32(FLASH_NSSR); }

// Spins as the driver does; every read moves virtual time on.
void wait_not_busy() {
    while((status() & FLASH_NSSR_BSY) != 0) {
    }
}

void write_words(std::uint32_t address, const std::vector<std::uint32_t> &words) {
    for(std::size_t i = 0; i < words.size(); i++) mcu_write32(address + 4 * std::uint32_t(i), words[i]);
}

std::uint32_t memory_word(std::uint32_t offset) {
    std::uint32_t value;
    std::copy_n(flash_model::memory().data() + offset, 4, reinterpret_cast<std::uint8_t *>(&value));
    return value;
}

TEST_F(FlashModel, keys_unlock_the_controller_and_the_option_bytes_and_lock_bits_are_set_only) {
    EXPECT_EQ(mcu_read32(FLASH_NSCR), FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK);
    unlock();
    EXPECT_EQ(mcu_read32(FLASH_NSCR), FLASH_NSCR_OPTLOCK);
    mcu_write32(FLASH_OPTKEYR, FLASH_OPTKEY1);
    mcu_write32(FLASH_OPTKEYR, FLASH_OPTKEY2);
    EXPECT_EQ(mcu_read32(FLASH_NSCR), 0u);
    mcu_write32(FLASH_NSCR, FLASH_NSCR_LOCK);
    EXPECT_EQ(mcu_read32(FLASH_NSCR), FLASH_NSCR_LOCK);
    mcu_write32(FLASH_NSCR, FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK);
    EXPECT_EQ(mcu_read32(FLASH_NSCR), FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK);
    unlock();
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PG);
    EXPECT_EQ(mcu_read32(FLASH_NSCR), FLASH_NSCR_PG | FLASH_NSCR_OPTLOCK) << "OPTLOCK is not cleared by a write";
}

TEST_F(FlashModel, key_misuse_stops_the_run_with_the_chips_bus_error) {
    EXPECT_EXIT(mcu_write32(FLASH_NSKEYR, FLASH_KEY2), testing::ExitedWithCode(kFailureStatus),
                "wrong key 0xcdef89ab on NSKEYR .*bus error");
    EXPECT_EXIT((mcu_write32(FLASH_NSKEYR, FLASH_KEY1), mcu_write32(FLASH_NSKEYR, FLASH_KEY1)),
                testing::ExitedWithCode(kFailureStatus), "wrong key 0x45670123 on NSKEYR");
    EXPECT_EXIT((unlock(), unlock()), testing::ExitedWithCode(kFailureStatus), "NSKEYR written while NSCR is unlocked");
    EXPECT_EXIT(mcu_write32(FLASH_OPTKEYR, FLASH_OPTKEY1), testing::ExitedWithCode(kFailureStatus),
                "OPTKEYR written while NSCR is locked");
    EXPECT_EXIT(mcu_write32(FLASH_NSCR, FLASH_NSCR_PG | FLASH_NSCR_LOCK), testing::ExitedWithCode(kFailureStatus),
                "NSCR written with 0x80000001 while locked");
}

TEST_F(FlashModel, a_quad_word_waits_for_its_fourth_word_then_keeps_bsy_for_the_datasheet_time) {
    unlock();
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PG);
    write_words(kBase + 0x40, {0x11111111u, 0x22222222u, 0x33333333u});
    EXPECT_EQ(status() & (FLASH_NSSR_WDW | FLASH_NSSR_BSY), FLASH_NSSR_WDW);
    EXPECT_EQ(memory_word(0x40), 0xFFFFFFFFu) << "nothing is written before the quad-word is complete";
    mcu_write32(kBase + 0x4C, 0x44444444u);
    const Nanoseconds started = machine::now();
    EXPECT_EQ(status() & (FLASH_NSSR_WDW | FLASH_NSSR_BSY), FLASH_NSSR_BSY);
    wait_not_busy();
    const Nanoseconds busy = machine::now() - started;
    EXPECT_GE(busy, flash_model::kQuadWordTime);
    EXPECT_LE(busy, flash_model::kQuadWordTime + 2 * machine::kTimeSourceReadCost);
    EXPECT_EQ(memory_word(0x40), 0x11111111u);
    EXPECT_EQ(memory_word(0x4C), 0x44444444u);
    EXPECT_EQ(status(), 0u) << "EOP only with EOPIE";
    EXPECT_EQ(flash_model::counts().quad_words, 1u);
    EXPECT_EQ(flash_model::counts().busy_time, flash_model::kQuadWordTime);

    mcu_write32(FLASH_NSCR, FLASH_NSCR_PG | FLASH_NSCR_EOPIE);
    write_words(kBase + 0x50, {1, 2, 3, 4});
    wait_not_busy();
    EXPECT_EQ(status(), FLASH_NSSR_EOP);
}

TEST_F(FlashModel, a_programmed_quad_word_takes_only_zeros_and_anything_else_sets_progerr) {
    unlock();
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PG);
    write_words(kBase, {0x0F0F0F0Fu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu});
    wait_not_busy();
    write_words(kBase, {0x0F0F0F0Fu, 0x00FFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu});
    wait_not_busy();
    EXPECT_EQ(status(), FLASH_NSSR_PROGERR);
    EXPECT_EQ(memory_word(4), 0xFFFFFFFFu) << "the second write changed nothing";

    mcu_write32(FLASH_NSSR, FLASH_NSSR_ERRORS);
    write_words(kBase, {0, 0, 0, 0});
    wait_not_busy();
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(memory_word(0), 0u);
}

struct SequenceCase {
    const char *name;
    std::uint32_t control;
    std::vector<std::uint32_t> offsets; // of the words written, from the base
    std::uint32_t pending_flags;        // left from before
    std::uint32_t expected;
};

void PrintTo(const SequenceCase &c, std::ostream *out) { *out << c.name; }

class FlashModelSequence : public FlashModel, public testing::WithParamInterface<SequenceCase> {};

TEST_P(FlashModelSequence, a_wrong_programming_sequence_sets_its_flag_and_writes_nothing) {
    const SequenceCase &c = GetParam();
    unlock();
    if(c.pending_flags != 0) {
        flash_model::fail_operation(0, c.pending_flags);
        mcu_write32(FLASH_NSCR, FLASH_NSCR_PG);
        write_words(kBase + 0x1000, {0, 0, 0, 0});
        wait_not_busy();
    }
    mcu_write32(FLASH_NSCR, c.control);
    for(std::uint32_t offset : c.offsets) mcu_write32(kBase + offset, 0x12345678u);
    wait_not_busy();
    EXPECT_EQ(status() & ~c.pending_flags, c.expected);
    EXPECT_EQ(status() & FLASH_NSSR_WDW, 0u) << "the buffer was dropped";
    for(std::uint32_t offset : c.offsets) EXPECT_EQ(memory_word(offset), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashModelSequence,
    testing::Values(SequenceCase{"without_pg", 0, {0, 4, 8, 12}, 0, FLASH_NSSR_PGSERR},
                    SequenceCase{"pg_with_per", FLASH_NSCR_PG | FLASH_NSCR_PER, {0}, 0, FLASH_NSSR_PGSERR},
                    SequenceCase{"word_outside_the_quad_word", FLASH_NSCR_PG, {0, 4, 16}, 0, FLASH_NSSR_PGAERR},
                    SequenceCase{"word_outside_the_burst", FLASH_NSCR_PG | FLASH_NSCR_BWR, {0, 128}, 0,
                                 FLASH_NSSR_PGAERR},
                    SequenceCase{"error_of_an_earlier_operation", FLASH_NSCR_PG, {0, 4, 8, 12}, FLASH_NSSR_PROGERR,
                                 FLASH_NSSR_PGSERR}),
    [](const testing::TestParamInfo<SequenceCase> &info) { return std::string(info.param.name); });

TEST_F(FlashModel, a_burst_programs_128_bytes_in_one_operation) {
    unlock();
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PG | FLASH_NSCR_BWR);
    for(std::uint32_t word = 0; word < 32; word++) {
        mcu_write32(kBase + 0x80 + 4 * word, word);
        EXPECT_EQ(status() & FLASH_NSSR_WDW, word < 31 ? FLASH_NSSR_WDW : 0u);
    }
    wait_not_busy();
    for(std::uint32_t word = 0; word < 32; word++) EXPECT_EQ(memory_word(0x80 + 4 * word), word);
    EXPECT_EQ(flash_model::counts().bursts, 1u);
    EXPECT_EQ(flash_model::counts().busy_time, flash_model::kBurstTime);
}

TEST_F(FlashModel, erases_pick_the_page_by_bank_and_number) {
    flash_model::set_size_register(2048);
    const std::uint32_t bank_size = 1024 * 1024;
    auto mark = [](std::uint32_t offset) { flash_model::memory()[offset] = 0; };
    for(std::uint32_t offset : {0u, FLASH_PAGE_SIZE * 3, bank_size, bank_size + FLASH_PAGE_SIZE * 3}) mark(offset);
    unlock();
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PER | FLASH_NSCR_BKER | (3u << FLASH_NSCR_PNB_SHIFT));
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PER | FLASH_NSCR_BKER | (3u << FLASH_NSCR_PNB_SHIFT) | FLASH_NSCR_STRT);
    EXPECT_NE(mcu_read32(FLASH_NSCR) & FLASH_NSCR_STRT, 0u) << "STRT stays set while the erase runs";
    wait_not_busy();
    EXPECT_EQ(mcu_read32(FLASH_NSCR) & FLASH_NSCR_STRT, 0u);
    EXPECT_EQ(flash_model::memory()[bank_size + FLASH_PAGE_SIZE * 3], 0xFF);
    EXPECT_EQ(flash_model::memory()[FLASH_PAGE_SIZE * 3], 0) << "page 3 of bank 1 untouched";
    EXPECT_EQ(flash_model::counts().busy_time, flash_model::kPageEraseTime);

    mcu_write32(FLASH_NSCR, FLASH_NSCR_MER1);
    mcu_write32(FLASH_NSCR, FLASH_NSCR_MER1 | FLASH_NSCR_STRT);
    wait_not_busy();
    EXPECT_EQ(flash_model::memory()[0], 0xFF);
    EXPECT_EQ(flash_model::memory()[FLASH_PAGE_SIZE * 3], 0xFF);
    EXPECT_EQ(flash_model::memory()[bank_size], 0) << "bank 2 untouched";
    EXPECT_EQ(flash_model::counts().page_erases, 1u);
    EXPECT_EQ(flash_model::counts().bank_erases, 1u);

    mcu_write32(FLASH_NSCR, FLASH_NSCR_STRT);
    EXPECT_EQ(status(), FLASH_NSSR_PGSERR) << "STRT with no erase chosen";
    mcu_write32(FLASH_NSSR, FLASH_NSSR_ERRORS);
    EXPECT_EXIT(mcu_write32(FLASH_NSCR, FLASH_NSCR_PER | (128u << FLASH_NSCR_PNB_SHIFT) | FLASH_NSCR_STRT),
                testing::ExitedWithCode(kFailureStatus), "PNB 128, beyond the bank's last page 127");
    EXPECT_EXIT(mcu_read32(kBase + 2 * bank_size), testing::ExitedWithCode(kFailureStatus),
                "read at 0x08200000, beyond the flash");
}

TEST_F(FlashModel, nothing_may_be_written_while_busy) {
    unlock();
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PER);
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PER | FLASH_NSCR_STRT);
    EXPECT_EXIT(mcu_write32(FLASH_NSCR, 0), testing::ExitedWithCode(kFailureStatus),
                "NSCR operation bits changed .* while BSY");
    EXPECT_EXIT(mcu_write32(kBase + 0x4000, 0), testing::ExitedWithCode(kFailureStatus),
                "flash write at offset 0x00004000 while BSY");
    EXPECT_EXIT(mcu_write32(FLASH_NSKEYR, FLASH_KEY1), testing::ExitedWithCode(kFailureStatus),
                "NSKEYR written while BSY");
}

TEST_F(FlashModel, the_otp_area_is_programmed_once_and_never_erased) {
    unlock();
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PG);
    write_words(FLASH_OTP_BASE + 0x10, {0x3713u, 2, 3, 4});
    wait_not_busy();
    EXPECT_EQ(mcu_read32(FLASH_OTP_BASE + 0x10), 0x3713u);
    write_words(FLASH_OTP_BASE + 0x10, {5, 6, 7, 8});
    wait_not_busy();
    EXPECT_EQ(status(), FLASH_NSSR_PROGERR);
    EXPECT_EQ(flash_model::otp()[0x14], 2);
    mcu_write32(FLASH_NSCR, 0);
    mcu_write32(FLASH_NSCR, FLASH_NSCR_MER1 | FLASH_NSCR_MER2);
    mcu_write32(FLASH_NSSR, FLASH_NSSR_ERRORS);
    mcu_write32(FLASH_NSCR, FLASH_NSCR_MER1 | FLASH_NSCR_MER2 | FLASH_NSCR_STRT);
    wait_not_busy();
    EXPECT_EQ(mcu_read32(FLASH_OTP_BASE + 0x10), 0x3713u) << "a mass erase leaves the OTP area";
    EXPECT_EQ(mcu_read32(FLASH_SIZE_REGISTER) & 0xFFFFu, 4096u);
    EXPECT_EXIT(mcu_write32(FLASH_SIZE_REGISTER, 0), testing::ExitedWithCode(kFailureStatus),
                "read-only information block");
}

TEST_F(FlashModel, option_bytes_are_stored_by_optstrt_and_loaded_by_a_reset) {
    flash_model::set_option_bytes(0x1FEFF0AAu);
    EXPECT_EQ(mcu_read32(FLASH_OPTR), 0x1FEFF0AAu);
    unlock();
    EXPECT_EXIT(mcu_write32(FLASH_OPTR, 0), testing::ExitedWithCode(kFailureStatus), "OPTR written .* while OPTLOCK");
    mcu_write32(FLASH_OPTKEYR, FLASH_OPTKEY1);
    mcu_write32(FLASH_OPTKEYR, FLASH_OPTKEY2);
    mcu_write32(FLASH_OPTR, 0x0FEFF0AAu);
    EXPECT_EQ(flash_model::option_bytes(), 0x1FEFF0AAu) << "not stored before OPTSTRT";
    mcu_write32(FLASH_NSCR, FLASH_NSCR_OPTSTRT);
    wait_not_busy();
    EXPECT_EQ(flash_model::option_bytes(), 0x0FEFF0AAu);
    EXPECT_EQ(flash_model::counts().option_programs, 1u);
    EXPECT_EXIT(mcu_write32(FLASH_NSCR, FLASH_NSCR_OBL_LAUNCH), testing::ExitedWithCode(kResetStatus),
                "reset: option bytes reloaded");
}

TEST_F(FlashModel, injected_faults_end_an_operation_with_errors_or_never) {
    unlock();
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PG);
    flash_model::fail_operation(1, FLASH_NSSR_WRPERR);
    write_words(kBase, {1, 2, 3, 4});
    wait_not_busy();
    write_words(kBase + 16, {1, 2, 3, 4});
    wait_not_busy();
    EXPECT_EQ(status(), FLASH_NSSR_WRPERR);
    EXPECT_EQ(memory_word(0), 1u);
    EXPECT_EQ(memory_word(16), 0xFFFFFFFFu);
    mcu_write32(FLASH_NSSR, FLASH_NSSR_ERRORS);

    flash_model::stay_busy(0);
    write_words(kBase + 32, {1, 2, 3, 4});
    const Nanoseconds started = machine::now();
    while(machine::now() - started < 10 * machine::kMillisecond) EXPECT_NE(status() & FLASH_NSSR_BSY, 0u);
}

TEST_F(FlashModel, the_operation_hook_runs_before_the_operation_takes_effect) {
    struct Seen {
        flash_model::Operation kind;
        std::uint64_t number;
        std::uint32_t first_word;
    };
    std::vector<Seen> seen;
    flash_model::set_operation_hook([&seen](flash_model::Operation kind, std::uint64_t number) {
        seen.push_back(Seen{kind, number, memory_word(0)});
    });
    unlock();
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PG);
    write_words(kBase, {7, 7, 7, 7});
    wait_not_busy();
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PER);
    mcu_write32(FLASH_NSCR, FLASH_NSCR_PER | FLASH_NSCR_STRT);
    wait_not_busy();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, flash_model::Operation::QuadWord);
    EXPECT_EQ(seen[0].number, 1u);
    EXPECT_EQ(seen[0].first_word, 0xFFFFFFFFu);
    EXPECT_EQ(seen[1].kind, flash_model::Operation::PageErase);
    EXPECT_EQ(seen[1].number, 2u);
    EXPECT_EQ(seen[1].first_word, 7u);
    EXPECT_EQ(memory_word(0), 0xFFFFFFFFu);
}

TEST(FlashModelState, memory_otp_and_option_bytes_persist_in_the_state_folder) {
    const std::filesystem::path dir = firmware_test::private_state_folder();
    machine::cpu::RunOptions options = machine::cpu::options();
    options.state_dir = dir;
    machine::cpu::configure(options);
    EXPECT_EXIT(
        {
            flash_model::attach();
            flash_model::memory()[MCU_FLASH_SIZE - 1] = 0x5A;
            flash_model::otp()[0] = 0x13;
            flash_model::set_option_bytes(0x12345678u);
            machine::cpu::end_run(machine::cpu::RunEnd::Reset, "");
        },
        testing::ExitedWithCode(kResetStatus), "");
    ASSERT_EQ(std::filesystem::file_size(dir / "flash.bin"), MCU_FLASH_SIZE);
    flash_model::attach();
    EXPECT_EQ(flash_model::memory()[MCU_FLASH_SIZE - 1], 0x5A);
    EXPECT_EQ(flash_model::memory()[0], 0xFF);
    EXPECT_EQ(flash_model::otp()[0], 0x13);
    EXPECT_EQ(mcu_read32(FLASH_OPTR), 0x12345678u);
    std::filesystem::remove_all(dir);
}

} // namespace
