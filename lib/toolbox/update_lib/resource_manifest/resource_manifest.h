/* The resource Manifest ("/ext/Manifest"): the line-oriented list of the
 * folders and files a resource archive installed, which the next update
 * removes before unpacking its own. One entry per line, after trimming
 * blanks, tabs and line ends: "V:" version text, "T:" time stamp text,
 * "D:" folder, "F:" 32 hex digits of the file's digest, ":", its decimal
 * size, ":", the file. Folders and files are relative to "/ext".
 *
 * The reader walks the text forward and backward over bytes in memory,
 * given or read whole from a file of at most RESOURCE_MANIFEST_MAX_SIZE.
 * Outside input: a line longer than RESOURCE_MANIFEST_LINE_MAX, and a
 * folder or file whose name is empty, absolute, or holds ".." or ':' (it
 * could reach outside "/ext", or be "/ext" itself), are skipped with a log
 * line (tag "ResManifest"). Not thread-safe. */
#pragma once

#include "applications/services/storage/storage.h"
#include "quor/core/string/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RESOURCE_MANIFEST_PATH "/ext/Manifest"
#define RESOURCE_MANIFEST_LINE_MAX 512u
/* About 2500 entries of a resource set; a larger file is not read. */
#define RESOURCE_MANIFEST_MAX_SIZE (256u * 1024u)

typedef enum {
    ResourceManifestEntryTypeUnknown = 0,
    ResourceManifestEntryTypeVersion = 1,
    ResourceManifestEntryTypeTimestamp = 2,
    ResourceManifestEntryTypeDirectory = 3,
    ResourceManifestEntryTypeFile = 4,
} ResourceManifestEntryType;

/* Fields a line does not give are zero. */
typedef struct {
    ResourceManifestEntryType type;
    QuorString *name; /* text, or a path relative to "/ext" */
    uint32_t size;    /* files only */
    uint8_t hash[16]; /* files only */
} ResourceManifestEntry;

typedef struct ResourceManifestReader ResourceManifestReader;

/* A reader with no text yet. `storage` is what resource_manifest_reader_open
 * reads through; null for a reader only ever given text in memory. */
ResourceManifestReader *resource_manifest_reader_alloc(Storage *storage);
void resource_manifest_reader_free(ResourceManifestReader *reader);

/* Reads `size` bytes of text at `text` (borrowed until the next open or the
 * free), from the first line. */
void resource_manifest_reader_open_memory(ResourceManifestReader *reader, const char *text, size_t size);

/* Reads the file at `path` (existing only) through the reader's storage
 * whole into the reader, which keeps it until the next open or the free.
 * False, logged, when it cannot be opened or read whole, or holds more than
 * RESOURCE_MANIFEST_MAX_SIZE bytes; the reader then holds no text. */
bool resource_manifest_reader_open(ResourceManifestReader *reader, const char *path);

/* The next entry in text order, or null at the end. An "F:" line whose
 * size does not start with a digit ends the text there. The entry belongs
 * to the reader and is overwritten by the next call. */
ResourceManifestEntry *resource_manifest_reader_next(ResourceManifestReader *reader);
/* The nearest entry before the one last returned (after the end: the last
 * entry), or null when there is none; each entry is returned once on the
 * way back. */
ResourceManifestEntry *resource_manifest_reader_previous(ResourceManifestReader *reader);
/* Back to the first line. */
void resource_manifest_rewind(ResourceManifestReader *reader);

#ifdef __cplusplus
}
#endif
