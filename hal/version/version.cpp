#include "hal/version/version.h"

#include <stddef.h>
#include <string.h>

#include "hal/flash/flash.h"
#include "mcu/mcu.h"
#include "version/version.h"

namespace {

static_assert(sizeof(QuorHalVersionOtp1) == 16, "block 1 is one quad-word");
static_assert(offsetof(QuorHalVersionOtp1, hw_target) % 4 == 0);

constexpr uint8_t kBoardBlock = 1;

bool g_initialised = false;
uint8_t g_hw_target = 0;

// Read word by word: the OTP area answers only full, aligned words.
QuorHalVersionOtp1 read_board_block() {
    QuorHalVersionOtp1 block;
    uint32_t words[sizeof block / 4];
    const uint32_t address = quor_hal_flash_otp_get_block_address(kBoardBlock);
    for(size_t i = 0; i < sizeof block / 4; i++) words[i] = mcu_read32(address + 4 * uint32_t(i));
    memcpy(&block, words, sizeof block);
    return block;
}

// An erased block reads all 0xFF, which no magic matches.
uint8_t board_hw_target() {
    const QuorHalVersionOtp1 block = read_board_block();
    if(block.header.magic == QUOR_HAL_VERSION_OTP_MAGIC && block.header.index == kBoardBlock) return block.hw_target;
    return version_get_target(version_get());
}

} // namespace

extern "C" {

void quor_hal_version_init(void) {
    g_hw_target = board_hw_target();
    g_initialised = true;
}

uint8_t quor_hal_version_get_hw_target(void) { return g_initialised ? g_hw_target : board_hw_target(); }

bool quor_hal_version_check_target_match(void) {
    return quor_hal_version_get_hw_target() == version_get_target(version_get());
}

} // extern "C"
