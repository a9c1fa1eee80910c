// Test-side helpers over the storage API on the simulated card (firmware
// threads only): what a folder holds, and the free space of "/ext".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "applications/services/storage/storage.h"

namespace toolbox_test {

// Every folder and file below `root`, by path relative to it: folders end
// with "/" and map to "", files map to their bytes.
std::map<std::string, std::string> card_tree(Storage *storage, const std::string &root);

// Bytes free on "/ext".
uint64_t card_free_space(Storage *storage);
// A new file of `bytes` bytes that takes its clusters without writing them.
void card_reserve(Storage *storage, const char *path, uint64_t bytes);

} // namespace toolbox_test
