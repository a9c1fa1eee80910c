/* The update worker's co-processor step: one image, radio stack or
 * application, installed through up to three boot-loader attempts at falling
 * line speeds. Runs on the worker's thread; log lines carry the tag
 * "UpdExecTask". */
#pragma once

#include "applications/system/updater/update_executor/worker/update_executor_task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The radio stack (stages 5 and 6) or the application (stages 7 and 8) from
 * the manifest's path. True once an attempt installed it; false when the
 * image is missing (not retried) or all three attempts failed. */
bool update_task_write_917(UpdateExecutorTask *task, bool use_stack_image);

#ifdef __cplusplus
}
#endif
