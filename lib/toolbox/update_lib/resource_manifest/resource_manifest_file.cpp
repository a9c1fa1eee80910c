// The resource Manifest read whole from a file through storage.
#include <stdlib.h>

#include "lib/toolbox/update_lib/resource_manifest/internal/resource_manifest_owned.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

#define TAG "ResManifest"

namespace {

// The whole file into a heap buffer, or null (logged).
char *read_file(File *file, const char *path, size_t *size) {
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        QUOR_LOG_D(TAG, "%s not opened: %s", path, storage_error_get_desc(storage_file_get_error(file)));
        return nullptr;
    }
    const uint64_t length = storage_file_size(file);
    if(length > RESOURCE_MANIFEST_MAX_SIZE) {
        QUOR_LOG_W(TAG, "%s of %llu bytes not read: more than %u", path, static_cast<unsigned long long>(length),
                   RESOURCE_MANIFEST_MAX_SIZE);
        return nullptr;
    }
    // One byte more, so that an empty file is a buffer too.
    char *text = static_cast<char *>(malloc(size_t(length) + 1));
    if(storage_file_read(file, text, size_t(length)) != length) {
        QUOR_LOG_W(TAG, "%s not read whole", path);
        free(text);
        return nullptr;
    }
    *size = size_t(length);
    return text;
}

} // namespace

extern "C" {

bool resource_manifest_reader_open(ResourceManifestReader *reader, const char *path) {
    Storage *storage = resource_manifest_reader_get_storage(reader);
    quor_check(storage != nullptr && path != nullptr);
    resource_manifest_reader_open_memory(reader, nullptr, 0);
    File *file = storage_file_alloc(storage);
    size_t size = 0;
    char *text = read_file(file, path, &size);
    storage_file_free(file);
    if(text == nullptr) return false;
    resource_manifest_reader_open_owned(reader, text, size);
    return true;
}

} // extern "C"
