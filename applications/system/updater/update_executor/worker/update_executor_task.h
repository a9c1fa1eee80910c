/* The update worker: the thread "UpdateWorker" that installs the package the
 * pointer file names. It loads and judges the package, decides from the
 * manifest and the session file which parts to install, installs them in a
 * fixed order (main-MCU firmware, co-processor radio stack, co-processor
 * firmware, resources) and after every step publishes one state: the stage,
 * a status text and an overall percentage weighted by how long each stage
 * takes. On success it deletes the session file and resets the device; on a
 * failure it publishes the error text and ends, leaving every file of the
 * update in place.
 *
 * Log lines carry the tag "UpdExecWorker", those of the installation steps
 * "UpdExecTask". Misuse stops the system through quor_check. */
#pragma once

#include "applications/services/storage/storage.h"
#include "lib/toolbox/update_lib/manifest/update_manifest.h"
#include "quor/core/string/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The stages, in the order a run passes them. */
typedef uint8_t UpdateExecutorTaskStage;
enum {
    UpdateExecutorTaskStageProgress = 0, /* as an argument: same stage, new progress */
    UpdateExecutorTaskStageReadManifest = 1,
    UpdateExecutorTaskStageValidateDFUImage = 2,
    UpdateExecutorTaskStageFlashWrite = 3,
    UpdateExecutorTaskStageFlashValidate = 4,
    UpdateExecutorTaskStage917RadioWrite = 5,
    UpdateExecutorTaskStage917RadioInstall = 6,
    UpdateExecutorTaskStage917Write = 7,
    UpdateExecutorTaskStage917Install = 8,
    UpdateExecutorTaskStageResourcesFileCleanup = 9,
    UpdateExecutorTaskStageResourcesDirCleanup = 10,
    UpdateExecutorTaskStageResourcesFileUnpack = 11,
    UpdateExecutorTaskStageCompleted = 12,
    UpdateExecutorTaskStageError = 13,
    UpdateExecutorTaskStageMAX = 14,
};

/* Bits: the parts a stage belongs to. Misc matches no run. */
typedef enum {
    UpdateExecutorTaskStageGroupMisc = 0,
    UpdateExecutorTaskStageGroupPrepare = 2,
    UpdateExecutorTaskStageGroupFirmware = 4,
    UpdateExecutorTaskStageGroup917Radio = 8,
    UpdateExecutorTaskStageGroup917 = 16,
    UpdateExecutorTaskStageGroupResources = 32,
} UpdateExecutorTaskStageGroup;

/* The published state. */
typedef struct {
    UpdateExecutorTaskStage stage;
    uint8_t overall_progress; /* 0 to 100 */
    uint8_t stage_progress;   /* 0 to 100; kept as it was at a failure */
    QuorString *status;       /* the text shown to the user */
    uint32_t groups;          /* UpdateExecutorTaskStageGroup bits of this run */
    uint32_t total_progress_points;
    uint32_t completed_stages_points; /* of this run's stages before the current one */
} UpdateExecutorTaskState;

typedef struct UpdateExecutorTask UpdateExecutorTask;

/* On the worker thread; `status` is borrowed for the call. */
typedef void (*UpdateExecutorTaskProgressCallback)(const char *status, UpdateExecutorTaskStage stage,
                                                   uint8_t percent, void *context);

/* A stopped worker: zeroed state, its UpdateConfig (which opens "storage"),
 * the "storage" record, one file handle and the thread "UpdateWorker" (5120
 * bytes). Threads only. */
UpdateExecutorTask *update_executor_task_alloc(void);
/* Joins the thread, then frees it, the file, the UpdateConfig and the
 * record, and closes "storage". Not from the worker thread. */
void update_executor_task_free(UpdateExecutorTask *task);

/* The one callback (null: none); before the start. */
void update_executor_task_set_progress_callback(UpdateExecutorTask *task, UpdateExecutorTaskProgressCallback callback,
                                                void *context);
/* Starts the thread, once. */
void update_executor_task_start(UpdateExecutorTask *task);
bool update_executor_task_is_running(UpdateExecutorTask *task);
/* Borrowed; read it from the callback or once the thread has ended. */
const UpdateExecutorTaskState *update_executor_task_get_state(UpdateExecutorTask *task);

/* ---- For the installation steps, on the worker thread ---- */

/* The single place the state changes; then the callback runs. `stage` 0
 * changes only the stage progress; a stage above Completed is a failure:
 * the status becomes the error text of the current stage and progress
 * ("Manifest load error\n#[1-25]"), and from then on every call only logs. */
void update_executor_task_set_progress(UpdateExecutorTask *task, UpdateExecutorTaskStage stage, uint8_t progress);
/* Closes the task's file if open, logs "Opening file: %s" and opens `path`
 * for reading, existing files only. */
bool update_executor_task_open_file(UpdateExecutorTask *task, const char *path);
/* The package's manifest with its full paths (borrowed). */
const UpdateManifest *update_executor_task_get_manifest(UpdateExecutorTask *task);

/* The main-MCU firmware, stages 2 to 4: the DfuSe file's CRC and headers,
 * every page erased and programmed, then compared. True on success. */
bool update_task_write_dfu(UpdateExecutorTask *task);
/* The resources, stages 9 to 11: the old "/ext/Manifest"'s files and
 * folders removed, then the archive unpacked into "/ext". True on success. */
bool update_task_handle_resources(UpdateExecutorTask *task);

#ifdef __cplusplus
}
#endif
