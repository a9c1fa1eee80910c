#include "tests/toolbox/fuzz/fuzz_storage.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "fat/diskio.h"
#include "fat/ff.h"
#include "fat/ff_gen_drv.h"

struct Storage {
    int unused;
};

namespace fuzz_storage {
namespace {

constexpr UINT kSector = 512;
// Partition 1 is a token "/bkp"; "/ext" is partition 2, volume "1:".
constexpr LBA_t kBackupSectors = 2048;
constexpr LBA_t kExternalSectors = 16384;

struct Disk {
    std::vector<BYTE> base;
    std::unordered_map<LBA_t, std::array<BYTE, kSector>> changed;
};

Disk g_disk;
FATFS g_volume;
Storage g_storage;
std::string g_write_root;
bool g_writes_from_test = false;

DSTATUS disk_state(BYTE) { return 0; }

DRESULT disk_read_sectors(BYTE, BYTE *buffer, LBA_t sector, UINT count) {
    if(uint64_t(sector) + count > g_disk.base.size() / kSector) return RES_ERROR;
    for(UINT i = 0; i < count; i++) {
        auto it = g_disk.changed.find(sector + i);
        const BYTE *data = it != g_disk.changed.end() ? it->second.data() : &g_disk.base[size_t(sector + i) * kSector];
        memcpy(buffer + i * kSector, data, kSector);
    }
    return RES_OK;
}

DRESULT disk_write_sectors(BYTE, const BYTE *buffer, LBA_t sector, UINT count) {
    if(uint64_t(sector) + count > g_disk.base.size() / kSector) return RES_ERROR;
    for(UINT i = 0; i < count; i++) memcpy(g_disk.changed[sector + i].data(), buffer + i * kSector, kSector);
    return RES_OK;
}

DRESULT disk_control(BYTE, BYTE command, void *buffer) {
    if(command == GET_SECTOR_COUNT) *static_cast<LBA_t *>(buffer) = LBA_t(g_disk.base.size() / kSector);
    if(command == GET_SECTOR_SIZE) *static_cast<WORD *>(buffer) = kSector;
    if(command == GET_BLOCK_SIZE) *static_cast<DWORD *>(buffer) = 1;
    return RES_OK;
}

const Diskio_drvTypeDef kDriver = {disk_state, disk_state, disk_read_sectors, disk_write_sectors, disk_control};

void formatted_once() {
    static bool done = false;
    if(done) return;
    done = true;
    static char drive[4];
    if(FATFS_LinkDriverEx(&kDriver, drive, 0) != 0) std::abort();
    g_disk.base.assign(size_t(kBackupSectors + kExternalSectors + 64) * kSector, 0);
    BYTE work[4096];
    const LBA_t sizes[4] = {kBackupSectors, kExternalSectors, 0, 0};
    if(f_fdisk(0, sizes, work) != FR_OK || f_mkfs("1:", FM_EXFAT, 0, work, sizeof work) != FR_OK) std::abort();
    for(auto &[sector, data] : g_disk.changed) memcpy(&g_disk.base[size_t(sector) * kSector], data.data(), kSector);
    g_disk.changed.clear();
}

// "/ext/a/b" as the FAT module names it: "1:/a/b".
bool volume_path(const char *path, std::string *out) {
    if(strncmp(path, "/ext", 4) != 0 || (path[4] != '\0' && path[4] != '/')) return false;
    *out = std::string("1:") + (path[4] == '\0' ? "/" : path + 4);
    return true;
}

bool inside_write_root(const char *path) {
    const std::string text = path;
    if(g_write_root.empty() || text.find(':') != std::string::npos || text.find('\\') != std::string::npos) {
        return false;
    }
    if(text != g_write_root && text.rfind(g_write_root + "/", 0) != 0) return false;
    for(size_t at = 0; at != std::string::npos;) {
        const size_t end = text.find('/', at);
        if(text.compare(at, end == std::string::npos ? std::string::npos : end - at, "..") == 0) return false;
        at = end == std::string::npos ? end : end + 1;
    }
    return true;
}

void check_write(const char *path) {
    if(g_writes_from_test || inside_write_root(path)) return;
    std::fprintf(stderr, "write outside %s: %s\n", g_write_root.c_str(), path);
    std::abort();
}

FS_Error error_of(FRESULT result) {
    switch(result) {
    case FR_OK: return FSE_OK;
    case FR_NO_FILE:
    case FR_NO_PATH: return FSE_NOT_EXIST;
    case FR_EXIST: return FSE_EXIST;
    case FR_INVALID_NAME: return FSE_INVALID_NAME;
    case FR_DENIED: return FSE_DENIED;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER: return FSE_INVALID_PARAMETER;
    default: return FSE_INTERNAL;
    }
}

// A handle with the FAT module's objects behind it.
struct Handle {
    File file;
    FIL fil;
    DIR dir;
    std::string path;
};

Handle *handle_of(File *file) {
    if(file == nullptr) std::abort();
    return reinterpret_cast<Handle *>(file);
}

bool result_in(File *file, FRESULT result) {
    file->internal_error_id = result;
    file->error_id = error_of(result);
    return result == FR_OK;
}

bool open_file(File *file) {
    if(file->type != FileTypeOpenFile) {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    return true;
}

void list(const std::string &path, std::vector<std::string> *out) {
    DIR dir;
    std::string volume;
    volume_path(path.c_str(), &volume);
    if(f_opendir(&dir, volume.c_str()) != FR_OK) return;
    FILINFO info;
    std::vector<std::string> folders;
    while(f_readdir(&dir, &info) == FR_OK && info.fname[0] != '\0') {
        const std::string child = path + "/" + info.fname;
        if(info.fattrib & AM_DIR) {
            out->push_back(child + "/");
            folders.push_back(child);
        } else {
            out->push_back(child);
        }
    }
    f_closedir(&dir);
    for(const std::string &folder : folders) list(folder, out);
}

} // namespace

Storage *reset() {
    formatted_once();
    f_mount(nullptr, "1:", 0);
    g_disk.changed.clear();
    g_write_root.clear();
    if(f_mount(&g_volume, "1:", 1) != FR_OK) std::abort();
    return &g_storage;
}

void set_write_root(const std::string &root) {
    g_write_root = root;
}

void put(const std::string &path, const std::vector<uint8_t> &bytes) {
    g_writes_from_test = true;
    File *file = storage_file_alloc(&g_storage);
    storage_simply_mkpath(&g_storage, path.substr(0, path.rfind('/')).c_str());
    if(!storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS) ||
       storage_file_write(file, bytes.data(), bytes.size()) != bytes.size()) {
        std::abort();
    }
    storage_file_free(file);
    g_writes_from_test = false;
}

std::vector<uint8_t> get(const std::string &path) {
    File *file = storage_file_alloc(&g_storage);
    std::vector<uint8_t> bytes;
    if(storage_file_open(file, path.c_str(), FSAM_READ, FSOM_OPEN_EXISTING)) {
        bytes.resize(size_t(storage_file_size(file)));
        bytes.resize(storage_file_read(file, bytes.data(), bytes.size()));
    }
    storage_file_free(file);
    return bytes;
}

std::vector<std::string> tree() {
    std::vector<std::string> paths;
    list("/ext", &paths);
    return paths;
}

} // namespace fuzz_storage

using fuzz_storage::check_write;
using fuzz_storage::Handle;
using fuzz_storage::handle_of;
using fuzz_storage::open_file;
using fuzz_storage::result_in;
using fuzz_storage::volume_path;

extern "C" {

File *storage_file_alloc(Storage *storage) {
    auto *handle = new Handle{};
    handle->file.storage = storage;
    return &handle->file;
}

void storage_file_free(File *file) {
    Handle *handle = handle_of(file);
    if(file->type == FileTypeOpenFile) storage_file_close(file);
    delete handle;
}

bool storage_file_is_open(File *file) {
    return handle_of(file)->file.type != FileTypeClosed;
}

FS_Error storage_file_get_error(File *file) {
    return FS_Error(handle_of(file)->file.error_id);
}

bool storage_file_open(File *file, const char *path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    Handle *handle = handle_of(file);
    file->type = FileTypeOpenFile;
    std::string volume;
    if(!volume_path(path, &volume)) return result_in(file, FR_INVALID_NAME);
    if(access_mode & FSAM_WRITE) check_write(path);
    BYTE mode = (access_mode & FSAM_READ ? FA_READ : 0) | (access_mode & FSAM_WRITE ? FA_WRITE : 0);
    if(open_mode & FSOM_OPEN_ALWAYS) mode |= FA_OPEN_ALWAYS;
    if(open_mode & FSOM_OPEN_APPEND) mode |= FA_OPEN_APPEND;
    if(open_mode & FSOM_CREATE_NEW) mode |= FA_CREATE_NEW;
    if(open_mode & FSOM_CREATE_ALWAYS) mode |= FA_CREATE_ALWAYS;
    handle->path = path;
    return result_in(file, f_open(&handle->fil, volume.c_str(), mode));
}

bool storage_file_close(File *file) {
    if(!open_file(file)) return false;
    file->type = FileTypeClosed;
    return result_in(file, f_close(&handle_of(file)->fil));
}

size_t storage_file_read(File *file, void *buff, size_t to_read) {
    if(to_read == 0) return 0;
    if(!open_file(file)) return 0;
    UINT got = 0;
    result_in(file, f_read(&handle_of(file)->fil, buff, UINT(to_read), &got));
    return got;
}

size_t storage_file_write(File *file, const void *buff, size_t to_write) {
    if(to_write == 0) return 0;
    if(!open_file(file)) return 0;
    UINT put = 0;
    result_in(file, f_write(&handle_of(file)->fil, buff, UINT(to_write), &put));
    return put;
}

bool storage_file_seek(File *file, uint32_t offset, bool from_start) {
    if(!open_file(file)) return false;
    FIL *fil = &handle_of(file)->fil;
    return result_in(file, f_lseek(fil, from_start ? FSIZE_t(offset) : f_tell(fil) + offset));
}

uint64_t storage_file_tell(File *file) {
    return open_file(file) && result_in(file, FR_OK) ? f_tell(&handle_of(file)->fil) : 0;
}

uint64_t storage_file_size(File *file) {
    return open_file(file) && result_in(file, FR_OK) ? f_size(&handle_of(file)->fil) : 0;
}

bool storage_file_eof(File *file) {
    return open_file(file) && result_in(file, FR_OK) && f_eof(&handle_of(file)->fil);
}

bool storage_file_truncate(File *file) {
    if(!open_file(file)) return false;
    check_write(handle_of(file)->path.c_str());
    return result_in(file, f_truncate(&handle_of(file)->fil));
}

FS_Error storage_common_stat(Storage *, const char *path, FileInfo *fileinfo) {
    std::string volume;
    if(!volume_path(path, &volume)) return FSE_INVALID_NAME;
    if(volume == "1:/") {
        if(fileinfo != nullptr) *fileinfo = {FSF_DIRECTORY, 0};
        return FSE_OK;
    }
    FILINFO info;
    const FRESULT result = f_stat(volume.c_str(), &info);
    if(result == FR_OK && fileinfo != nullptr) {
        *fileinfo = {uint8_t(info.fattrib & AM_DIR ? FSF_DIRECTORY : 0), info.fsize};
    }
    return fuzz_storage::error_of(result);
}

FS_Error storage_common_remove(Storage *, const char *path) {
    std::string volume;
    if(!volume_path(path, &volume)) return FSE_INVALID_NAME;
    check_write(path);
    return fuzz_storage::error_of(f_unlink(volume.c_str()));
}

FS_Error storage_common_mkdir(Storage *, const char *path) {
    std::string volume;
    if(!volume_path(path, &volume)) return FSE_INVALID_NAME;
    if(volume == "1:/") return FSE_EXIST;
    check_write(path);
    return fuzz_storage::error_of(f_mkdir(volume.c_str()));
}

bool storage_simply_mkdir(Storage *storage, const char *path) {
    const FS_Error error = storage_common_mkdir(storage, path);
    return error == FSE_OK || error == FSE_EXIST;
}

bool storage_simply_mkpath(Storage *storage, const char *path) {
    if(storage_simply_mkdir(storage, path)) return true;
    const std::string text = path;
    for(size_t end = text.find('/', 1);; end = text.find('/', end + 1)) {
        if(!storage_simply_mkdir(storage, text.substr(0, end).c_str())) return false;
        if(end == std::string::npos) return true;
    }
}

FS_Error storage_get_next_filename(Storage *storage, const char *dirname, const char *filename,
                                   const char *fileextension, QuorString *nextfilename, uint8_t max_len) {
    std::string name = filename;
    for(unsigned counter = 1;; counter++) {
        const std::string candidate = std::string(dirname) + "/" + name + fileextension;
        const FS_Error error = storage_common_stat(storage, candidate.c_str(), nullptr);
        if(error == FSE_NOT_EXIST) break;
        if(error != FSE_OK) return error;
        name = filename + std::to_string(counter);
        if(name.size() > max_len || counter > UINT16_MAX) return FSE_EXIST;
    }
    quor_string_set_str(nextfilename, name.c_str());
    return FSE_OK;
}

} // extern "C"
