/* The worker's record, for the installation steps beside it. */
#pragma once

#include "applications/system/updater/update_executor/worker/update_executor_task.h"
#include "lib/toolbox/update_lib/session/update_session.h"
#include "lib/toolbox/update_lib/update_config/update_config.h"
#include "quor/core/thread/thread.h"

struct UpdateExecutorTask {
    UpdateExecutorTaskState state;
    UpdateConfig *config;
    UpdaterSessionConfig session_config;
    QuorThread *thread;
    Storage *storage;
    File *file;              /* the DfuSe file */
    QuorString *package_dir; /* the manifest's folder, which the clean-up keeps */
    UpdateExecutorTaskProgressCallback status_change_callback;
    void *status_change_callback_context;
};
