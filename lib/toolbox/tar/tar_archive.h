/* The tar archive reader: opens a POSIX ustar archive on the SD card, plain
 * or compressed (heatshrink with its 7-byte file header, or gzip), walks its
 * entries and unpacks them below a destination folder: folders are made,
 * regular files written with their parent folders, other entry types
 * skipped. A filter set by the caller sees each entry first and may skip it.
 * Log lines carry the tag "TarArch"; no failure stops the system.
 *
 * Archives are outside input. Unpacking ends with false at the first entry
 * whose name could leave the destination (tar_entry_name.h: absolute, "..",
 * backslash, ':', empty, a set prefix field), at an entry that names the
 * archive being read, at a header that fails its checks, or at data that
 * ends early; entries already unpacked stay. Nothing is written outside the
 * destination, and no entry can make unpacking wait for a file another
 * handle holds (such an open fails, and is retried a few times).
 *
 * One archive belongs to one thread at a time; threads only. */
#pragma once

#include "applications/services/storage/storage.h"
#include "quor/core/string/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TarOpenModeRead = 'r',           /* plain tar */
    TarOpenModeWrite = 'w',          /* refused: this reader does not write archives */
    TarOpenModeReadHeatshrink = 'h', /* heatshrink file header, then the compressed tar */
    TarOpenModeReadGzip = 'g',
    TarOpenModeReadAuto = 'a', /* one of the three, told from the file's first bytes */
} TarOpenMode;

typedef struct TarArchive TarArchive;

/* The filter: true to unpack the entry, false to skip it. `name` is the
 * entry's name as the archive gives it. */
typedef bool (*tar_unpack_file_cb)(const char *name, bool is_directory, void *context);
/* Rewrites a file entry's name (relative to the destination) in place. */
typedef void (*TarArchiveNameConverter)(QuorString *name);

/* A closed archive with its File, no filter. */
TarArchive *tar_archive_alloc(Storage *storage);
/* Opens the archive at `path` for reading in `mode`; false (logged) when
 * the file cannot be opened, its heatshrink header is not one, its
 * compressed stream cannot be set up, or for TarOpenModeWrite and unknown
 * modes. The archive must not be open already. */
bool tar_archive_open(TarArchive *archive, const char *path, TarOpenMode mode);
/* Sets (or, with a null callback, clears) the filter. */
void tar_archive_set_file_callback(TarArchive *archive, tar_unpack_file_cb callback, void *context);
/* Unpacks every entry below `destination` (its parents made as needed);
 * `converter` may be null. True when the walk reached the archive's end
 * with every entry handled. The archive must be open. */
bool tar_archive_unpack_to(TarArchive *archive, const char *destination, TarArchiveNameConverter converter);
/* While open: the archive file's position and size in bytes on the card
 * (compressed or not; either pointer may be null), and true. Else false. */
bool tar_archive_get_read_progress(TarArchive *archive, uint64_t *processed, uint64_t *total);
/* Closes the archive if open, frees its File and the record. */
void tar_archive_free(TarArchive *archive);

#ifdef __cplusplus
}
#endif
