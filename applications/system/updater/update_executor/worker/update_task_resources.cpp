// The resource step: stages 9 and 10 remove what the old "/ext/Manifest"
// lists, stage 11 unpacks the new archive into "/ext".
#include "applications/services/storage/storage_message.h"
#include "applications/system/updater/update_executor/worker/internal/update_executor_task_i.h"
#include "lib/toolbox/path/path.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "lib/toolbox/update_lib/resource_manifest/resource_manifest.h"
#include "quor/core/log/log.h"

#define TAG "UpdExecTask"

namespace {

constexpr const char *kResourceRoot = "/ext";

bool same_or_inside(Storage *storage, const char *folder_or_file, const char *path, bool inside) {
    SAData data = {};
    data.cequivpath = {folder_or_file, path, inside, quor_thread_get_current_id()};
    SAReturn result = {};
    storage_request(storage, StorageCommandCommonEquivalentPath, &data, &result);
    return result.bool_value;
}

// The old Manifest and the archive are outside input: whatever they name,
// the update's own files stay, so that a failed run can be started again.
// Paths compare as the volume names them (letter case, repeated separators).
bool is_update_file(UpdateExecutorTask *task, const char *path) {
    return same_or_inside(task->storage, UPDATE_POINTER_FILE_PATH, path, false) ||
           same_or_inside(task->storage, UPDATE_SESSION_FILE_PATH, path, false) ||
           same_or_inside(task->storage, quor_string_get_cstr(task->package_dir), path, true);
}

void remove_entry(UpdateExecutorTask *task, const char *path, bool folder) {
    if(is_update_file(task, path)) {
        QUOR_LOG_W(TAG, "%s is part of the update, kept", path);
        return;
    }
    if(folder) {
        QUOR_LOG_D(TAG, "Removing folder %s", path);
    } else {
        QUOR_LOG_D(TAG, "Removing %s", path);
    }
    const FS_Error error = storage_common_remove(task->storage, path);
    if(error != FSE_OK && error != FSE_EXIST) {
        QUOR_LOG_E(TAG, "%s remove failed, cause %s", path, storage_error_get_desc(error));
    }
}

uint8_t share(uint32_t done, uint32_t count) { return static_cast<uint8_t>(uint64_t(done) * 100 / count); }

// Files in list order, then folders from the last listed to the first, so
// that a folder listed after its parent goes first. Failures are logged
// and never stop the step.
void update_task_cleanup_resources(UpdateExecutorTask *task) {
    QUOR_LOG_D(TAG, "Cleaning up old manifest");
    ResourceManifestReader *reader = resource_manifest_reader_alloc(task->storage);
    if(!resource_manifest_reader_open(reader, RESOURCE_MANIFEST_PATH)) {
        QUOR_LOG_W(TAG, "No existing manifest");
        resource_manifest_reader_free(reader);
        return;
    }
    // Both counts start at 1, so a list's last entry reports below 100.
    uint32_t files = 1, folders = 1;
    while(const ResourceManifestEntry *entry = resource_manifest_reader_next(reader)) {
        if(entry->type == ResourceManifestEntryTypeFile) files++;
        if(entry->type == ResourceManifestEntryTypeDirectory) folders++;
    }
    resource_manifest_rewind(reader);
    QuorString *path = quor_string_alloc();

    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileCleanup, 0);
    uint32_t done = 0;
    while(const ResourceManifestEntry *entry = resource_manifest_reader_next(reader)) {
        if(entry->type != ResourceManifestEntryTypeFile) continue;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, share(done++, files));
        path_concat(kResourceRoot, quor_string_get_cstr(entry->name), path);
        remove_entry(task, quor_string_get_cstr(path), false);
    }

    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesDirCleanup, 0);
    done = 0;
    while(const ResourceManifestEntry *entry = resource_manifest_reader_previous(reader)) {
        if(entry->type != ResourceManifestEntryTypeDirectory) continue;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, share(done++, folders));
        path_concat(kResourceRoot, quor_string_get_cstr(entry->name), path);
        remove_entry(task, quor_string_get_cstr(path), true);
    }
    quor_string_free(path);
    resource_manifest_reader_free(reader);
}

// Unpacking: the filter sees each entry before it is written.
struct TarUnpackProgress {
    UpdateExecutorTask *task;
    TarArchive *archive;
};

// Reports how far the archive file has been read, and unpacks every entry
// but those over the update's own files.
bool update_task_resource_unpack_cb(const char *name, bool, void *context) {
    TarUnpackProgress *progress = static_cast<TarUnpackProgress *>(context);
    uint64_t read = 0, size = 0;
    tar_archive_get_read_progress(progress->archive, &read, &size);
    // size + 1: an empty archive file reads 0; 64 bits hold read * 100.
    update_executor_task_set_progress(progress->task, UpdateExecutorTaskStageProgress,
                                      static_cast<uint8_t>(read * 100 / (size + 1)));
    // The archive unpacks a name without its leading "./".
    while(name[0] == '.' && name[1] == '/') name += 2;
    QuorString *path = quor_string_alloc();
    path_concat(kResourceRoot, name, path);
    const bool unpack = !is_update_file(progress->task, quor_string_get_cstr(path));
    quor_string_free(path);
    return unpack;
}

} // namespace

extern "C" bool update_task_handle_resources(UpdateExecutorTask *task) {
    const char *path = quor_string_get_cstr(
        updater_manifest_get_path(update_config_get_manifest(task->config), UpdateManifestPathResources));
    TarArchive *archive = tar_archive_alloc(task->storage);
    if(!tar_archive_open(archive, path, TarOpenModeRead)) {
        // Reported as the unpack's failure, not as the stage before it.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
        tar_archive_free(archive);
        return false;
    }
    update_task_cleanup_resources(task);
    update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
    TarUnpackProgress progress = {task, archive};
    tar_archive_set_file_callback(archive, update_task_resource_unpack_cb, &progress);
    const bool unpacked = tar_archive_unpack_to(archive, kResourceRoot, nullptr);
    tar_archive_free(archive);
    return unpacked;
}
