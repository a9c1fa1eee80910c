// An update as the whole-boot tests and the power-cut sweep stage it: a
// package made by the package builder (a firmware image and a resource
// folder), and a card that already holds an earlier resource set with its
// Manifest and files of the user's that no Manifest lists. What the device
// must hold once the update went through follows from the inputs alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "tests/update/testing/update_device.h"

namespace update_scenario {

using update_device::Bytes;

struct Scenario {
    Bytes firmware;                              // raw, at the flash base
    std::map<std::string, Bytes> resources;      // the new set, by path below /ext
    std::map<std::string, Bytes> old_resources;  // the earlier set, by path below /ext, all in its Manifest
    std::set<std::string> old_folders;           // its folders, below /ext, in its Manifest
    std::map<std::string, Bytes> user_files;     // card paths no Manifest lists
};

// A few KiB of firmware and a handful of files.
Scenario small();
// 1 MiB of firmware and 600 files of 8 MiB in all.
Scenario realistic();

constexpr const char *kPackage = "/ext/update/pkg";

// What the update must leave.
struct Expected {
    Bytes flash;                         // all 4 MiB
    std::map<std::string, Bytes> files;  // everything below /ext, by card path
    std::set<std::string> folders;       // every folder below /ext
};

// Writes the inputs under `work`, builds the package there and stages the
// card: the earlier set with its Manifest, the user's files, then the
// package with its pointer file (no session file: every part installs).
Expected stage(const Scenario &scenario, const update_device::Device &device, const std::filesystem::path &work);

// Empty when the device holds what `expected` says, else what differs.
std::string compare(const update_device::Device &device, const Expected &expected);

} // namespace update_scenario
