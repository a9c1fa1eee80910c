// The client side of the storage API: each call packs a request, queues it
// to the service and sleeps until the service has answered.
#include "applications/services/storage/storage.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/storage/storage_i.h"
#include "mcu/mcu.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

namespace {

constexpr const char *kTag = "StorageApi";
constexpr uint32_t kDone = 1;
constexpr size_t kPieceMax = UINT16_MAX;

// Pointers are logged as offsets into RAM, the same on every build.
void *ram_offset(const void *pointer) {
    return reinterpret_cast<void *>(uintptr_t(mcu_address_of(pointer) - MCU_SRAM_BASE));
}

void *ram_offset_of_id(uint32_t file_id) { return reinterpret_cast<void *>(uintptr_t(file_id - MCU_SRAM_BASE)); }

Storage *storage_of(File *file) {
    quor_check(file);
    quor_check(file->storage);
    return file->storage;
}

// A request that carries only the handle.
SAReturn file_request(File *file, StorageCommand command) {
    SAData data = {};
    data.file.file = file;
    SAReturn result = {};
    storage_request(storage_of(file), command, &data, &result);
    return result;
}

void wake_on_close(const void *message, void *context) {
    const StorageEvent *event = static_cast<const StorageEvent *>(message);
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        quor_event_flag_set(static_cast<QuorEventFlag *>(context), kDone);
    }
}

// Repeats an open while another handle holds the path, waking at every
// close. The subscription comes first, so a close between an attempt and
// the wait still wakes it.
bool open_waiting(File *file, SAData *data, StorageCommand command) {
    Storage *storage = storage_of(file);
    QuorEventFlag *closed = quor_event_flag_alloc();
    QuorPubSubSubscription *subscription = quor_pubsub_subscribe(storage_get_pubsub(storage), wake_on_close, closed);
    SAReturn result;
    for(;;) {
        result = {};
        storage_request(storage, command, data, &result);
        if(result.bool_value || file->error_id != FSE_ALREADY_OPEN) break;
        quor_event_flag_wait(closed, kDone, QuorFlagWaitAny, QuorWaitForever);
    }
    quor_pubsub_unsubscribe(storage_get_pubsub(storage), subscription);
    quor_event_flag_free(closed);
    return result.bool_value;
}

} // namespace

extern "C" {

void storage_request(Storage *storage, StorageCommand command, SAData *data, SAReturn *return_data) {
    quor_check(storage);
    StorageMessage message = {};
    message.lock = quor_event_flag_alloc();
    message.command = command;
    message.data = data;
    message.return_data = return_data;
    quor_check(quor_message_queue_put(storage->message_queue, &message, QuorWaitForever) == QuorStatusOk);
    quor_event_flag_wait(message.lock, kDone, QuorFlagWaitAny, QuorWaitForever);
    quor_event_flag_free(message.lock);
}

FS_Error storage_path_request(Storage *storage, StorageCommand command, const char *path) {
    SAData data = {};
    data.path.path = path;
    data.path.thread_id = quor_thread_get_current_id();
    SAReturn result = {};
    storage_request(storage, command, &data, &result);
    return result.error_value;
}

// ---- Handles ----

File *storage_file_alloc(Storage *storage) {
    quor_check(storage);
    File *file = static_cast<File *>(malloc(sizeof(File)));
    file->type = FileTypeClosed;
    file->storage = storage;
    QUOR_LOG_T(kTag, "File/Dir %p alloc", ram_offset(file));
    return file;
}

void storage_file_free(File *file) {
    storage_of(file);
    if(file->type == FileTypeOpenDir) {
        storage_dir_close(file);
    } else if(file->type != FileTypeClosed) {
        storage_file_close(file);
    }
    QUOR_LOG_T(kTag, "File/Dir %p free", ram_offset(file));
    free(file);
}

bool storage_file_is_open(File *file) {
    storage_of(file);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File *file) {
    storage_of(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File *file) {
    storage_of(file);
    return FS_Error(file->error_id);
}

const char *storage_error_get_desc(FS_Error error_id) {
    switch(error_id) {
    case FSE_OK: return "OK";
    case FSE_NOT_READY: return "filesystem not ready";
    case FSE_EXIST: return "file/dir already exist";
    case FSE_NOT_EXIST: return "file/dir not exist";
    case FSE_INVALID_PARAMETER: return "invalid parameter";
    case FSE_DENIED: return "access denied";
    case FSE_INVALID_NAME: return "invalid name/path";
    case FSE_INTERNAL: return "internal error";
    case FSE_NOT_IMPLEMENTED: return "function not implemented";
    case FSE_ALREADY_OPEN: return "file is already open";
    default: return "unknown error";
    }
}

bool file_info_is_dir(const FileInfo *fileinfo) { return fileinfo->flags & FSF_DIRECTORY; }

// ---- Files ----

bool storage_file_open(File *file, const char *path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    storage_of(file);
    SAData data = {};
    data.fopen = {file, path, access_mode, FS_OpenMode(open_mode & ~FSOM_NONBLOCKING), quor_thread_get_current_id()};
    // The handle counts as open from here on, even when the open fails.
    file->type = FileTypeOpenFile;
    // A non-blocking open is one plain request: callers that poll with it
    // leave no trace line per attempt.
    if(open_mode & FSOM_NONBLOCKING) {
        SAReturn result = {};
        storage_request(file->storage, StorageCommandFileOpen, &data, &result);
        return result.bool_value;
    }
    const bool result = open_waiting(file, &data, StorageCommandFileOpen);
    QUOR_LOG_T(kTag, "File %p - %p open (%s)", ram_offset(file), ram_offset_of_id(file->file_id), path);
    return result;
}

bool storage_file_close(File *file) {
    bool result = file_request(file, StorageCommandFileClose).bool_value;
    QUOR_LOG_T(kTag, "File %p - %p closed", ram_offset(file), ram_offset_of_id(file->file_id));
    return result;
}

size_t storage_file_read(File *file, void *buff, size_t to_read) {
    Storage *storage = storage_of(file);
    size_t total = 0;
    while(total < to_read) {
        const uint16_t piece = uint16_t(to_read - total < kPieceMax ? to_read - total : kPieceMax);
        SAData data = {};
        data.fread = {file, static_cast<uint8_t *>(buff) + total, piece};
        SAReturn result = {};
        storage_request(storage, StorageCommandFileRead, &data, &result);
        total += result.uint16_value;
        if(file->error_id != FSE_OK || result.uint16_value < piece) break;
    }
    return total;
}

size_t storage_file_write(File *file, const void *buff, size_t to_write) {
    Storage *storage = storage_of(file);
    size_t total = 0;
    while(total < to_write) {
        const uint16_t piece = uint16_t(to_write - total < kPieceMax ? to_write - total : kPieceMax);
        SAData data = {};
        data.fwrite = {file, static_cast<const uint8_t *>(buff) + total, piece};
        SAReturn result = {};
        storage_request(storage, StorageCommandFileWrite, &data, &result);
        total += result.uint16_value;
        if(file->error_id != FSE_OK || result.uint16_value < piece) break;
    }
    return total;
}

bool storage_file_seek(File *file, uint32_t offset, bool from_start) {
    SAData data = {};
    data.fseek = {file, offset, from_start};
    SAReturn result = {};
    storage_request(storage_of(file), StorageCommandFileSeek, &data, &result);
    return result.bool_value;
}

uint64_t storage_file_tell(File *file) { return file_request(file, StorageCommandFileTell).uint64_value; }

uint64_t storage_file_size(File *file) { return file_request(file, StorageCommandFileSize).uint64_value; }

bool storage_file_eof(File *file) { return file_request(file, StorageCommandFileEof).bool_value; }

bool storage_file_truncate(File *file) { return file_request(file, StorageCommandFileTruncate).bool_value; }

// ---- Directories ----

bool storage_dir_open(File *file, const char *path) {
    storage_of(file);
    SAData data = {};
    data.dopen = {file, path, quor_thread_get_current_id()};
    file->type = FileTypeOpenDir;
    bool result = open_waiting(file, &data, StorageCommandDirOpen);
    QUOR_LOG_T(kTag, "Dir %p - %p open (%s)", ram_offset(file), ram_offset_of_id(file->file_id), path);
    return result;
}

bool storage_dir_read(File *file, FileInfo *fileinfo, char *name, uint16_t name_length) {
    SAData data = {};
    data.dread = {file, fileinfo, name, name_length};
    SAReturn result = {};
    storage_request(storage_of(file), StorageCommandDirRead, &data, &result);
    return result.bool_value;
}

bool storage_dir_close(File *file) {
    bool result = file_request(file, StorageCommandDirClose).bool_value;
    QUOR_LOG_T(kTag, "Dir %p - %p closed", ram_offset(file), ram_offset_of_id(file->file_id));
    return result;
}

// ---- Paths ----

FS_Error storage_common_stat(Storage *storage, const char *path, FileInfo *fileinfo) {
    quor_check(storage);
    SAData data = {};
    data.cstat = {path, fileinfo, quor_thread_get_current_id()};
    SAReturn result = {};
    storage_request(storage, StorageCommandCommonStat, &data, &result);
    return result.error_value;
}

FS_Error storage_common_remove(Storage *storage, const char *path) {
    return storage_path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage *storage, const char *path) {
    return storage_path_request(storage, StorageCommandCommonMkDir, path);
}

bool storage_file_exists(Storage *storage, const char *path) {
    FileInfo fileinfo;
    return storage_common_stat(storage, path, &fileinfo) == FSE_OK && !file_info_is_dir(&fileinfo);
}

bool storage_simply_mkdir(Storage *storage, const char *path) {
    const FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

bool storage_simply_mkpath(Storage *storage, const char *path) {
    if(storage_simply_mkdir(storage, path)) return true;
    QuorString *prefix = quor_string_alloc();
    bool result = true;
    for(size_t at = 1; result && path[at - 1] != '\0';) {
        const char *separator = strchr(path + at, '/');
        const size_t end = separator ? size_t(separator - path) : strlen(path);
        quor_string_set_strn(prefix, path, end);
        result = storage_simply_mkdir(storage, quor_string_get_cstr(prefix));
        at = end + 1;
    }
    quor_string_free(prefix);
    return result;
}

FS_Error storage_get_next_filename(Storage *storage, const char *dirname, const char *filename,
                                   const char *fileextension, QuorString *nextfilename, uint8_t max_len) {
    QuorString *candidate = quor_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    FS_Error error = storage_common_stat(storage, quor_string_get_cstr(candidate), nullptr);
    quor_string_set_str(nextfilename, filename);
    // Only names that fit max_len are tried, and each at most once, so the
    // search ends when they are all taken.
    for(uint32_t counter = 1; error == FSE_OK; counter++) {
        quor_string_printf(nextfilename, "%s%lu", filename, static_cast<unsigned long>(counter));
        if(counter > UINT16_MAX || quor_string_size(nextfilename) > max_len) {
            error = FSE_EXIST;
            break;
        }
        quor_string_printf(candidate, "%s/%s%s", dirname, quor_string_get_cstr(nextfilename), fileextension);
        error = storage_common_stat(storage, quor_string_get_cstr(candidate), nullptr);
    }
    quor_string_free(candidate);
    if(error != FSE_NOT_EXIST) {
        quor_string_set_str(nextfilename, "");
        return error;
    }
    return FSE_OK;
}

// ---- Service ----

QuorPubSub *storage_get_pubsub(Storage *storage) {
    quor_check(storage);
    return storage->pubsub;
}

void storage_common_shutdown(Storage *storage) {
    SAData data = {};
    SAReturn result = {};
    storage_request(storage, StorageCommandCommonShutdown, &data, &result);
}

} // extern "C"
