// Power cuts during an update: the device loses power at one chosen point
// (an internal flash operation or a card block write, counted from boot),
// then boots in update mode again. That boot must complete the update: flash
// and "/ext" as the update says, "/bkp" unchanged, fsck.exfat finding
// nothing worse than lost clusters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/update/testing/update_device.h"
#include "tests/update/testing/update_scenario.h"

namespace power_cut_sweep {

struct CutPoint {
    const char *kind; // "flash-op" or "card-write", as kelmora-sim --power-cut names them
    std::uint64_t count;
};

std::string describe(const CutPoint &point);

// A staged update and the snapshot each boot starts from.
class Sweep {
  public:
    Sweep(const update_scenario::Scenario &scenario, const std::filesystem::path &folder);
    ~Sweep();
    Sweep(const Sweep &) = delete;
    Sweep &operator=(const Sweep &) = delete;

    // Empty when the update without a cut ends in a reset with the device
    // as expected, else what went wrong.
    std::string check_uncut();
    // How many points of `kind` the update passes (found by cutting).
    std::uint64_t count(const char *kind);
    // Empty when the cut ends the first boot and the next completes the
    // update, else what went wrong.
    std::string cut_at(const CutPoint &point);

  private:
    std::string check_device();
    update_device::Device device_;
    std::filesystem::path pristine_;
    update_scenario::Expected expected_;
    std::string backup_digest_;
};

} // namespace power_cut_sweep
