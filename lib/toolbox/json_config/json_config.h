/* A JSON configuration file: a document of named values read from its file
 * through the storage API, kept in memory (cJSON) and written back, in
 * cJSON's formatted form, only when it changed. The file comes from the SD
 * card: one larger than JSON_CONFIG_FILE_MAX is not read, and one nested
 * deeper than JSON_NESTING_MAX_DEPTH counts as text that does not parse.
 * Not thread-safe: one configuration belongs to one thread at a time; the
 * file calls are for threads only (they open the record "storage"). */
#pragma once

#include "quor/core/base/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1, /* no such value (or no usable document) */
    JsonConfigStatusError = 2,
} JsonConfigStatus;

typedef struct JsonConfig JsonConfig;

#define JSON_CONFIG_FILE_MAX 8192u

/* An empty configuration: no path, no document, nothing pending. */
JsonConfig *json_config_alloc(void);
/* Reads the file at `file_path` (created when missing) into an empty
 * configuration, and closes it again. Ok: it held a JSON object. Missing:
 * it was empty or held anything else; the document is then an empty object,
 * to be written on free. Error: the file could not be opened or read, or is
 * larger than JSON_CONFIG_FILE_MAX; the configuration then has no document
 * (and nothing is written on free). */
JsonConfigStatus json_config_open(JsonConfig *config, const char *file_path);
/* Writes the document to its file (created or emptied first) when it
 * differs from it, then releases the configuration. Error when that write
 * fails, else Ok. */
JsonConfigStatus json_config_free(JsonConfig *config);
/* The boolean at `key`. Without one: with `val_default` the default is
 * written into the document (as json_config_write_bool) and stored in *val;
 * without, *val is left. Ok when the key held a boolean, else Missing. The
 * configuration must hold a document. */
JsonConfigStatus json_config_read_bool(JsonConfig *config, const char *key, bool *val, const bool *val_default);
/* Replaces whatever `key` held with the boolean and marks the document as
 * differing from its file. */
JsonConfigStatus json_config_write_bool(JsonConfig *config, const char *key, bool val);

#ifdef __cplusplus
}
#endif
