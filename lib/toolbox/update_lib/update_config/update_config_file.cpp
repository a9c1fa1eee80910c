// The package's files read through storage: the pointer file, the manifest
// and the stage image.
#include <stdlib.h>

#include "lib/toolbox/crc32/crc32.h"
#include "lib/toolbox/update_lib/update_config/internal/update_config_judge.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"
#include "quor/core/record/record.h"

#define TAG "Updater"

namespace {

// The FAT module ends a path at its first control character, so a pointer
// file's trailing line break would otherwise be dropped on the way and the
// manifest found; the pointer names the manifest exactly or not at all.
bool nameable(const char *path) {
    for(const char *c = path; *c != '\0'; c++) {
        if(static_cast<unsigned char>(*c) < ' ') return false;
    }
    return true;
}

} // namespace

struct UpdateConfig {
    Storage *storage;
    File *file;
    UpdateManifest *config;
};

extern "C" {

UpdateConfig *update_config_alloc(void) {
    UpdateConfig *config = static_cast<UpdateConfig *>(calloc(1, sizeof(UpdateConfig)));
    config->storage = static_cast<Storage *>(quor_record_open("storage"));
    config->file = storage_file_alloc(config->storage);
    config->config = updater_manifest_alloc();
    return config;
}

void update_config_free(UpdateConfig *config) {
    quor_check(config != nullptr);
    updater_manifest_free(config->config);
    storage_file_free(config->file);
    quor_record_close("storage");
    free(config);
}

UpdateManifest *update_config_get_manifest(UpdateConfig *config) {
    quor_check(config != nullptr);
    return config->config;
}

bool update_config_read_pointer_file(Storage *storage, QuorString *manifest_path_output) {
    quor_check(storage != nullptr && manifest_path_output != nullptr);
    File *file = storage_file_alloc(storage);
    quor_string_reset(manifest_path_output);
    QUOR_LOG_D(TAG, "Reading ptr: %s", UPDATE_POINTER_FILE_PATH);
    bool found = false;
    if(!storage_file_open(file, UPDATE_POINTER_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        QUOR_LOG_E(TAG, "Ptr open failed: %s, Err: %s", UPDATE_POINTER_FILE_PATH,
                   storage_error_get_desc(storage_file_get_error(file)));
    } else {
        uint8_t bytes[UPDATE_POINTER_PATH_MAX + 1];
        const size_t read = storage_file_read(file, bytes, UPDATE_POINTER_PATH_MAX);
        const FS_Error error = storage_file_get_error(file);
        if(error != FSE_OK || read == 0) {
            QUOR_LOG_E(TAG, "Ptr read failed: %s, Bytes: %d", storage_error_get_desc(error), static_cast<int>(read));
        } else {
            found = update_config_parse_pointer(bytes, read, manifest_path_output);
        }
    }
    storage_file_free(file);
    return found;
}

UpdateConfigValidation update_config_load(UpdateConfig *config, const char *update_manifest_path) {
    quor_check(config != nullptr && update_manifest_path != nullptr);
    File *file = config->file;
    if(!nameable(update_manifest_path) ||
       !storage_file_open(file, update_manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        if(storage_file_is_open(file)) storage_file_close(file);
        QUOR_LOG_E(TAG, "Failed to open manifest '%s'", update_manifest_path);
        return UpdateConfigValidationManifestPathInvalid;
    }
    const bool read = updater_manifest_init_from_file(config->config, file);
    storage_file_close(file);
    if(!read) {
        QUOR_LOG_E(TAG, "Failed to read manifest '%s'", update_manifest_path);
        return UpdateConfigValidationManifestInvalid;
    }
    const UpdateConfigValidation judged = update_config_judge_manifest(config->config, update_manifest_path);
    if(judged != UpdateConfigValidationOK) return judged;

    const char *stage = quor_string_get_cstr(config->config->updater_stage);
    if(!storage_file_open(file, stage, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(file);
        QUOR_LOG_E(TAG, "Failed to open stage file %s", stage);
        return UpdateConfigValidationStageMissing;
    }
    const uint32_t crc = crc32_calc_file(file, nullptr, nullptr);
    storage_file_close(file);
    return update_config_check_stage_crc(config->config, crc);
}

} // extern "C"
