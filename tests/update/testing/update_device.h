// The simulated device as a user has it: a card image and a state folder
// (flash, backup SRAM, the co-processor's images) in a folder of their own,
// booted through kelmora-sim, and read back on the host through the FAT
// module. Host side only: no firmware runs in this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace update_device {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string &text);

// kelmora-sim's exit statuses.
constexpr int kIdle = 0;
constexpr int kReset = 3;
constexpr int kPowerCut = 6;

struct Boot {
    int status = -1;
    std::string log;    // the debug port
    std::string errors; // the runner's own lines
};

class Device {
  public:
    // Makes `folder` (which must not exist) with a 300 MiB card of the
    // device's layout and an empty state folder; removes it when destroyed.
    explicit Device(std::filesystem::path folder);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const std::filesystem::path &folder() const { return folder_; }
    std::filesystem::path card() const { return folder_ / "card.img"; }
    std::filesystem::path state() const { return folder_ / "state"; }

    // Card paths ("/ext/...", "/bkp/..."); put makes the folders.
    void put(const std::string &path, const Bytes &data) const;
    void remove(const std::string &path) const;
    std::optional<Bytes> get(const std::string &path) const;
    // Every file below `folder`, by full path, and every folder.
    std::map<std::string, Bytes> files(const std::string &folder) const;
    std::set<std::string> folders(const std::string &folder) const;

    // The 4 MiB of internal flash from 0x08000000 as the state folder keeps
    // them (erased when nothing was saved yet), and the one-time area.
    Bytes flash() const;
    // Sets identity block 1 of the one-time area as the next boot reads it.
    void provision_board(std::uint8_t hw_target) const;
    // The co-processor's installed radio stack or application ("nwp", "m4").
    Bytes coprocessor_image(const char *which) const;

    // A digest of a partition's bytes (1: /bkp, 2: /ext); holes read as zeros.
    std::string partition_digest(int partition) const;
    // fsck.exfat -n on a partition: empty when it finds nothing worse than
    // lost clusters, else its report; none without the tool.
    std::optional<std::string> fsck(int partition) const;

    // kelmora-sim on the card and state folder with the further `options`.
    Boot boot(const std::string &options) const;

    // The card and state folder copied to `to` and back.
    void save(const std::filesystem::path &to) const;
    void restore(const std::filesystem::path &from) const;

  private:
    std::filesystem::path folder_;
};

// A fresh folder name for a test's device, below the test temp folder.
std::filesystem::path scratch(const std::string &name);

} // namespace update_device
