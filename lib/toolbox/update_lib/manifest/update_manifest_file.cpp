// The manifest read from a file through storage.
#include <stdlib.h>

#include "lib/toolbox/update_lib/manifest/update_manifest.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

#define TAG "UpdManifest"

extern "C" {

bool updater_manifest_init_from_file(UpdateManifest *manifest, File *file) {
    quor_check(manifest != nullptr && file != nullptr);
    const uint64_t size = storage_file_size(file);
    if(size == 0 || size > UPDATE_MANIFEST_MAX_SIZE) {
        QUOR_LOG_W(TAG, "Manifest file of %llu bytes not read", static_cast<unsigned long long>(size));
        return false;
    }
    char *text = static_cast<char *>(malloc(size_t(size) + 1));
    const size_t read = storage_file_read(file, text, size_t(size));
    text[read] = '\0';
    bool loaded = read == size;
    if(!loaded) {
        QUOR_LOG_W(TAG, "Manifest file read %lu of %llu bytes", static_cast<unsigned long>(read),
                   static_cast<unsigned long long>(size));
    } else {
        loaded = updater_manifest_init_from_memory(manifest, text, size_t(size));
    }
    free(text);
    return loaded;
}

} // extern "C"
