// Whole boots of the firmware (kelmora-sim) on packages that kelmora-pack
// makes and stages: the update runs from the manifest to the reset, and the
// device then holds what the package says and nothing else changed.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/toolbox/host_support.h"
#include "tests/update/testing/update_device.h"
#include "tests/update/testing/update_scenario.h"

namespace {

namespace fs = std::filesystem;
using update_device::Boot;
using update_device::Bytes;
using update_device::Device;
using update_device::bytes;

constexpr const char *kPackage = "/ext/update/pkg";

std::string quoted(const fs::path &path) { return toolbox_test::shell_quoted(path); }

// The worker's stages in the order the log shows them, each once.
std::vector<int> stages(const std::string &log) {
    static const std::string kLine = "[UpdExecWorker] Stage ";
    std::vector<int> found;
    for(std::size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) {
        const int stage = std::stoi(log.substr(at + kLine.size()));
        if(found.empty() || found.back() != stage) found.push_back(stage);
    }
    return found;
}

bool logged(const Boot &boot, const std::string &text) { return boot.log.find(text) != std::string::npos; }

// A package folder made by kelmora-pack from the given inputs.
struct Package {
    toolbox_test::TempDir dir;
    Bytes firmware = toolbox_test::random_bytes(1, 20000);
    Bytes stage = toolbox_test::random_bytes(2, 3000);

    fs::path folder() const { return dir.path() / "pkg"; }

    void build(const std::string &options = "") const {
        toolbox_test::write_file(dir.path() / "fw.bin", firmware);
        toolbox_test::write_file(dir.path() / "stage.bin", stage);
        toolbox_test::run_command(std::string(KELMORA_PACK_TOOL) + " build " + quoted(folder()) + " --firmware " +
                                  quoted(dir.path() / "fw.bin") + " --stage " + quoted(dir.path() / "stage.bin") + " " +
                                  options);
    }
    void put(const Device &device, const std::string &options = "") const {
        toolbox_test::run_command(std::string(KELMORA_PACK_TOOL) + " put " + quoted(device.card()) + " " +
                                  quoted(folder()) + " --as " + kPackage + " " + options);
    }
};

// Flash as a firmware image at the flash base leaves it: the image, then
// erased bytes.
void expect_flash_holds(const Device &device, const Bytes &image) {
    const Bytes flash = device.flash();
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "the image is in flash";
    EXPECT_TRUE(std::all_of(flash.begin() + std::ptrdiff_t(image.size()), flash.end(), [](auto b) { return b == 0xFF; }))
        << "the rest is erased";
}

TEST(UpdateInstall, a_firmware_package_installs_the_device_resets_and_then_boots_with_nothing_to_install) {
    Device device(update_device::scratch("firmware"));
    Package package;
    package.build();
    package.put(device);
    const std::string bkp = device.partition_digest(1);

    const Boot update = device.boot("--boot-mode update");
    EXPECT_EQ(update.status, update_device::kReset) << update.errors << update.log;
    EXPECT_EQ(stages(update.log), (std::vector<int>{1, 2, 3, 4, 12}));
    EXPECT_TRUE(logged(update, "[I][UpdateExecutor] Stage 12, 100%: Restarting...\r\n")) << update.log;
    expect_flash_holds(device, package.firmware);
    EXPECT_FALSE(device.get("/ext/.update_session.json")) << "the session file is deleted";
    EXPECT_EQ(device.get("/ext/.sys_update.txt"), bytes(std::string(kPackage) + "/update.json"));
    EXPECT_TRUE(device.get(std::string(kPackage) + "/firmware.dfu"));
    EXPECT_EQ(device.partition_digest(1), bkp) << "/bkp is untouched";
    EXPECT_EQ(device.fsck(2).value_or(""), "");

    const Boot normal = device.boot("--boot-mode normal --idle-exit 1000");
    EXPECT_EQ(normal.status, update_device::kIdle) << normal.errors;
    EXPECT_TRUE(logged(normal, "[I][UpdateExecutor] Not in update mode: nothing to install\r\n")) << normal.log;
    EXPECT_TRUE(stages(normal.log).empty());
    expect_flash_holds(device, package.firmware);
}

TEST(UpdateInstall, firmware_and_resources_replace_the_old_set_and_the_users_files_stay) {
    Device device(update_device::scratch("resources"));
    toolbox_test::TempDir work;
    const update_scenario::Expected expected =
        update_scenario::stage(update_scenario::small(), device, work.path() / "inputs");
    const std::string bkp = device.partition_digest(1);
    const Boot update = device.boot("--boot-mode update");
    EXPECT_EQ(update.status, update_device::kReset) << update.errors << update.log;
    EXPECT_EQ(stages(update.log), (std::vector<int>{1, 2, 3, 4, 9, 10, 11, 12}));
    EXPECT_EQ(update_scenario::compare(device, expected), "");
    EXPECT_EQ(device.partition_digest(1), bkp);
    EXPECT_EQ(device.fsck(2).value_or(""), "");
}

TEST(UpdateInstall, the_coprocessors_two_images_go_through_its_boot_loader_and_the_session_file_chooses_the_parts) {
    Device device(update_device::scratch("coprocessor"));
    Package package;
    const Bytes radio = toolbox_test::random_bytes(3, 40000), application = toolbox_test::random_bytes(4, 25000);
    toolbox_test::write_file(package.dir.path() / "radio.rps", radio);
    toolbox_test::write_file(package.dir.path() / "coproc.rps", application);
    package.build("--radio " + quoted(package.dir.path() / "radio.rps") + " --coproc " +
                  quoted(package.dir.path() / "coproc.rps"));
    package.put(device, "--only radio,coproc");

    const Boot update = device.boot("--boot-mode update");
    EXPECT_EQ(update.status, update_device::kReset) << update.errors << update.log;
    EXPECT_EQ(stages(update.log), (std::vector<int>{1, 5, 6, 7, 8, 12}));
    EXPECT_TRUE(device.coprocessor_image("nwp") == radio) << "the radio stack is installed";
    EXPECT_TRUE(device.coprocessor_image("m4") == application) << "the application is installed";
    const Bytes flash = device.flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](auto b) { return b == 0xFF; }))
        << "the session file left the main-MCU firmware out";
    EXPECT_FALSE(device.get("/ext/.update_session.json"));
}

TEST(UpdateInstall, a_session_file_disabling_every_part_goes_straight_to_the_end_at_1_percent) {
    Device device(update_device::scratch("nothing_enabled"));
    Package package;
    package.build();
    package.put(device);
    device.put("/ext/.update_session.json", bytes("{\"do_update_u5_firmware\": false, \"do_update_917_firmware\": false, "
                                                  "\"do_update_917_radio_stack\": false, \"do_update_resources\": false}"));
    const Boot update = device.boot("--boot-mode update");
    EXPECT_EQ(update.status, update_device::kReset) << update.errors << update.log;
    EXPECT_EQ(stages(update.log), (std::vector<int>{1, 12}));
    // A run of no points shows 1 % throughout.
    EXPECT_TRUE(logged(update, "[I][UpdateExecutor] Stage 12, 1%: Restarting...\r\n")) << update.log;
    const Bytes flash = device.flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](auto b) { return b == 0xFF; }));
    EXPECT_FALSE(device.get("/ext/.update_session.json")) << "deleted after the run";
}

struct CoprocessorFault {
    const char *fault;
    const char *shown;
};

class UpdateCoprocessorFault : public testing::TestWithParam<CoprocessorFault> {};

TEST_P(UpdateCoprocessorFault, a_coprocessor_that_fails_every_attempt_ends_the_update_on_its_error) {
    Device device(update_device::scratch("coprocessor_fault"));
    Package package;
    toolbox_test::write_file(package.dir.path() / "radio.rps", toolbox_test::random_bytes(5, 5000));
    package.build("--radio " + quoted(package.dir.path() / "radio.rps"));
    package.put(device, "--only radio");
    // The boot loader's silence lasts 3 s per attempt, longer than the
    // runner's default idle exit.
    const Boot update = device.boot(std::string("--boot-mode update --idle-exit 5000 --coproc-fault ") + GetParam().fault);
    EXPECT_EQ(update.status, update_device::kIdle) << update.errors;
    EXPECT_TRUE(logged(update, std::string("[UpdateExecutor] Stage 13, ") + GetParam().shown)) << update.log;
    EXPECT_TRUE(device.get("/ext/.update_session.json")) << "kept for another try";
}

INSTANTIATE_TEST_SUITE_P(Faults, UpdateCoprocessorFault,
                         testing::Values(CoprocessorFault{"silent", "0%: NWP write error #[5-0]"},
                                         CoprocessorFault{"fail-always", "74%: NWP install error #[6-"}),
                         [](const auto &info) {
                             std::string name = info.param.fault;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
