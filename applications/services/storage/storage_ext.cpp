#include "applications/services/storage/storage_ext.h"

#include <stdlib.h>
#include <string.h>

#include "fat/card_layout.h"
#include "fat/diskio.h"
#include "fat/fat_names.h"
#include "fat/ff.h"
#include "hal/sd_diskio/sd_diskio.h"
#include "hal/sdmmc/sdmmc.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

namespace {

constexpr const char *kTag = "StorageExt";
constexpr UINT kWorkSize = 512;
constexpr const char kLabel[] = "Kelmora SD";

struct SDData {
    FATFS fs;
    char path[4]; /* "0:/" or "1:/" */
};

SDData *sd_data(StorageData *storage) { return static_cast<SDData *>(storage->data); }

FS_Error storage_ext_parse_error(FRESULT result) {
    switch(result) {
    case FR_OK: return FSE_OK;
    case FR_NOT_READY: return FSE_NOT_READY;
    case FR_NO_FILE:
    case FR_NO_PATH:
    case FR_NO_FILESYSTEM: return FSE_NOT_EXIST;
    case FR_INVALID_NAME: return FSE_INVALID_NAME;
    case FR_DENIED: return FSE_DENIED;
    case FR_EXIST: return FSE_EXIST;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER: return FSE_INVALID_PARAMETER;
    default: return FSE_INTERNAL;
    }
}

// Leaves the result in the handle; true when it is FSE_OK.
bool file_result(File *file, FRESULT result) {
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
    return file->error_id == FSE_OK;
}

void file_ok(File *file) {
    file->internal_error_id = FR_OK;
    file->error_id = FSE_OK;
}

FIL *fil_of(StorageData *storage, File *file) {
    return static_cast<FIL *>(storage_get_storage_file_data(storage, file));
}

DIR *dir_of(StorageData *storage, File *file) {
    return static_cast<DIR *>(storage_get_storage_file_data(storage, file));
}

void fill_info(const FILINFO *entry, FileInfo *fileinfo) {
    fileinfo->size = entry->fsize;
    fileinfo->flags = (entry->fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
}

// ---- Files ----

BYTE fat_mode(FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BYTE mode = 0;
    if(access_mode & FSAM_READ) mode |= FA_READ;
    if(access_mode & FSAM_WRITE) mode |= FA_WRITE;
    if(open_mode & FSOM_OPEN_ALWAYS) mode |= FA_OPEN_ALWAYS;
    if(open_mode & FSOM_OPEN_APPEND) mode |= FA_OPEN_APPEND;
    if(open_mode & FSOM_CREATE_NEW) mode |= FA_CREATE_NEW;
    if(open_mode & FSOM_CREATE_ALWAYS) mode |= FA_CREATE_ALWAYS;
    return mode;
}

bool storage_ext_file_open(StorageData *storage, File *file, const char *path, FS_AccessMode access_mode,
                           FS_OpenMode open_mode) {
    FIL *fil = static_cast<FIL *>(malloc(sizeof(FIL)));
    storage_set_storage_file_data(storage, file, fil);
    return file_result(file, f_open(fil, path, fat_mode(access_mode, open_mode)));
}

bool storage_ext_file_close(StorageData *storage, File *file) {
    FIL *fil = fil_of(storage, file);
    bool result = file_result(file, f_close(fil));
    free(fil);
    storage_set_storage_file_data(storage, file, nullptr);
    return result;
}

uint32_t storage_ext_file_read(StorageData *storage, File *file, void *buff, uint32_t bytes_to_read) {
    UINT done = 0;
    file_result(file, f_read(fil_of(storage, file), buff, bytes_to_read, &done));
    return done;
}

uint32_t storage_ext_file_write(StorageData *storage, File *file, const void *buff, uint32_t bytes_to_write) {
    UINT done = 0;
    file_result(file, f_write(fil_of(storage, file), buff, bytes_to_write, &done));
    return done;
}

bool storage_ext_file_seek(StorageData *storage, File *file, uint32_t offset, bool from_start) {
    FIL *fil = fil_of(storage, file);
    return file_result(file, f_lseek(fil, from_start ? FSIZE_t(offset) : f_tell(fil) + offset));
}

uint64_t storage_ext_file_tell(StorageData *storage, File *file) {
    file_ok(file);
    return f_tell(fil_of(storage, file));
}

bool storage_ext_file_truncate(StorageData *storage, File *file) {
    return file_result(file, f_truncate(fil_of(storage, file)));
}

uint64_t storage_ext_file_size(StorageData *storage, File *file) {
    file_ok(file);
    return f_size(fil_of(storage, file));
}

bool storage_ext_file_sync(StorageData *storage, File *file) {
    return file_result(file, f_sync(fil_of(storage, file)));
}

bool storage_ext_file_eof(StorageData *storage, File *file) {
    file_ok(file);
    return f_eof(fil_of(storage, file));
}

// ---- Directories ----

bool storage_ext_dir_open(StorageData *storage, File *file, const char *path) {
    DIR *dir = static_cast<DIR *>(malloc(sizeof(DIR)));
    storage_set_storage_file_data(storage, file, dir);
    return file_result(file, f_opendir(dir, path));
}

bool storage_ext_dir_close(StorageData *storage, File *file) {
    DIR *dir = dir_of(storage, file);
    bool result = file_result(file, f_closedir(dir));
    free(dir);
    storage_set_storage_file_data(storage, file, nullptr);
    return result;
}

bool storage_ext_dir_read(StorageData *storage, File *file, FileInfo *fileinfo, char *name, uint16_t name_length) {
    FILINFO entry;
    if(!file_result(file, f_readdir(dir_of(storage, file), &entry))) return false;
    if(entry.fname[0] == '\0') {
        file->error_id = FSE_NOT_EXIST;
        return false;
    }
    if(fileinfo) fill_info(&entry, fileinfo);
    if(name && name_length) {
        size_t length = strnlen(entry.fname, name_length - 1u);
        memcpy(name, entry.fname, length);
        name[length] = '\0';
    }
    return true;
}

bool storage_ext_dir_rewind(StorageData *storage, File *file) {
    return file_result(file, f_readdir(dir_of(storage, file), nullptr));
}

// ---- Paths ----

FS_Error storage_ext_common_stat(StorageData *, const char *path, FileInfo *fileinfo) {
    FILINFO entry;
    FRESULT result = f_stat(path, &entry);
    if(result == FR_OK && fileinfo) fill_info(&entry, fileinfo);
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_common_remove(StorageData *, const char *path) { return storage_ext_parse_error(f_unlink(path)); }

FS_Error storage_ext_common_mkdir(StorageData *, const char *path) { return storage_ext_parse_error(f_mkdir(path)); }

FS_Error storage_ext_common_fs_info(StorageData *, const char *fs_path, uint64_t *total_space, uint64_t *free_space) {
    DWORD free_clusters;
    FATFS *fs;
    FRESULT result = f_getfree(fs_path, &free_clusters, &fs);
    if(result == FR_OK) {
        const uint64_t cluster = uint64_t(fs->csize) * 512;
        if(total_space) *total_space = uint64_t(fs->n_fatent - 2) * cluster;
        if(free_space) *free_space = uint64_t(free_clusters) * cluster;
    }
    return storage_ext_parse_error(result);
}

bool storage_ext_common_equivalent_path(const char *path1, const char *path2) {
    return fat_names_equal(path1, path2);
}

// ---- Volumes ----

FS_Error storage_ext_format(StorageData *storage) {
    SDData *sd = sd_data(storage);
    void *work = malloc(kWorkSize);
    storage->status = StorageStatusNotAccessible;
    FRESULT result = f_mkfs(sd->path, FM_ANY, 0, work, kWorkSize);
    free(work);
    if(result == FR_OK) {
        storage->status = StorageStatusNoFS;
        // The label names its volume by prefix; without one it would land on volume 0.
        char label[2 + sizeof kLabel];
        memcpy(label, sd->path, 2);
        memcpy(label + 2, kLabel, sizeof kLabel);
        result = f_setlabel(label);
    }
    if(result == FR_OK) {
        storage->status = StorageStatusNotMounted;
        result = f_mount(&sd->fs, sd->path, 1);
    }
    if(result == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_info(StorageData *storage, SDInfo *info) {
    SDData *sd = sd_data(storage);
    memset(info, 0, sizeof *info);
    FRESULT result = f_getlabel(sd->path, info->label, nullptr);
    if(result == FR_OK) {
        DWORD free_clusters;
        FATFS *fs;
        result = f_getfree(sd->path, &free_clusters, &fs);
        if(result == FR_OK) {
            const uint64_t total_sectors = uint64_t(fs->n_fatent - 2) * fs->csize;
            const uint64_t free_sectors = uint64_t(free_clusters) * fs->csize;
            info->fs_type = SDFsType(fs->fs_type);
            info->kb_total = uint32_t(total_sectors / 1024 * 512);
            info->kb_free = uint32_t(free_sectors / 1024 * 512);
            info->cluster_size = fs->csize;
            info->sector_size = 512;
        }
    }
    QuorHalSdInfo card;
    if(quor_hal_sdmmc_get_card_info(&card) == QuorHalSdErrorNone) {
        info->manufacturer_id = card.manufacturer_id;
        memcpy(info->oem_id, card.oem_id, sizeof info->oem_id);
        memcpy(info->product_name, card.product_name, sizeof info->product_name);
        info->product_revision_major = card.product_revision_major;
        info->product_revision_minor = card.product_revision_minor;
        info->product_serial_number = card.product_serial_number;
        info->manufacturing_month = card.manufacturing_month;
        info->manufacturing_year = card.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

const char *storage_ext_prefix(StorageData *storage) { return sd_data(storage)->path; }

const FS_Api kSdApi = {
    .file =
        {
            .open = storage_ext_file_open,
            .close = storage_ext_file_close,
            .read = storage_ext_file_read,
            .write = storage_ext_file_write,
            .seek = storage_ext_file_seek,
            .tell = storage_ext_file_tell,
            .truncate = storage_ext_file_truncate,
            .size = storage_ext_file_size,
            .sync = storage_ext_file_sync,
            .eof = storage_ext_file_eof,
        },
    .dir =
        {
            .open = storage_ext_dir_open,
            .close = storage_ext_dir_close,
            .read = storage_ext_dir_read,
            .rewind = storage_ext_dir_rewind,
        },
    .common =
        {
            .stat = storage_ext_common_stat,
            .remove = storage_ext_common_remove,
            .mkdir = storage_ext_common_mkdir,
            .fs_info = storage_ext_common_fs_info,
            .equivalent_path = storage_ext_common_equivalent_path,
        },
    .storage =
        {
            .mount = storage_ext_mount,
            .unmount = storage_ext_unmount,
            .format = storage_ext_format,
            .info = storage_ext_info,
            .prefix = storage_ext_prefix,
        },
};

} // namespace

extern "C" {

void storage_ext_init(StorageData *storage, size_t logical_unit_number) {
    SDData *sd = static_cast<SDData *>(malloc(sizeof(SDData)));
    storage->data = sd;
    storage->fs_api = &kSdApi;
    quor_check(logical_unit_number <= UINT8_MAX);
    quor_check(FATFS_LinkDriverEx(&SD_Driver, sd->path, uint8_t(logical_unit_number)) == 0);
}

FS_Error storage_ext_init_bsp(void) {
    const QuorHalSdError error = quor_hal_sdmmc_init_card();
    if(error != QuorHalSdErrorNone) {
        QUOR_LOG_E("Storage", "Storage bsp init failed: %d", static_cast<int>(error));
        return FSE_NOT_READY;
    }
    return FSE_OK;
}

FS_Error storage_ext_mount(StorageData *storage) {
    SDData *sd = sd_data(storage);
    FRESULT result = f_mount(&sd->fs, sd->path, 1);
    if(result == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_unmount(StorageData *storage) {
    FRESULT result = f_mount(nullptr, sd_data(storage)->path, 0);
    if(result == FR_OK) storage->status = StorageStatusNotReady;
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_mk_partititons(void) {
    LBA_t sectors;
    const DRESULT disk_result = disk_ioctl(VolToPart[0].pd, GET_SECTOR_COUNT, &sectors);
    if(disk_result != RES_OK) {
        QUOR_LOG_E(kTag, "disk_ioctl failed: %d", static_cast<int>(disk_result));
        return FSE_INTERNAL;
    }
    void *work = malloc(kWorkSize);
    FatCardLayoutStep step;
    FRESULT result = fat_card_layout_make_sized(sectors, work, kWorkSize, nullptr, &step);
    free(work);
    if(result == FR_OK) return FSE_OK;
    switch(step) {
    case FatCardLayoutStepPartition: QUOR_LOG_E(kTag, "f_fdisk failed: %d", static_cast<int>(result)); break;
    case FatCardLayoutStepFormatBackup: QUOR_LOG_E(kTag, "f_mkfs \"0:/\" failed: %d", static_cast<int>(result)); break;
    default: QUOR_LOG_E(kTag, "f_mkfs \"1:/\" failed: %d", static_cast<int>(result)); break;
    }
    return storage_ext_parse_error(result);
}

} // extern "C"
