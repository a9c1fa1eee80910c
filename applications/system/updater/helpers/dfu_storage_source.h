/* A DfuSe file on the card as the DfuSe walk reads it: a DfuFileSource over
 * an open storage File, which also says whether a read failed (so that the
 * worker can tell a card fault from a CRC mismatch). On one thread. */
#pragma once

#include "applications/services/storage/storage.h"
#include "lib/toolbox/update_lib/dfu_file/dfu_file.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    DfuFileSource source; /* hand &source to the dfu_file_* and dfu_flash_* calls */
    File *file;
    uint64_t position; /* where the file stands, UINT64_MAX when not known */
    bool read_failed;  /* a read came back short or could not be placed */
} DfuStorageSource;

/* Over `file`, open for reading and borrowed for the source's life. False
 * for a file of 4 GiB or more, which a DfuSe file's 32-bit sizes cannot
 * describe. */
bool dfu_storage_source_init(DfuStorageSource *source, File *file);

#ifdef __cplusplus
}
#endif
