/* The update executor: the service "update_executor" (thread
 * "UpdateExecutorSvc") that starts the update worker and shows its state.
 * This build has no screens yet: every state the worker publishes is logged
 * instead, at info level under the tag "UpdateExecutor", as
 * "Stage %u, %u%%: %s" (stage, overall percentage, status text on one line).
 *
 * The worker runs only when the device booted in update mode; in normal mode
 * the service starts nothing. Threads only. */
#pragma once

#include "applications/system/updater/update_executor/worker/update_executor_task.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UpdateExecutor UpdateExecutor;

/* The service table's body: allocates the executor and runs its event loop
 * for ever (the device resets while it runs). */
int32_t update_executor_srv(void *context);

/* Opens "storage", allocates the event loop and, in update mode, the worker
 * with this service's progress callback, and starts it. */
UpdateExecutor *update_executor_alloc(void);
/* Removes the callback, frees (joins) the worker and the loop, closes
 * "storage". */
void update_executor_free(UpdateExecutor *executor);

/* The worker's progress callback, on the worker thread: keeps the status and
 * percentage and logs the state when it differs from the last one logged. */
void update_executor_task_on_progress(const char *status, UpdateExecutorTaskStage stage, uint8_t percent,
                                      void *executor);

#ifdef __cplusplus
}
#endif
