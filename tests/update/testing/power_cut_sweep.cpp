/*
 * Stages an update once, keeps a copy of that device, and puts the copy back before each trial so
 * that trials do not affect one another. A trial boots in update mode with or without a cut, then
 * compares the device with what the scenario expects and with the backup partition's digest from
 * before the first update boot. Problems travel back as text, and an empty string means success.
 */
#include "tests/update/testing/power_cut_sweep.h"

namespace fs = std::filesystem;

namespace power_cut_sweep {
namespace {

const std::string kUpdate = "--boot-mode update";

std::string ended(const update_device::Boot &boot) {
    // Takes the runner's last message, through the end of its error output.
    const std::size_t line = boot.errors.rfind("kelmora-sim: ");
    return "status " + std::to_string(boot.status) + (line == std::string::npos ? "" : ", " + boot.errors.substr(line));
}

} // namespace

std::string describe(const CutPoint &point) { return std::string(point.kind) + ":" + std::to_string(point.count); }

Sweep::Sweep(const update_scenario::Scenario &scenario, const fs::path &folder)
    : device_(folder / "device"), pristine_(folder / "pristine") {
    // Order matters: staging fills the device, then the digest and the snapshot record it before
    // an update boot changes anything.
    expected_ = update_scenario::stage(scenario, device_, folder / "inputs");
    backup_digest_ = device_.partition_digest(1);
    device_.save(pristine_);
}

// The parent is the folder given to the constructor, so this also removes the staging inputs and
// the device's folder.
Sweep::~Sweep() { fs::remove_all(pristine_.parent_path()); }

std::string Sweep::check_device() {
    std::string problems = update_scenario::compare(device_, expected_);
    if(device_.partition_digest(1) != backup_digest_) problems += "/bkp changed\n";
    if(const auto report = device_.fsck(2); report && !report->empty()) problems += "fsck: " + *report + "\n";
    return problems;
}

std::string Sweep::check_uncut() {
    device_.restore(pristine_);
    const update_device::Boot boot = device_.boot(kUpdate);
    if(boot.status != update_device::kReset) return "the update ended with " + ended(boot) + "\n" + boot.log;
    return check_device();
}

// Doubles `high` until a run is no longer cut, then halves the gap. With 5 points, 1, 2 and 4 cut
// and 8 does not; 6 does not and 5 does, so the result is 5. This relies on a run that reaches
// point n having passed all lower ones.
std::uint64_t Sweep::count(const char *kind) {
    auto cuts = [&](std::uint64_t n) {
        device_.restore(pristine_);
        return device_.boot(kUpdate + " --power-cut " + kind + ":" + std::to_string(n)).status == update_device::kPowerCut;
    };
    if(!cuts(1)) return 0;
    std::uint64_t low = 1, high = 2;
    while(cuts(high)) {
        low = high;
        high *= 2;
    }
    // The run is cut at `low` and not at `high`.
    while(high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (cuts(middle) ? low : high) = middle;
    }
    return low;
}

std::string Sweep::cut_at(const CutPoint &point) {
    device_.restore(pristine_);
    const update_device::Boot cut = device_.boot(kUpdate + " --power-cut " + describe(point));
    if(cut.status != update_device::kPowerCut) return "the cut boot ended with " + ended(cut);
    // No restore here: this boot must start from what the cut left behind.
    const update_device::Boot next = device_.boot(kUpdate);
    if(next.status != update_device::kReset) return "the boot after the cut ended with " + ended(next);
    return check_device();
}

} // namespace power_cut_sweep
