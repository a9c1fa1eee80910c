#include "lib/toolbox/update_lib/update_config/update_config.h"

#include "hal/version/version.h"
#include "lib/toolbox/crc32/crc32.h"
#include "lib/toolbox/path/path.h"
#include "lib/toolbox/update_lib/package_path/package_path.h"
#include "lib/toolbox/update_lib/update_config/internal/update_config_judge.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

#define TAG "Updater"

namespace {

constexpr uint32_t kManifestVersion = 1;

} // namespace

extern "C" {

// The checks after a manifest was read into `manifest`: its paths made full
// first, so that the stage path below and the record's paths are the ones
// the worker opens.
UpdateConfigValidation update_config_judge_manifest(UpdateManifest *manifest, const char *manifest_path) {
    QuorString *folder = quor_string_alloc();
    path_extract_dirname(manifest_path, folder);
    updater_manifest_prefix_paths(manifest, quor_string_get_cstr(folder));
    quor_string_free(folder);
    const char *stage = quor_string_get_cstr(manifest->updater_stage);
    QUOR_LOG_I(TAG, "Updater stage from manifest: %s", stage);

    if(manifest->version != kManifestVersion) {
        QUOR_LOG_E(TAG, "Manifest version mismatch: expected %d, got %lu", static_cast<int>(kManifestVersion),
                   static_cast<unsigned long>(manifest->version));
        return UpdateConfigValidationOutdatedManifestVersion;
    }
    const uint8_t device_target = quor_hal_version_get_hw_target();
    if(manifest->target != device_target) {
        QUOR_LOG_E(TAG, "Target mismatch: manifest for '%u', device is '%u'", manifest->target, device_target);
        return UpdateConfigValidationTargetMismatch;
    }
    if(stage[0] == '\0') {
        QUOR_LOG_E(TAG, "Stage path is empty in manifest");
        return UpdateConfigValidationStageMissing;
    }
    return UpdateConfigValidationOK;
}

bool update_config_parse_pointer(const uint8_t *data, size_t size, QuorString *manifest_path_output) {
    quor_check(manifest_path_output != nullptr && (data != nullptr || size == 0));
    quor_string_reset(manifest_path_output);
    if(size == 0) return false;
    const size_t used = size < UPDATE_POINTER_PATH_MAX ? size : UPDATE_POINTER_PATH_MAX;
    quor_string_set_strn(manifest_path_output, reinterpret_cast<const char *>(data), used);
    const char *path = quor_string_get_cstr(manifest_path_output);
    if(package_path_has_parent(path)) {
        QUOR_LOG_E(TAG, "Ptr path '%s' has a '..' component", path);
        quor_string_reset(manifest_path_output);
        return false;
    }
    QUOR_LOG_D(TAG, "Update path read: '%s'", path);
    return true;
}

UpdateConfigValidation update_config_load_manifest(UpdateManifest *manifest, const char *manifest_path,
                                                   const char *json_data, size_t json_size) {
    quor_check(manifest != nullptr && manifest_path != nullptr && json_data != nullptr);
    if(json_size == 0 || !updater_manifest_init_from_memory(manifest, json_data, json_size)) {
        QUOR_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
        return UpdateConfigValidationManifestInvalid;
    }
    return update_config_judge_manifest(manifest, manifest_path);
}

UpdateConfigValidation update_config_check_stage_crc(const UpdateManifest *manifest, uint32_t stage_crc32) {
    quor_check(manifest != nullptr);
    if(stage_crc32 != manifest->updater_stage_crc32) {
        QUOR_LOG_E(TAG, "Stage %s CRC mismatch: expected %08lX, got %08lX",
                   quor_string_get_cstr(manifest->updater_stage),
                   static_cast<unsigned long>(manifest->updater_stage_crc32),
                   static_cast<unsigned long>(stage_crc32));
        return UpdateConfigValidationStageIntegrityError;
    }
    return UpdateConfigValidationOK;
}

UpdateConfigValidation update_config_check_stage(const UpdateManifest *manifest, const void *stage, size_t size) {
    quor_check(stage != nullptr || size == 0);
    return update_config_check_stage_crc(manifest, size == 0 ? 0 : crc32_calc_buffer(0, stage, size));
}

} // extern "C"
