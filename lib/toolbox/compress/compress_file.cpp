#include "lib/toolbox/compress/compress_file.h"

extern "C" int32_t compress_file_read(void *file, uint8_t *buffer, size_t size) {
    auto *source = static_cast<File *>(file);
    if(size == 0) return 0;
    const size_t count = storage_file_read(source, buffer, size < INT32_MAX ? size : INT32_MAX);
    // A short count is the end of the file only when the file says so.
    if(storage_file_get_error(source) != FSE_OK) return -1;
    return static_cast<int32_t>(count);
}
