#include "applications/system/updater/update_executor/update_executor.h"

#include <stdlib.h>

#include "hal/nvm/nvm.h"
#include "quor/core/check/check.h"
#include "quor/core/event_loop/event_loop.h"
#include "quor/core/log/log.h"
#include "quor/core/record/record.h"

#define TAG "UpdateExecutor"

struct UpdateExecutor {
    Storage *storage;
    QuorEventLoop *event_loop;
    UpdateExecutorTask *update_task; /* null when not in update mode */
    const char *update_status;       /* borrowed from the worker during its callback */
    uint8_t update_percent;
    UpdateExecutorTaskStage logged_stage;
    uint8_t logged_percent;
};

namespace {

// The stage number and the percentage settle the status text, which
// changes only with the stage; progress within a stage that moves neither
// is not worth a line.
bool already_logged(const UpdateExecutor *executor, UpdateExecutorTaskStage stage, uint8_t percent) {
    return executor->logged_stage == stage && executor->logged_percent == percent;
}

void log_state(UpdateExecutor *executor, UpdateExecutorTaskStage stage) {
    executor->logged_stage = stage;
    executor->logged_percent = executor->update_percent;
    // An error text holds a line break before its code.
    QuorString *line = quor_string_alloc_set_str(executor->update_status);
    for(size_t at = 0; (at = quor_string_search_char(line, '\n', at)) != SIZE_MAX;) {
        quor_string_replace_at(line, at, 1, " ");
    }
    QUOR_LOG_I(TAG, "Stage %u, %u%%: %s", stage, executor->update_percent, quor_string_get_cstr(line));
    quor_string_free(line);
}

} // namespace

extern "C" {

int32_t update_executor_srv(void *context) {
    (void)context;
    UpdateExecutor *executor = update_executor_alloc();
    quor_event_loop_run(executor->event_loop);
    update_executor_free(executor);
    return 0;
}

UpdateExecutor *update_executor_alloc(void) {
    UpdateExecutor *executor = static_cast<UpdateExecutor *>(calloc(1, sizeof(UpdateExecutor)));
    executor->storage = static_cast<Storage *>(quor_record_open("storage"));
    executor->event_loop = quor_event_loop_alloc();
    executor->logged_stage = UpdateExecutorTaskStageMAX;
    // The boot loader runs this image in update mode; booted otherwise, there
    // is no update to install.
    if(quor_hal_nvm_get_boot_mode() != QuorHalNvmBootModeUpdate) {
        QUOR_LOG_I(TAG, "Not in update mode: nothing to install");
        return executor;
    }
    executor->update_task = update_executor_task_alloc();
    update_executor_task_set_progress_callback(executor->update_task, update_executor_task_on_progress, executor);
    update_executor_task_start(executor->update_task);
    return executor;
}

void update_executor_free(UpdateExecutor *executor) {
    quor_check(executor != nullptr);
    if(executor->update_task != nullptr) {
        update_executor_task_set_progress_callback(executor->update_task, nullptr, nullptr);
        update_executor_task_free(executor->update_task);
    }
    quor_event_loop_free(executor->event_loop);
    quor_record_close("storage");
    free(executor);
}

void update_executor_task_on_progress(const char *status, UpdateExecutorTaskStage stage, uint8_t percent,
                                      void *context) {
    UpdateExecutor *executor = static_cast<UpdateExecutor *>(context);
    quor_check(executor != nullptr && status != nullptr);
    executor->update_status = status;
    executor->update_percent = percent;
    if(!already_logged(executor, stage, percent)) log_state(executor, stage);
}

} // extern "C"
