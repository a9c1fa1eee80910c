/* The update library's faces and the flash and version faces used from C,
 * so that they stay C-compatible. */
#include "hal/flash/flash.h"
#include "hal/version/version.h"
#include "lib/toolbox/update_lib/dfu_file/dfu_file.h"
#include "lib/toolbox/update_lib/dfu_flash/dfu_flash.h"
#include "lib/toolbox/update_lib/json_nesting/json_nesting.h"
#include "lib/toolbox/update_lib/manifest/update_manifest.h"
#include "lib/toolbox/update_lib/package_path/package_path.h"
#include "lib/toolbox/update_lib/resource_manifest/resource_manifest.h"
#include "lib/toolbox/update_lib/session/update_session.h"
#include "lib/toolbox/update_lib/update_config/update_config.h"

/* A few calls across the faces; 1 if all went well. */
int update_lib_c_faces(void) {
    static const uint8_t empty_file[27] = {0};
    DfuFileSource source = dfu_file_source_from_memory(empty_file, sizeof empty_file);
    if(dfu_file_validate_headers(&source, &zqv_dfu_params) != 0) return 0;
    if(!package_path_is_contained("fonts/a.font") || package_path_is_contained("../x")) return 0;
    if(!json_nesting_within("{}", 2, JSON_NESTING_MAX_DEPTH)) return 0;
    if(!update_session_size_ok(UPDATE_SESSION_MAX_SIZE)) return 0;
    UpdateManifest *manifest = updater_manifest_alloc();
    const bool parsed = updater_manifest_init_from_memory(manifest, "{\"version\": 1}", 14);
    const uint32_t version = updater_manifest_get_version(manifest);
    updater_manifest_free(manifest);
    ResourceManifestReader *reader = resource_manifest_reader_alloc(NULL);
    resource_manifest_reader_open_memory(reader, "D:a\n", 4);
    const ResourceManifestEntry *entry = resource_manifest_reader_next(reader);
    const bool directory = entry != NULL && entry->type == ResourceManifestEntryTypeDirectory;
    resource_manifest_reader_free(reader);
    /* The DfuSe records must pack the same way in C. */
    const bool records = sizeof(DfuPrefix) == 11 && sizeof(TargetPrefix) == 274 && sizeof(DfuSuffix) == 16;
    return parsed && version == 1 && directory && records && quor_hal_flash_get_page_size() == 8192 &&
           UpdateConfigValidationTargetMismatch == 8;
}
