/*
 * Carries out one update on its own thread and tells a callback how far it is. The thread first
 * reads the pointer file, the session file and the manifest, which settle the groups of parts to
 * run, then installs those parts one after another and stops at the first that fails. The steps
 * share one task record and report through update_executor_task_set_progress, which works out the
 * text and the percentage. The thread's return code carries the outcome to a state callback, which
 * resets the device after a success. A caller allocates, sets its callback, starts, and then
 * frees, which waits for the thread.
 */
#include "applications/system/updater/update_executor/worker/update_executor_task.h"

#include <stdlib.h>

#include "applications/system/updater/session/update_session_file.h"
#include "applications/system/updater/sl_updater/update_task_917.h"
#include "applications/system/updater/update_executor/worker/internal/update_executor_task_i.h"
#include "hal/power/power.h"
#include "hal/version/version.h"
#include "lib/toolbox/path/path.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"
#include "quor/core/record/record.h"

#define TAG "UpdExecWorker"

namespace {

constexpr uint32_t kStackSize = 5120;
// Lets the last log line leave the device before the reset.
constexpr uint32_t kResetDelayMs = 10;

constexpr uint32_t kPrepare = UpdateExecutorTaskStageGroupPrepare;
constexpr uint32_t kFirmware = UpdateExecutorTaskStageGroupFirmware;
constexpr uint32_t kRadio = UpdateExecutorTaskStageGroup917Radio;
constexpr uint32_t kCoprocessor = UpdateExecutorTaskStageGroup917;
constexpr uint32_t kResources = UpdateExecutorTaskStageGroupResources;

struct StageInfo {
    const char *status;
    uint32_t group;
    uint32_t weight; // roughly how long the stage takes
};

// Indexed by stage number, so the rows must stay in the order of the enum. The weights add up to
// 28 for the firmware, 201 for the radio stack, 73 for the co-processor and 108 for the resources,
// 410 in all. The Misc group is 0 and matches no mask, so the weights of the last two rows never
// enter a total.
constexpr StageInfo kStages[UpdateExecutorTaskStageMAX] = {
    {"...", UpdateExecutorTaskStageGroupMisc, 0},
    {"Loading update manifest", kPrepare, 0},
    {"Checking DFU file", kFirmware, 13},
    {"Writing flash", kFirmware, 8},
    {"Validating flash", kFirmware, 7},
    {"Writing 917 Radio FW", kRadio, 149},
    {"Installing 917 Radio FW", kRadio, 52},
    {"Writing 917 FW", kCoprocessor, 54},
    {"Installing 917 FW", kCoprocessor, 19},
    {"Cleaning up files", kResources, 21},
    {"Cleaning up folders", kResources, 14},
    {"Extracting resources", kResources, 73},
    {"Restarting...", UpdateExecutorTaskStageGroupMisc, 1},
    {"Error", UpdateExecutorTaskStageGroupMisc, 1},
};

// The first row whose stage is the failed one and whose range holds its
// progress names the failure. The marks of stage 1 say which check failed.
struct ErrorRow {
    UpdateExecutorTaskStage stage;
    uint8_t first, last;
    const char *text;
};

// The ranges of stage 1 leave out 45 to 54, as no check fails under that mark. A pair that no row
// holds ends as "Unknown error".
constexpr ErrorRow kErrors[] = {
    {1, 0, 9, "HW version mismatch"},
    {1, 10, 19, "Manifest pointer error"},
    {1, 20, 34, "Manifest load error"},
    {1, 35, 44, "Invalid manifest"},
    {1, 55, 64, "No DFU file"},
    {1, 65, 74, "No 917 FW file"},
    {1, 75, 84, "No NWP FW file"},
    {1, 85, 100, "No Resources file"},
    {7, 0, 100, "917 FW write error"},
    {8, 0, 100, "917 FW install error"},
    {5, 0, 100, "NWP write error"},
    {6, 0, 100, "NWP install error"},
    {2, 0, 0, "Failed to open DFU file"},
    {2, 1, 97, "DFU file read error"},
    {2, 98, 100, "DFU file CRC mismatch"},
    {3, 0, 100, "Flash write error"},
    {4, 0, 100, "Flash compare error"},
    {9, 0, 100, "SD cleanup error"},
    {10, 0, 100, "SD rmdir error"},
    {11, 0, 100, "SD unpack error"},
};

const char *error_text(UpdateExecutorTaskStage stage, uint8_t progress) {
    for(const ErrorRow &row : kErrors) {
        if(row.stage == stage && progress >= row.first && progress <= row.last) return row.text;
    }
    return "Unknown error";
}

// Works only while Error is the one valid stage numbered above Completed (13 against 12).
bool failed(const UpdateExecutorTaskState &state) { return state.stage > UpdateExecutorTaskStageCompleted; }

// The marks of the manifest stage, each set before its check.
enum Mark : uint8_t {
    // A mark that a check can fail under has to lie in that check's range in kErrors: 55 lies in
    // 55 to 64, so a missing firmware file reads "No DFU file".
    MarkTarget = 5,
    MarkPointer = 15,
    MarkLoad = 25,
    MarkManifest = 35,
    MarkGroups = 45,
    MarkDfu = 55,
    MarkCoprocessor = 65,
    MarkRadio = 75,
    MarkResources = 90,
    MarkDone = 100,
};

// Passes stage 0, so the value lands in whatever stage is current; ReadManifest must have been set
// before.
void mark(UpdateExecutorTask *task, Mark value) {
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, value);
}

uint32_t groups_of(const UpdaterSessionConfig &session, const UpdateManifest *manifest) {
    auto present = [manifest](UpdateManifestPath field) {
        return !quor_string_empty(updater_manifest_get_path(manifest, field));
    };
    // Prepare is in every run but weighs 0, so a run with no other group has a total of 0 points.
    uint32_t groups = kPrepare;
    if(session.do_update_u5_firmware && present(UpdateManifestPathDfu)) groups |= kFirmware;
    if(session.do_update_917_firmware && present(UpdateManifestPath917)) groups |= kCoprocessor;
    if(session.do_update_917_radio_stack && present(UpdateManifestPath917Radio)) groups |= kRadio;
    if(session.do_update_resources && present(UpdateManifestPathResources)) groups |= kResources;
    return groups;
}

// The part's file must exist when its group runs.
bool part_present(UpdateExecutorTask *task, uint32_t group, UpdateManifestPath field, Mark at) {
    // Set even for a part that is left out, so the marks rise the same way whichever parts are
    // enabled.
    mark(task, at);
    if((task->state.groups & group) == 0) return true;
    const char *path = quor_string_get_cstr(updater_manifest_get_path(update_config_get_manifest(task->config), field));
    return storage_file_exists(task->storage, path);
}

bool update_executor_task_parse_manifest(UpdateExecutorTask *task) {
    UpdateExecutorTaskState &state = task->state;
    // With a total of 0 the percentage shows as 1 until the groups are known.
    state.overall_progress = state.stage_progress = 0;
    state.total_progress_points = state.completed_stages_points = 0;
    state.groups = 0;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 0);

    mark(task, MarkTarget);
    if(!quor_hal_version_check_target_match()) return false;
    mark(task, MarkPointer);
    QuorString *manifest_path = quor_string_alloc();
    bool ok = update_config_read_pointer_file(task->storage, manifest_path);
    if(ok) {
        update_session_load(task->storage, &task->session_config);
        mark(task, MarkLoad);
        path_extract_dirname(quor_string_get_cstr(manifest_path), task->package_dir);
        ok = update_config_load(task->config, quor_string_get_cstr(manifest_path)) == UpdateConfigValidationOK;
    }
    quor_string_free(manifest_path);
    if(!ok) return false;
    mark(task, MarkManifest);
    const UpdateManifest *manifest = update_config_get_manifest(task->config);
    if(manifest == nullptr) return false;

    mark(task, MarkGroups);
    state.groups = groups_of(task->session_config, manifest);
    for(const StageInfo &stage : kStages) {
        // Must be complete before the next mark, which already divides by this total. Firmware
        // alone gives 13 + 8 + 7 = 28.
        if((stage.group & state.groups) != 0) state.total_progress_points += stage.weight;
    }
    // The chain stops at the first missing file, and the mark set just before stays as the stage
    // progress that picks the error text: without the radio file that is 75, "No NWP FW file".
    if(!part_present(task, kFirmware, UpdateManifestPathDfu, MarkDfu) ||
       !part_present(task, kCoprocessor, UpdateManifestPath917, MarkCoprocessor) ||
       !part_present(task, kRadio, UpdateManifestPath917Radio, MarkRadio) ||
       !part_present(task, kResources, UpdateManifestPathResources, MarkResources)) {
        return false;
    }
    mark(task, MarkDone);
    return true;
}

// True only when every enabled part was installed.
bool install(UpdateExecutorTask *task) {
    // The order follows the stage numbers, because finished points are summed over all lower
    // stages; a part run out of turn would make the percentage jump.
    const uint32_t groups = task->state.groups;
    if((groups & kFirmware) != 0 && !update_task_write_dfu(task)) return false;
    if((groups & kRadio) != 0 && !update_task_write_917(task, true)) return false;
    if((groups & kCoprocessor) != 0 && !update_task_write_917(task, false)) return false;
    if((groups & kResources) != 0 && !update_task_handle_resources(task)) return false;
    return true;
}

int32_t update_task_worker_thread(void *context) {
    UpdateExecutorTask *task = static_cast<UpdateExecutorTask *>(context);
    const bool installed = update_executor_task_parse_manifest(task) && install(task);
    if(installed) update_executor_task_set_progress(task, UpdateExecutorTaskStageCompleted, 100);
    // The co-processor starts its own firmware whatever happened to it.
    quor_hal_power_reset_917(false);
    if(installed) return 0;
    // Comes last, since the error text is taken from the stage and progress left behind by the
    // step that failed. If an error was already published, this call only logs.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
    return -1;
}

// On the thread scrubber, once the worker has ended. Only a run in which
// every part was installed gets here with 0.
void update_task_worker_thread_cb(QuorThread *thread, QuorThreadState state, void *context) {
    // A failed run returns -1 and stops here, so its session file stays and the device does not
    // reset.
    if(state != QuorThreadStateStopped || quor_thread_get_return_code(thread) != 0) return;
    UpdateExecutorTask *task = static_cast<UpdateExecutorTask *>(context);
    const FS_Error removed = storage_common_remove(task->storage, UPDATE_SESSION_FILE_PATH);
    // A session file that was not there counts as removed, and a failed removal is logged without
    // holding up the reset.
    if(removed != FSE_OK && removed != FSE_NOT_EXIST) {
        QUOR_LOG_E(TAG, "%s remove failed, cause %s", UPDATE_SESSION_FILE_PATH, storage_error_get_desc(removed));
    }
    quor_delay_ms(kResetDelayMs);
    quor_hal_power_reset();
}

} // namespace

extern "C" {

UpdateExecutorTask *update_executor_task_alloc(void) {
    // Zeroed memory gives stage 0, no groups and a null callback, so progress can be set before a
    // callback is.
    UpdateExecutorTask *task = static_cast<UpdateExecutorTask *>(calloc(1, sizeof(UpdateExecutorTask)));
    task->state.status = quor_string_alloc();
    task->package_dir = quor_string_alloc();
    task->config = update_config_alloc();
    task->storage = static_cast<Storage *>(quor_record_open("storage"));
    task->file = storage_file_alloc(task->storage);
    task->thread = quor_thread_alloc_ex("UpdateWorker", kStackSize, update_task_worker_thread, task);
    quor_thread_set_state_callback(task->thread, update_task_worker_thread_cb);
    quor_thread_set_state_context(task->thread, task);
    return task;
}

void update_executor_task_free(UpdateExecutorTask *task) {
    quor_check(task != nullptr);
    // Must come first: until it ends, the worker uses the file, the config and the strings
    // released below.
    quor_thread_join(task->thread);
    quor_thread_free(task->thread);
    storage_file_free(task->file);
    update_config_free(task->config);
    quor_record_close("storage");
    quor_string_free(task->package_dir);
    quor_string_free(task->state.status);
    free(task);
}

void update_executor_task_set_progress_callback(UpdateExecutorTask *task, UpdateExecutorTaskProgressCallback callback,
                                                void *context) {
    quor_check(task != nullptr);
    task->status_change_callback = callback;
    task->status_change_callback_context = context;
}

void update_executor_task_start(UpdateExecutorTask *task) {
    quor_check(task != nullptr && quor_thread_get_state(task->thread) == QuorThreadStateStopped);
    quor_thread_start(task->thread);
}

bool update_executor_task_is_running(UpdateExecutorTask *task) {
    quor_check(task != nullptr);
    return quor_thread_get_state(task->thread) == QuorThreadStateRunning;
}

const UpdateExecutorTaskState *update_executor_task_get_state(UpdateExecutorTask *task) {
    quor_check(task != nullptr);
    return &task->state;
}

// Stage 0 only moves the progress, 1 to 12 switch the stage and its text, and 13 turns the current
// stage and progress into an error text. The percentage follows from the result, and the callback
// is called last, when the fields agree with each other.
void update_executor_task_set_progress(UpdateExecutorTask *task, UpdateExecutorTaskStage stage, uint8_t progress) {
    quor_check(task != nullptr && stage < UpdateExecutorTaskStageMAX && progress <= 100);
    // Stands before the failure test, so calls after an error still leave a log line.
    if(stage != UpdateExecutorTaskStageProgress) QUOR_LOG_I(TAG, "Stage %d, progress %d", stage, progress);
    UpdateExecutorTaskState &state = task->state;
    // The first failure stays: nothing is published after it.
    if(failed(state)) return;
    if(stage > UpdateExecutorTaskStageCompleted) {
        // Built while the state still holds the stage that failed; the assignment below overwrites
        // it. The progress argument is not used for an error.
        quor_string_printf(state.status, "%s\n#[%d-%d]", error_text(state.stage, state.stage_progress), state.stage,
                           state.stage_progress);
        state.stage = stage;
    } else if(stage != UpdateExecutorTaskStageProgress) {
        quor_string_set_str(state.status, kStages[stage].status);
        state.stage = stage;
        if(stage < UpdateExecutorTaskStageCompleted) {
            // Summed afresh instead of added to, so stages of this run that were skipped still
            // count as done and none counts twice.
            state.completed_stages_points = 0;
            for(UpdateExecutorTaskStage below = 0; below < stage; below++) {
                if((kStages[below].group & state.groups) != 0) state.completed_stages_points += kStages[below].weight;
            }
        }
        state.stage_progress = progress;
    } else {
        state.stage_progress = progress;
    }
    if(state.total_progress_points == 0) {
        state.overall_progress = 1;
    } else if(stage < UpdateExecutorTaskStageCompleted) {
        // Both divisions round down. In a firmware-only run, stage 4 at 40 has 13 + 8 points
        // behind it and adds 7 * 40 / 100 = 2, so 23 * 100 / 28 shows 82. Completed and Error do
        // not come here and keep the last percentage.
        const uint32_t points = state.completed_stages_points + kStages[state.stage].weight * state.stage_progress / 100;
        const uint32_t percent = points * 100 / state.total_progress_points;
        // The current stage's weight is added whether or not its group is in this run, so the sum
        // could exceed the total.
        state.overall_progress = static_cast<uint8_t>(percent < 100 ? percent : 100);
    }
    if(task->status_change_callback != nullptr) {
        task->status_change_callback(quor_string_get_cstr(state.status), state.stage, state.overall_progress,
                                     task->status_change_callback_context);
    }
}

bool update_executor_task_open_file(UpdateExecutorTask *task, const char *path) {
    quor_check(task != nullptr && path != nullptr);
    // One handle serves the files in turn, so the previous one is closed before the next is
    // opened.
    if(storage_file_is_open(task->file)) storage_file_close(task->file);
    QUOR_LOG_I(TAG, "Opening file: %s", path);
    return storage_file_open(task->file, path, FSAM_READ, FSOM_OPEN_EXISTING);
}

const UpdateManifest *update_executor_task_get_manifest(UpdateExecutorTask *task) {
    quor_check(task != nullptr);
    return update_config_get_manifest(task->config);
}

} // extern "C"
