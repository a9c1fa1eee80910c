#include "update_task_917.h"

#include "applications/system/updater/sl_updater/sl_updater.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

namespace {

constexpr const char *kTag = "UpdExecTask";

constexpr UpdateExecutorTaskStage kStageProgressOnly = UpdateExecutorTaskStageProgress;
constexpr UpdateExecutorTaskStage kStageRadioWrite = UpdateExecutorTaskStage917RadioWrite;
constexpr UpdateExecutorTaskStage kStageRadioInstall = UpdateExecutorTaskStage917RadioInstall;
constexpr UpdateExecutorTaskStage kStageFirmwareWrite = UpdateExecutorTaskStage917Write;
constexpr UpdateExecutorTaskStage kStageFirmwareInstall = UpdateExecutorTaskStage917Install;

constexpr int kAttempts = 3;
constexpr uint32_t kRadioInstallTimeoutSeconds = 30;
constexpr uint32_t kFirmwareInstallTimeoutSeconds = 15;

struct Step {
    UpdateExecutorTask *task;
    UpdateExecutorTaskStage stage;
};

void update_task_917_progress(SlUpdaterProgressPhase phase, uint8_t percent, void *context) {
    Step *step = static_cast<Step *>(context);
    if(phase == SlUpdaterProgressPhaseAwaitingInstall) {
        // A retry after a failed install stays in the install stage.
        if(step->stage == kStageRadioWrite || step->stage == kStageFirmwareWrite) {
            step->stage = step->stage == kStageRadioWrite ? kStageRadioInstall : kStageFirmwareInstall;
            update_executor_task_set_progress(step->task, step->stage, 0);
        }
    }
    update_executor_task_set_progress(step->task, kStageProgressOnly, percent);
}

}  // namespace

bool update_task_write_917(UpdateExecutorTask *task, bool use_stack_image) {
    quor_check(task != nullptr);
    const char *name = use_stack_image ? "917 NWP" : "917 FW";
    const char *path = quor_string_get_cstr(updater_manifest_get_path(
        update_executor_task_get_manifest(task), use_stack_image ? UpdateManifestPath917Radio : UpdateManifestPath917));
    QUOR_LOG_I(kTag, "Starting %s update from: %s", name, path);
    Step step{task, use_stack_image ? kStageRadioWrite : kStageFirmwareWrite};
    update_executor_task_set_progress(task, step.stage, 0);

    SlUpdater *updater = sl_updater_alloc();
    sl_updater_set_progress_callback(updater, update_task_917_progress, &step);
    const uint32_t install_timeout = use_stack_image ? kRadioInstallTimeoutSeconds : kFirmwareInstallTimeoutSeconds;
    bool installed = false;
    for(int attempt = 0; attempt < kAttempts && !installed; attempt++) {
        QUOR_LOG_I(kTag, "Attempt %d/%d for %s update (baud_throttle_ratio: %d)", attempt + 1, kAttempts, name, attempt);
        const SlUpdaterStatus status =
            sl_updater_run(updater, path, use_stack_image, install_timeout, static_cast<uint8_t>(attempt));
        if(status == SlUpdaterStatusOk) {
            QUOR_LOG_I(kTag, "%s flashed", name);
            installed = true;
        } else if(status == SlUpdaterStatusFileNotFound) {
            break;
        } else {
            QUOR_LOG_W(kTag, "%s update attempt %d failed", name, attempt + 1);
            if(attempt + 1 == kAttempts) QUOR_LOG_E(kTag, "%s update failed after all retries", name);
        }
    }
    sl_updater_free(updater);
    if(installed) {
        update_executor_task_set_progress(task, use_stack_image ? kStageRadioInstall : kStageFirmwareInstall, 100);
    }
    return installed;
}
