// The worker's co-processor step with its three attempts, against the
// co-processor model, with the images on the simulated card and a stand-in
// for the worker's record.
#include "applications/system/updater/sl_updater/update_task_917.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include "applications/system/updater/sl_updater/testing/card_images.h"
#include "hal/serial_control/serial_control.h"
#include "sim/models/coprocessor/coprocessor_model.h"
#include "sim/testing/firmware_test.h"

// The worker's side as the step sees it: the current stage and progress, and
// the manifest with the two co-processor paths.
struct UpdateExecutorTask {
    std::uint8_t stage = 1;
    std::uint8_t stage_progress = 0;
    std::vector<std::pair<int, int>> stages;  // every stage change with its progress
    UpdateManifest *manifest = nullptr;
};

void update_executor_task_set_progress(UpdateExecutorTask *task, uint8_t stage, uint8_t progress) {
    if(stage != 0) {
        task->stage = stage;
        task->stages.emplace_back(stage, progress);
    }
    task->stage_progress = progress;
}

const UpdateManifest *update_executor_task_get_manifest(UpdateExecutorTask *task) { return task->manifest; }

namespace {

using coprocessor_model::Image;
using sl_updater_testing::Bytes;
using sl_updater_testing::random_bytes;
using sl_updater_testing::contains;
using storage_testing::PowerService;

constexpr const char *kRadioPath = "/ext/update/pkg/radio.rps";
constexpr const char *kAppPath = "/ext/update/pkg/m4.rps";

// The worker's error texts of the co-processor stages.
const std::map<int, std::string> kErrorTexts{
    {5, "NWP write error"}, {6, "NWP install error"}, {7, "917 FW write error"}, {8, "917 FW install error"}};

struct StepRun {
    bool installed;
    UpdateExecutorTask task;
};

StepRun run_step(bool stack) {
    quor_hal_serial_control_init();
    StepRun run{};
    run.task.manifest = updater_manifest_alloc();
    quor_string_set_str(run.task.manifest->updater_sil_fw, kAppPath);
    quor_string_set_str(run.task.manifest->updater_sil_radio_fw, kRadioPath);
    run.installed = update_task_write_917(&run.task, stack);
    updater_manifest_free(run.task.manifest);
    run.task.manifest = nullptr;
    return run;
}

TEST(UpdateTask917, radio_stack_installs_on_the_first_attempt) {
    const Bytes image = random_bytes(50000, 1);
    sl_updater_testing::put_images({{kRadioPath, image}});
    storage_testing::run_with_storage([&](Storage *, PowerService &) {
        const StepRun run = run_step(true);
        EXPECT_TRUE(run.installed);
        EXPECT_EQ(image, coprocessor_model::image(Image::RadioStack));
        EXPECT_EQ((std::vector<std::pair<int, int>>{{5, 0}, {6, 0}, {6, 100}}), run.task.stages);
        const std::string log = firmware_test::log_output();
        EXPECT_TRUE(contains(log, "Starting 917 NWP update from: /ext/update/pkg/radio.rps"));
        EXPECT_TRUE(contains(log, "Attempt 1/3 for 917 NWP update (baud_throttle_ratio: 0)"));
        EXPECT_TRUE(contains(log, "917 NWP flashed"));
        EXPECT_FALSE(contains(log, "Attempt 2/3"));
    });
}

TEST(UpdateTask917, a_failed_install_is_retried_at_the_next_speed_and_stays_in_the_install_stage) {
    const Bytes image = random_bytes(8000, 2);
    sl_updater_testing::put_images({{kAppPath, image}});
    storage_testing::run_with_storage([&](Storage *, PowerService &) {
        coprocessor_model::Faults faults;
        faults.failed_installs = 1;
        coprocessor_model::set_faults(faults);
        const StepRun run = run_step(false);
        EXPECT_TRUE(run.installed);
        EXPECT_EQ(image, coprocessor_model::image(Image::Application));
        EXPECT_EQ(460800u, coprocessor_model::last_transfer_rate());
        EXPECT_EQ((std::vector<std::pair<int, int>>{{7, 0}, {8, 0}, {8, 100}}), run.task.stages);
        EXPECT_TRUE(contains(firmware_test::log_output(), "917 FW update attempt 1 failed"));
        EXPECT_TRUE(contains(firmware_test::log_output(), "Attempt 2/3 for 917 FW update (baud_throttle_ratio: 1)"));
    });
}

struct FailureCase {
    const char *name;
    bool stack;
    coprocessor_model::Faults faults;
    bool image_present;
    int failed_stage;
    unsigned boot_loader_starts;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

coprocessor_model::Faults silent() {
    coprocessor_model::Faults faults;
    faults.silent = true;
    return faults;
}
coprocessor_model::Faults failing_installs() {
    coprocessor_model::Faults faults;
    faults.failed_installs = -1;
    return faults;
}

class UpdateTask917Failure : public testing::TestWithParam<FailureCase> {};

// The stage current at the failure is the one whose error text the worker shows.
TEST_P(UpdateTask917Failure, ends_in_the_stage_that_names_the_error) {
    const FailureCase c = GetParam();
    sl_updater_testing::Images images;
    if(c.image_present) images[c.stack ? kRadioPath : kAppPath] = random_bytes(2000, 3);
    sl_updater_testing::put_images(images);
    storage_testing::run_with_storage(
        [&c](Storage *, PowerService &) {
            coprocessor_model::set_faults(c.faults);
            const StepRun run = run_step(c.stack);
            EXPECT_FALSE(run.installed);
            EXPECT_EQ(c.failed_stage, run.task.stage) << kErrorTexts.at(c.failed_stage);
            EXPECT_EQ(c.boot_loader_starts, coprocessor_model::boot_loader_starts());
            EXPECT_TRUE(coprocessor_model::image(Image::RadioStack).empty());
            EXPECT_TRUE(coprocessor_model::image(Image::Application).empty());
            const std::string name = c.stack ? "917 NWP" : "917 FW";
            EXPECT_EQ(c.image_present, contains(firmware_test::log_output(), name + " update failed after all retries"));
            if(c.image_present) {
                // Falling speeds: 921600, 460800, then 230400 baud.
                for(const char *rate : {"921600", "460800", "230400"})
                    EXPECT_EQ(c.failed_stage % 2 == 0,
                              contains(firmware_test::log_output(), std::string("BL baud rate set to ") + rate));
                for(int attempt = 1; attempt <= 3; ++attempt)
                    EXPECT_TRUE(contains(firmware_test::log_output(),
                                         name + " update attempt " + std::to_string(attempt) + " failed"));
            }
        },
        {}, {.virtual_time_budget_ms = 120'000});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateTask917Failure,
    testing::Values(FailureCase{"nwp_write_error_from_a_silent_co_processor", true, silent(), true, 5, 3},
                    FailureCase{"nwp_install_error_from_failing_installs", true, failing_installs(), true, 6, 3},
                    FailureCase{"fw_write_error_from_a_silent_co_processor", false, silent(), true, 7, 3},
                    FailureCase{"fw_install_error_from_failing_installs", false, failing_installs(), true, 8, 3},
                    FailureCase{"a_missing_radio_stack_is_not_retried", true, {}, false, 5, 0}));

}  // namespace
