/* For the file side of the reader: text the reader takes over. */
#pragma once

#include "lib/toolbox/update_lib/resource_manifest/resource_manifest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* As resource_manifest_reader_open_memory, with `text` (from malloc) freed
 * by the reader at the next open or the free. */
void resource_manifest_reader_open_owned(ResourceManifestReader *reader, char *text, size_t size);

#ifdef __cplusplus
}
#endif
