/* Finding and judging an update package: the pointer file's path, the
 * manifest's checks (format version, hardware target, stage path) and the
 * stage image's CRC. The checks work over bytes already read; UpdateConfig
 * reads the files through storage and runs them in the worker's order.
 * Every outcome is logged under the tag "Updater". */
#pragma once

#include "applications/services/storage/storage.h"
#include "lib/toolbox/update_lib/manifest/update_manifest.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_POINTER_FILE_PATH "/ext/.sys_update.txt"
/* Bytes of the pointer file that form the path; the rest is not read. */
#define UPDATE_POINTER_PATH_MAX 255u

/* The result of loading a package; the numbers are part of the interface. */
typedef enum {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2, /* not produced here */
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6, /* not produced here */
    UpdateConfigValidationManifestPointerCheckError = 7,  /* not produced here */
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10, /* not produced here */
} UpdateConfigValidation;

/* The worker's package: the "storage" record, one file handle (for the
 * manifest, then the stage image) and the manifest record, kept for the
 * record's whole life. One thread at a time. */
typedef struct UpdateConfig UpdateConfig;

/* Opens the "storage" record (waiting for it) and allocates the handle and
 * an empty manifest. Threads only. */
UpdateConfig *update_config_alloc(void);
/* Frees the manifest and the handle and closes the record; not null. */
void update_config_free(UpdateConfig *config);
/* Borrowed; it keeps whatever update_config_load loaded, also after a
 * failed check. */
UpdateManifest *update_config_get_manifest(UpdateConfig *config);

/* The manifest path from UPDATE_POINTER_FILE_PATH (at most
 * UPDATE_POINTER_PATH_MAX bytes of it, as update_config_parse_pointer
 * takes them) into `manifest_path_output`, emptied first. False, logged,
 * when the file cannot be opened or read or gives no path. */
bool update_config_read_pointer_file(Storage *storage, QuorString *manifest_path_output);

/* Loads the manifest at `update_manifest_path` (the file read by
 * updater_manifest_init_from_file) and judges the package: the checks of
 * update_config_load_manifest in their order (a manifest that cannot be
 * opened, or whose path holds a control character, which no file's name
 * does, is ManifestPathInvalid), then the stage image opened (else
 * StageMissing) and its CRC-32 (else StageIntegrityError). */
UpdateConfigValidation update_config_load(UpdateConfig *config, const char *update_manifest_path);

/* The manifest path held by the pointer file, from the `size` bytes read of
 * it (at most UPDATE_POINTER_PATH_MAX are used, up to a first zero byte;
 * nothing is trimmed, so a trailing newline stays part of the path). False
 * for no bytes (the caller logs the failed read) and, logged, for a path
 * with a ".." component, which could leave its volume. The output is
 * emptied first. */
bool update_config_parse_pointer(const uint8_t *data, size_t size, QuorString *manifest_path_output);

/* Loads `json_size` bytes of the manifest found at `manifest_path` into
 * `manifest`, prefixes its paths with the manifest's folder and judges, in
 * this order: readable (else ManifestInvalid), version 1 (else
 * OutdatedManifestVersion), target equal to quor_hal_version_get_hw_target()
 * (else TargetMismatch), a stage path (else StageMissing). OK means the
 * stage image is to be opened and checked next. The record keeps what was
 * loaded, also after a failed check. */
UpdateConfigValidation update_config_load_manifest(UpdateManifest *manifest, const char *manifest_path,
                                                   const char *json_data, size_t json_size);

/* StageIntegrityError (logged) when `stage_crc32`, the CRC-32 of the whole
 * stage image, differs from the manifest's, else OK. */
UpdateConfigValidation update_config_check_stage_crc(const UpdateManifest *manifest, uint32_t stage_crc32);
/* The same for a stage image held in memory. */
UpdateConfigValidation update_config_check_stage(const UpdateManifest *manifest, const void *stage, size_t size);

#ifdef __cplusplus
}
#endif
