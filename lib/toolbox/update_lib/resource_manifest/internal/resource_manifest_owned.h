/* For the file side of the reader: its storage, and text it takes over. */
#pragma once

#include "lib/toolbox/update_lib/resource_manifest/resource_manifest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* As resource_manifest_reader_open_memory, with `text` (from malloc) freed
 * by the reader at the next open or the free. */
void resource_manifest_reader_open_owned(ResourceManifestReader *reader, char *text, size_t size);
/* The storage the reader was allocated with; null for one of memory only. */
Storage *resource_manifest_reader_get_storage(const ResourceManifestReader *reader);

#ifdef __cplusplus
}
#endif
