// The worker on a fresh simulated device with the storage service and a
// card: the state it publishes, and each failure it can meet with the error
// text it shows. (Successful runs end in a reset: they are whole boots, in
// tests/update.)
#include "applications/system/updater/update_executor/worker/update_executor_task.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/storage/testing/storage_fixture.h"
#include "hal/version/version.h"
#include "lib/toolbox/crc32/crc32.h"
#include "quor/core/log/log.h"
#include "quor/core/record/record.h"
#include "sim/models/flash/flash_model.h"
#include "sim/models/sdmmc/sdmmc_model.h"
#include "sim/testing/firmware_test.h"
#include "tools/pack/dfuse_writer.h"
#include "tools/pack/resource_archive.h"
#include "version/version.h"

using namespace storage_testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBase = 0x08000000u;
// The tests name files as the card has them, under "1:/"; the firmware reaches the same files
// under "/ext".
constexpr const char *kDfu = "1:/update/pkg/firmware.dfu";

// Each byte differs from its neighbour, and the (i >> 8) term shifts every block of 256: with seed
// 1 the bytes start 1, 14, 27, and byte 256 is 2 where byte 0 is 1. A block copied to the wrong
// place therefore shows in a compare.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for(std::size_t i = 0; i < size; i++) out[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
    return out;
}

std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Written to the package as stage.bin and also summed for the manifest's checksum, so both have to
// use this one value.
const Bytes kStage = pattern(1000, 9);

Bytes firmware(std::size_t size) { return dfuse::build({dfuse::Target{0, "Internal Flash", {{kBase, pattern(size, 1)}}}}); }

// With all four flags on, the manifest alone decides which parts a test runs.
const std::string kSessionAllParts = "{\"do_update_u5_firmware\": true, \"do_update_917_firmware\": true, "
                                     "\"do_update_917_radio_stack\": true, \"do_update_resources\": true}";

// Which parts the manifest names, as "updater_*" keys to file names.
using Parts = std::map<std::string, std::string>;

const Parts kAllParts = {{"updater_dfu", "firmware.dfu"},
                         {"updater_sil_fw", "coproc.rps"},
                         {"updater_sil_radio_fw", "radio.rps"},
                         {"updater_resources", "resources.tar"}};

std::string manifest(const Parts &parts) {
    // Takes the target of the running build, so the manifest fits whatever target the tests are
    // built for.
    std::string json = "{\"version\": 1, \"target\": " + std::to_string(version_get_target(version_get())) +
                       ", \"updater_stage\": \"stage.bin\", \"updater_stage_crc32\": " +
                       std::to_string(crc32_calc_buffer(0, kStage.data(), kStage.size()));
    for(const auto &[key, file] : parts) json += ", \"" + key + "\": \"" + file + "\"";
    return json + "}";
}

// A package of the named parts, each file present, on a fresh card.
std::map<std::string, std::string> package(const Parts &parts) {
    std::map<std::string, std::string> files = {{"1:/.sys_update.txt", "/ext/update/pkg/update.json"},
                                                {"1:/.update_session.json", kSessionAllParts},
                                                {"1:/update/pkg/update.json", manifest(parts)},
                                                {"1:/update/pkg/stage.bin", text(kStage)}};
    for(const auto &[key, file] : parts) {
        // Only the firmware is a real image. The other parts hold a line such as "part radio.rps",
        // which is enough for the check that the file exists; unpacked as an archive, such a file
        // fails.
        files["1:/update/pkg/" + file] = key == "updater_dfu" ? text(firmware(20000)) : "part " + file;
    }
    return files;
}

struct Published {
    std::string status;
    int stage;
    int percent;
    UpdateExecutorTaskState state; // its numbers; the status is above
};

// Called on the worker thread after each published state.
using Hook = std::function<void(const UpdateExecutorTaskState &)>;

struct Context {
    UpdateExecutorTask *task;
    std::vector<Published> *states;
    const Hook *hook;
};

void on_progress(const char *status, UpdateExecutorTaskStage stage, uint8_t percent, void *context) {
    Context &c = *static_cast<Context *>(context);
    // A copy, since the worker goes on changing its state. The status pointer is cleared because
    // the string belongs to the task and is freed with it.
    UpdateExecutorTaskState state = *update_executor_task_get_state(c.task);
    state.status = nullptr;
    c.states->push_back({status, stage, percent, state});
    // Runs after the state is stored and before the worker goes on, so what a hook does to the
    // card or the flash takes effect at that exact point of the run. An empty hook is skipped.
    if(*c.hook) (*c.hook)(state);
}

// Runs the worker to its end on a card holding `files`; it must fail, since
// a success resets the device. `before` runs on the device first.
std::vector<Published> run_worker(const std::map<std::string, std::string> &files, const Hook &hook = {},
                                  const std::function<void()> &before = {}) {
    card_make_layout();
    for(const auto &[path, data] : files) card_put(path, data);
    std::vector<Published> states;
    run_with_storage([&](Storage *, PowerService &) {
        if(before) before();
        UpdateExecutorTask *task = update_executor_task_alloc();
        Context context{task, &states, &hook};
        update_executor_task_set_progress_callback(task, on_progress, &context);
        update_executor_task_start(task);
        // Joins the worker, so the run is over and `states` is complete before the locals that the
        // callback uses go away. Nothing else here waits for the thread.
        update_executor_task_free(task);
    });
    return states;
}

struct FailureCase {
    const char *name;
    std::map<std::string, std::string> files;
    std::string shown; // the last status published
    Hook hook = {};
    std::function<void()> before = {};
    bool pulls_the_card = false;
};

void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

// Takes the map by value, so the package passed in stays as it was. An entry already there is
// replaced, a new one added.
std::map<std::string, std::string> with(std::map<std::string, std::string> files, const std::string &path,
                                        const std::string &data) {
    files[path] = data;
    return files;
}

std::map<std::string, std::string> without(std::map<std::string, std::string> files, const std::string &path) {
    files.erase(path);
    return files;
}

// `at` must lie inside the file. The length stays the same, so a flip in the payload leaves the
// structure whole and breaks only the checksum.
Bytes flipped(Bytes file, std::size_t at) {
    file[at] ^= 0x40;
    return file;
}

// Once, when the worker reaches `stage` at `progress` or more.
Hook at(int stage, int progress, std::function<void()> action) {
    // A hook is copied along with the case that holds it; the shared flag makes all its copies
    // count as one, so the action happens once.
    auto done = std::make_shared<bool>(false);
    return [=](const UpdateExecutorTaskState &state) {
        // Tests for at least `progress`, as the worker may step over the exact value. Another
        // stage does not match, whatever its progress.
        if(*done || state.stage != stage || state.stage_progress < progress) return;
        *done = true;
        action();
    };
}

const Parts kFirmwareOnly = {{"updater_dfu", "firmware.dfu"}};
const Parts kFirmwareAndResources = {{"updater_dfu", "firmware.dfu"}, {"updater_resources", "resources.tar"}};

class UpdateWorkerFailure : public testing::TestWithParam<FailureCase> {};

// The pair in brackets at the end of the text proves the stage and progress at which the run
// stopped, not just the kind of failure.
TEST_P(UpdateWorkerFailure, shows_the_error_of_its_stage_and_keeps_every_file_of_the_update) {
    const FailureCase &c = GetParam();
    const std::vector<Published> states = run_worker(c.files, c.hook, c.before);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().stage, UpdateExecutorTaskStageError);
    EXPECT_EQ(states.back().status, c.shown);
    EXPECT_EQ(std::count_if(states.begin(), states.end(), [](const Published &p) { return p.stage == 13; }), 1);
    // A card pulled out of the slot cannot be read back.
    if(!c.pulls_the_card) {
        for(const auto &[path, data] : c.files) EXPECT_TRUE(card_get(path) == data) << path << " is kept";
    }
}

// The rows follow the order of the checks in a run. The figures in brackets are stage and
// progress: the marks 5 to 90 for stage 1, then how far the later stage had come. An empty or
// five-byte firmware file is reported as a checksum mismatch at 100, not as a read error. The
// hooks at 2-0, 2-50 and 4-0 cause their fault in the middle of a run, after the earlier checks
// have passed.
INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateWorkerFailure,
    testing::Values(
        FailureCase{"hw_version_mismatch", package(kFirmwareOnly), "HW version mismatch\n#[1-5]", {},
                    [] {
                        QuorHalVersionOtp1 block = {};
                        block.header = {QUOR_HAL_VERSION_OTP_MAGIC, 1, 1, 0};
                        // One above the build's own target, so the hardware does not match the
                        // firmware.
                        block.hw_target = static_cast<std::uint8_t>(version_get_target(version_get()) + 1);
                        std::memcpy(flash_model::otp().data(), &block, sizeof block);
                    }},
        FailureCase{"no_pointer_file", without(package(kFirmwareOnly), "1:/.sys_update.txt"),
                    "Manifest pointer error\n#[1-15]"},
        FailureCase{"manifest_not_json", with(package(kFirmwareOnly), "1:/update/pkg/update.json", "{\"version\""),
                    "Manifest load error\n#[1-25]"},
        FailureCase{"no_dfu_file", without(package(kFirmwareOnly), kDfu), "No DFU file\n#[1-55]"},
        FailureCase{"no_coprocessor_file", without(package(kAllParts), "1:/update/pkg/coproc.rps"),
                    "No 917 FW file\n#[1-65]"},
        FailureCase{"no_radio_file", without(package(kAllParts), "1:/update/pkg/radio.rps"), "No NWP FW file\n#[1-75]"},
        FailureCase{"no_resources_file", without(package(kAllParts), "1:/update/pkg/resources.tar"),
                    "No Resources file\n#[1-90]"},
        FailureCase{"card_gone_before_the_dfu_file_opens", package(kFirmwareOnly), "Failed to open DFU file\n#[2-0]",
                    at(2, 0, [] { sdmmc_model::remove_card(); }), {}, true},
        FailureCase{"dfu_file_unreadable_half_way", with(package(kFirmwareOnly), kDfu, text(firmware(60000))),
                    "DFU file read error\n#[2-50]", at(2, 50, [] { sdmmc_model::remove_card(); }), {}, true},
        FailureCase{"dfu_crc_wrong", with(package(kFirmwareOnly), kDfu, text(flipped(firmware(20000), 5000))),
                    "DFU file CRC mismatch\n#[2-100]"},
        FailureCase{"dfu_file_empty", with(package(kFirmwareOnly), kDfu, ""), "DFU file CRC mismatch\n#[2-100]"},
        FailureCase{"dfu_file_tiny", with(package(kFirmwareOnly), kDfu, "DfuSe"), "DFU file CRC mismatch\n#[2-100]"},
        FailureCase{"dfu_element_not_page_aligned",
                    with(package(kFirmwareOnly), kDfu,
                         text(dfuse::build({dfuse::Target{0, "", {{kBase + 4096, pattern(100, 2)}}}}))),
                    "Flash write error\n#[3-0]"},
        FailureCase{"flash_differs_after_programming", package(kFirmwareOnly), "Flash compare error\n#[4-40]",
                    // A byte of page 1: page 0 is 40 % of the 20000 bytes compared.
                    at(4, 0, [] { flash_model::memory()[12345] ^= 0x01; })},
        FailureCase{"archive_not_a_tar",
                    with(package(kFirmwareAndResources), "1:/update/pkg/resources.tar", std::string(1024, 'x')),
                    "SD unpack error\n#[11-0]"}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// The archive is there for the check in stage 1 and goes at the end of stage 4. The text must name
// stage 11, so that stage has to be current before the archive is opened.
TEST(UpdateWorkerResources, an_archive_gone_after_the_checks_fails_as_the_unpack_not_as_the_stage_before) {
    const std::vector<Published> states = run_worker(package(kFirmwareAndResources), at(4, 100, [] {
        // The hook runs while the storage service is up, so the file is deleted through the
        // service, with an "/ext" path, and not on the card directly.
        Storage *storage = static_cast<Storage *>(quor_record_open("storage"));
        EXPECT_EQ(storage_common_remove(storage, "/ext/update/pkg/resources.tar"), FSE_OK);
        quor_record_close("storage");
    }));
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().status, "SD unpack error\n#[11-0]");
}

TEST(UpdateWorkerResources, the_old_set_goes_files_first_then_folders_deepest_first_and_the_update_stays) {
    const std::string hash = "00112233445566778899aabbccddeeff";
    std::map<std::string, std::string> files = package({{"updater_resources", "resources.tar"}});
    files["1:/update/pkg/resources.tar"] = "not an archive";
    // Five F and four D lines, with a blank and an unknown one among them that must be passed
    // over. Folder a is listed before a/b, so removing in list order would meet a folder that is
    // not empty. "UPDATE//Pkg" differs from the package folder in case and slashes and must still
    // be recognised.
    files["1:/Manifest"] = "V:1\nD:kept\nD:a\n\nX:unknown\nD:a/b\nF:" + hash + ":1:a/b/x\nF:" + hash + ":1:a/y\nF:" +
                           hash + ":1:UPDATE//Pkg/update.json\nF:" + hash + ":1:.update_session.json\nF:" + hash +
                           ":1:gone\nD:update/pkg\n";
    files["1:/a/b/x"] = "x";
    files["1:/a/y"] = "y";
    files["1:/kept/z"] = "not listed";
    const std::vector<Published> states = run_worker(files, {}, [] { quor_log_set_level(QuorLogLevelDebug); });
    // Each stage starts with two zeros, one from entering it and one from its first entry. After
    // that, file n of five shows n * 100 / 6, so n = 2 gives 33, and folder n of four shows n *
    // 100 / 5, so n = 2 gives 40.
    std::vector<std::pair<int, int>> cleanup;
    for(const Published &p : states) {
        if(p.stage == 9 || p.stage == 10) cleanup.emplace_back(p.stage, p.state.stage_progress);
    }
    // Counts start at 1: five files give 0, 16, 33, 50, 66; four folders 0, 20, 40, 60.
    EXPECT_EQ(cleanup, (std::vector<std::pair<int, int>>{{9, 0}, {9, 0}, {9, 16}, {9, 33}, {9, 50}, {9, 66}, {10, 0},
                                                          {10, 0}, {10, 20}, {10, 40}, {10, 60}}));
    EXPECT_EQ(states.back().status, "SD unpack error\n#[11-0]") << "the archive is not one";
    EXPECT_EQ(card_get("1:/a/y"), "error 5") << "a/y and its folder are gone";
    EXPECT_EQ(card_get("1:/kept/z"), "not listed");
    EXPECT_EQ(card_get("1:/update/pkg/update.json"), files["1:/update/pkg/update.json"]);
    EXPECT_EQ(card_get("1:/.update_session.json"), kSessionAllParts);
    const std::string log = firmware_test::log_output();
    // The \r ends the log line, so the second search finds folder a itself and not a/b.
    EXPECT_LT(log.find("Removing folder /ext/a/b"), log.find("Removing folder /ext/a\r"));
    EXPECT_NE(log.find("[W][UpdExecTask] \033[0m/ext/UPDATE//Pkg/update.json is part of the update, kept"),
              std::string::npos);
    // Failed removals are logged and the clean-up goes on.
    EXPECT_NE(log.find("[E][UpdExecTask] \033[0m/ext/gone remove failed, cause file/dir not exist\r"), std::string::npos);
    EXPECT_NE(log.find("[E][UpdExecTask] \033[0m/ext/kept remove failed, cause access denied\r"), std::string::npos)
        << "a folder with files the list does not name stays";
}

// Three entries aim at the update's own files, one written with "./", one in capitals and one
// plainly. They must be passed over without ending the run, because fonts/a.font after them still
// has to arrive.
TEST(UpdateWorkerResources, an_archive_unpacks_over_none_of_the_updates_files) {
    std::map<std::string, std::string> files = package({{"updater_resources", "resources.tar"}});
    // The last entry is refused, so the run ends before the reset.
    const Bytes archive = resource_archive::ustar({{"./update/pkg/update.json", false, Bytes(5, 'm')},
                                                   {".UPDATE_SESSION.json", false, Bytes(5, 's')},
                                                   {".sys_update.txt", false, Bytes(5, 'p')},
                                                   {"fonts/a.font", false, Bytes(5, 'f')},
                                                   {"../escape", false, Bytes(5, 'e')}},
                                                  1700000000);
    files["1:/update/pkg/resources.tar"] = text(archive);
    const std::vector<Published> states = run_worker(files);
    // The progress at which the last entry is refused is not fixed here, so the text is built from
    // the final state, where an error leaves the stage progress unchanged.
    EXPECT_EQ(states.back().status, "SD unpack error\n#[11-" + std::to_string(states.back().state.stage_progress) + "]");
    for(const char *kept : {"1:/update/pkg/update.json", "1:/.update_session.json", "1:/.sys_update.txt"}) {
        EXPECT_EQ(card_get(kept), files[kept]) << kept;
    }
    EXPECT_EQ(card_get("1:/fonts/a.font"), "fffff") << "the other entries are unpacked";
}

// The clean-up stages weigh 21 and 14 and the unpacking 73. The first two count in the total
// although they do not run here, and they count as done once stage 11 begins.
TEST(UpdateWorkerProgress, a_resources_only_run_weighs_108_points_and_skips_the_clean_up_without_an_old_manifest) {
    const std::vector<Published> states = run_worker(package({{"updater_resources", "resources.tar"}}));
    std::vector<int> stages;
    for(const Published &p : states) {
        // Keeps one entry for a row of updates in the same stage, so only the changes of stage are
        // compared.
        if(stages.empty() || stages.back() != p.stage) stages.push_back(p.stage);
    }
    EXPECT_EQ(stages, (std::vector<int>{1, 11, 13}));
    // The first state of stage 11 has progress 0, so its percentage comes from the stages before
    // it alone.
    const auto unpack = std::find_if(states.begin(), states.end(), [](const Published &p) { return p.stage == 11; });
    ASSERT_NE(unpack, states.end());
    EXPECT_EQ(unpack->state.total_progress_points, 108u);
    EXPECT_EQ(unpack->percent, 32) << "(21 + 14) * 100 / 108";
    EXPECT_EQ(unpack->status, "Extracting resources");
}

TEST(UpdateWorkerProgress, all_four_parts_weigh_410_points_and_the_percentage_follows_the_stage_weights) {
    // The DfuSe file's CRC is wrong: the run ends in stage 2, after its
    // progress went all the way.
    const std::vector<Published> states =
        run_worker(with(package(kAllParts), kDfu, text(flipped(firmware(20000), 3000))));
    const auto check = std::find_if(states.begin(), states.end(), [](const Published &p) { return p.stage == 2; });
    ASSERT_NE(check, states.end());
    EXPECT_EQ(check->state.total_progress_points, 410u);
    // The 2 is the preparation, which is in every run; the others are the four parts.
    EXPECT_EQ(check->state.groups, 2u | 4u | 8u | 16u | 32u);
    EXPECT_EQ(check->percent, 0);
    // The last state is the error, so the one before it shows how far stage 2 got.
    const Published &end = *std::prev(states.end(), 2);
    EXPECT_EQ(end.state.stage_progress, 100);
    EXPECT_EQ(end.percent, 13 * 100 / 410) << "stage 2 done: its 13 points of 410";
    EXPECT_EQ(states.back().percent, end.percent) << "an error keeps the percentage";
}

// Drives the setter directly and never starts the thread, so the callback runs on the calling
// thread, inside each call.
TEST(UpdateWorkerProgress, the_first_error_stays_and_a_second_publishes_nothing) {
    card_make_layout();
    run_with_storage([](Storage *, PowerService &) {
        UpdateExecutorTask *task = update_executor_task_alloc();
        std::vector<Published> states;
        const Hook none;
        Context context{task, &states, &none};
        update_executor_task_set_progress_callback(task, on_progress, &context);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 25);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
        // Neither this call nor the next may publish: five calls give three states.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 50);
        ASSERT_EQ(states.size(), 3u);
        EXPECT_EQ(states[0].percent, 1) << "no points yet: 1";
        EXPECT_EQ(states[2].status, "Manifest load error\n#[1-25]");
        // Neither the 0 passed with the error nor the later 50 replaces the 25.
        EXPECT_EQ(update_executor_task_get_state(task)->stage_progress, 25);
        EXPECT_NE(firmware_test::log_output().find("[I][UpdExecWorker] \033[0mStage 13, progress 0\r\n"),
                  std::string::npos);
        update_executor_task_free(task);
    });
}

} // namespace
