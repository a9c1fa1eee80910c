// Counts the card blocks the firmware moves, where the disk glue hands them
// to the card driver: linking card_blocks wraps the driver's two transfer
// calls.
#pragma once

#include <cstdint>

namespace card_blocks {

struct Counts {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};

// Since the start or the last reset.
Counts counts();
void reset();

} // namespace card_blocks
