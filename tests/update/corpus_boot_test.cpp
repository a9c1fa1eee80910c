// The hostile-package corpus booted whole: each case staged on a card, the
// device booted in update mode. A refused package ends on its error text
// with nothing erased or written outside "/ext", the package and the session
// file kept; one that installs does so with its hostile parts skipped.
#include <algorithm>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "lib/toolbox/update_lib/session/update_session.h"
#include "tests/update/hostile_corpus.h"
#include "tests/update/testing/update_device.h"

namespace update_corpus {

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

namespace {

using update_device::Boot;
using update_device::Device;

// Files a clean-up that reached outside "/ext" would remove.
const std::map<std::string, Bytes> kBait = {{"/bkp/y", update_device::bytes("backup")},
                                            {"/bkp/recovery/x", update_device::bytes("recovery")}};

bool logged(const Boot &boot, const std::string &text) { return boot.log.find(text) != std::string::npos; }

class HostileCorpusBoot : public testing::TestWithParam<Case> {};

TEST_P(HostileCorpusBoot, ends_as_it_must_and_changes_nothing_it_was_not_asked_to) {
    const Case &c = GetParam();
    Device device(update_device::scratch("corpus"));
    for(const auto &[path, data] : kBait) device.put(path, data);
    for(const auto &[path, data] : c.card) device.put(path, data);
    const std::string backup = device.partition_digest(1);

    const Boot boot = device.boot("--boot-mode update");
    EXPECT_EQ(device.partition_digest(1), backup) << "/bkp is untouched";
    EXPECT_EQ(device.fsck(2).value_or(""), "");
    const Bytes flash = device.flash();
    const bool erased = std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; });
    if(c.stop == Stop::None) {
        EXPECT_EQ(boot.status, update_device::kReset) << boot.errors << boot.log;
        // The percentage stays where the last step left it.
        EXPECT_NE(boot.log.find("%: Restarting...", boot.log.find("[UpdateExecutor] Stage 12, ")), std::string::npos)
            << boot.log;
        EXPECT_FALSE(device.get(UPDATE_SESSION_FILE_PATH)) << "deleted after the update";
        for(const std::string &name : c.cleanup) EXPECT_FALSE(device.get("/ext/" + name)) << name;
        EXPECT_TRUE(device.get("/ext/fonts/a.font")) << "the archive is unpacked";
        return;
    }
    // A failure stays on its screen: the run goes idle, it neither resets
    // nor halts.
    EXPECT_EQ(boot.status, update_device::kIdle) << boot.errors << boot.log;
    EXPECT_TRUE(logged(boot, "[UpdateExecutor] Stage 13, ")) << boot.log;
    const std::size_t error = boot.log.find("[UpdateExecutor] Stage 13, ");
    EXPECT_NE(boot.log.find(": " + c.worker_error + " #[", error), std::string::npos) << boot.log.substr(error, 120);
    for(const auto &[path, data] : c.card) {
        EXPECT_TRUE(device.get(path) == data) << path << " is kept as it was";
    }
    const bool flashed = c.stop == Stop::TarEntry;
    EXPECT_EQ(erased, !flashed) << (flashed ? "the firmware went in before the archive" : "nothing is erased");
    for(const auto &[path, data] : device.files("/ext")) {
        EXPECT_TRUE(c.card.count(path) != 0 || path == UPDATE_SESSION_FILE_PATH) << path << " was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileCorpusBoot, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

} // namespace
} // namespace update_corpus
