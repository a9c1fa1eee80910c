/* The update manifest: the JSON object at the top of an update package that
 * names its parts by paths relative to the manifest's folder and carries
 * the checks the package must pass (format version, hardware target, the
 * stage image's CRC). This is the record and its reader; the package checks
 * are in update_config. Not thread-safe: one record belongs to one thread. */
#pragma once

#include "applications/services/storage/storage.h"
#include "quor/core/string/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A manifest file is 1 to this many bytes. */
#define UPDATE_MANIFEST_MAX_SIZE 10240u

typedef struct {
    uint32_t version;             /* format version; 1 is the only accepted one */
    uint32_t updater_stage_crc32; /* CRC-32 of the stage image */
    QuorString *updater_stage;
    QuorString *updater_resources;
    QuorString *updater_sil_fw;       /* co-processor application firmware */
    QuorString *updater_sil_radio_fw; /* co-processor radio stack */
    QuorString *updater_dfu;          /* main-MCU firmware, a DfuSe file */
    QuorString *update_name;
    uint32_t security_flags; /* carried, never consulted */
    uint8_t target;          /* hardware target the package is for */
} UpdateManifest;

/* The five paths; an empty one means the part is absent. */
typedef enum {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

/* Every number 0, every string empty. */
UpdateManifest *updater_manifest_alloc(void);
/* Frees the strings and the record; null is ignored. */
void updater_manifest_free(UpdateManifest *manifest);

/* Fills every field from `json_size` bytes of JSON (no terminator needed),
 * each from its key (looked up ignoring case) or with its default when the
 * key is absent or of another type. Numbers truncate to integers; `target`
 * keeps the low 8 bits. False, with the record left as it was and the
 * reason logged, for: more than UPDATE_MANIFEST_MAX_SIZE bytes, nesting
 * deeper than JSON_NESTING_MAX_DEPTH, text that is not JSON, a number that
 * is negative, not finite or not below 2^32, and a part path that is not
 * contained in the package folder (package_path_is_contained). A null
 * record or text, or a size of 0, stops the system. */
bool updater_manifest_init_from_memory(UpdateManifest *manifest, const char *json_data, size_t json_size);

/* The same from the open `file`, read whole from its current position in
 * one read; neither opened nor closed here. False, logged, for a file of
 * 0 or more than UPDATE_MANIFEST_MAX_SIZE bytes (not read at all) and for
 * a short read. Null arguments stop the system. */
bool updater_manifest_init_from_file(UpdateManifest *manifest, File *file);

/* Each non-empty path becomes `prefix` joined with it by path_append;
 * empty paths and the name stay as they are. */
void updater_manifest_prefix_paths(UpdateManifest *manifest, const char *prefix);

/* The record's string for `field`, or null for a value outside the enum. */
const QuorString *updater_manifest_get_path(const UpdateManifest *manifest, UpdateManifestPath field);
uint32_t updater_manifest_get_version(const UpdateManifest *manifest);
uint8_t updater_manifest_get_target(const UpdateManifest *manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest *manifest);

#ifdef __cplusplus
}
#endif
