// Test side: the byte strings the co-processor's tests send and compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sl_updater_testing {

using Bytes = std::vector<std::uint8_t>;

// The same `size` bytes for the same seed on every run.
inline Bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for(auto &byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace sl_updater_testing
