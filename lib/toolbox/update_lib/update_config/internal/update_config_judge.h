/* The checks after a manifest was read, shared by the memory and the file
 * sides of update_config. */
#pragma once

#include "lib/toolbox/update_lib/update_config/update_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prefixes the manifest's paths with the folder of `manifest_path`, logs
 * the stage path, then judges version, target and stage path in that
 * order. */
UpdateConfigValidation update_config_judge_manifest(UpdateManifest *manifest, const char *manifest_path);

#ifdef __cplusplus
}
#endif
