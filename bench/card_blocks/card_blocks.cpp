#include "bench/card_blocks/card_blocks.h"

#include "hal/sdmmc/sdmmc.h"

namespace {
card_blocks::Counts moved;
}

namespace card_blocks {

Counts counts() { return moved; }
void reset() { moved = {}; }

} // namespace card_blocks

extern "C" {
QuorHalSdError __real_quor_hal_sdmmc_read_blocks(uint8_t *, uint32_t, uint32_t, size_t);
QuorHalSdError __real_quor_hal_sdmmc_write_blocks(const uint8_t *, uint32_t, uint32_t, size_t);

QuorHalSdError __wrap_quor_hal_sdmmc_read_blocks(uint8_t *buffer, uint32_t address, uint32_t count, size_t timeout) {
    moved.read += count;
    return __real_quor_hal_sdmmc_read_blocks(buffer, address, count, timeout);
}

QuorHalSdError __wrap_quor_hal_sdmmc_write_blocks(const uint8_t *buffer, uint32_t address, uint32_t count,
                                                  size_t timeout) {
    moved.written += count;
    return __real_quor_hal_sdmmc_write_blocks(buffer, address, count, timeout);
}
}
