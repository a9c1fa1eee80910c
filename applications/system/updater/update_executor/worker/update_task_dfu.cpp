// The main-MCU firmware step: stages 2 (the DfuSe file's CRC and headers),
// 3 (every page erased and programmed) and 4 (every page compared).
#include "applications/system/updater/helpers/dfu_storage_source.h"
#include "applications/system/updater/update_executor/worker/internal/update_executor_task_i.h"
#include "lib/toolbox/update_lib/dfu_flash/dfu_flash.h"
#include "quor/core/log/log.h"

#define TAG "UpdExecTask"

namespace {

// The stage progress names the failure: 0 a file that did not open, 1 to 97
// a read that failed, 98 to 100 a file that was read whole but is wrong.
constexpr uint8_t kLastReadErrorProgress = 97;

void report(uint8_t progress, void *context) {
    update_executor_task_set_progress(static_cast<UpdateExecutorTask *>(context), UpdateExecutorTaskStageProgress,
                                      progress);
}

// A read that fails near the end of the file must still read as a read
// error, and one at its start not as a file that did not open.
void report_read_failure(UpdateExecutorTask *task) {
    const uint8_t progress = task->state.stage_progress;
    const uint8_t shown = progress < 1 ? 1 : progress > kLastReadErrorProgress ? kLastReadErrorProgress : progress;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, shown);
}

bool check_file(UpdateExecutorTask *task, DfuStorageSource *file, uint8_t *targets) {
    const bool crc_ok = dfu_file_validate_crc(&file->source, report, task);
    if(file->read_failed) {
        report_read_failure(task);
        return false;
    }
    // The whole file was read, however small: a mismatch shows as one.
    update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 100);
    if(!crc_ok) return false;
    *targets = dfu_file_validate_headers(&file->source, &zqv_dfu_params);
    QUOR_LOG_I(TAG, "DFU targets: %u", *targets);
    return *targets != 0;
}

} // namespace

extern "C" bool update_task_write_dfu(UpdateExecutorTask *task) {
    update_executor_task_set_progress(task, UpdateExecutorTaskStageValidateDFUImage, 0);
    const char *path = quor_string_get_cstr(updater_manifest_get_path(update_config_get_manifest(task->config),
                                                                      UpdateManifestPathDfu));
    DfuStorageSource file;
    if(!update_executor_task_open_file(task, path) || !dfu_storage_source_init(&file, task->file)) return false;
    uint8_t targets = 0;
    if(!check_file(task, &file, &targets)) return false;

    update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashWrite, 0);
    if(!dfu_flash_write(&file.source, targets, report, task)) return false;
    update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashValidate, 0);
    return dfu_flash_verify(&file.source, targets, report, task);
}
