/* A file of the storage API as the source of a compressed stream decoder. */
#pragma once

#include "applications/services/storage/storage.h"
#include "lib/toolbox/compress/compress.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A CompressIoCallback whose context is an open File: the bytes read from
 * its position, 0 at its end, -1 when the read fails (the reason stays in
 * the File). Threads only. */
int32_t compress_file_read(void *file, uint8_t *buffer, size_t size);

#ifdef __cplusplus
}
#endif
