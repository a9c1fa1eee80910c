/* The buffered file stream: a file stream behind a 1024-byte cache, so that
 * reading text line by line costs one storage request per kilobyte. The
 * cache holds either bytes read ahead (the file's position is at their end)
 * or written bytes not yet in the file (they belong at the file's
 * position); these go to the file when the cache fills, on a seek that
 * leaves the cache, before a read past them, and on sync, close and free.
 * A failed write to the file loses the cached bytes and is reported as a
 * short count or false. Calls of this face on another kind of stream stop
 * the system. */
#pragma once

#include "applications/services/storage/storage.h"
#include "lib/toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A closed buffered file stream, owning its file stream and its cache. */
Stream *buffered_file_stream_alloc(Storage *storage);
/* As file_stream_open, with an empty cache. */
bool buffered_file_stream_open(Stream *stream, const char *path, FS_AccessMode access_mode,
                               FS_OpenMode open_mode);
/* Writes pending bytes (or gives back those read ahead), then closes the
 * file. False when that first step fails: the file then stays open. */
bool buffered_file_stream_close(Stream *stream);
/* Writes pending bytes to the file; true when there were none. */
bool buffered_file_stream_sync(Stream *stream);

#ifdef __cplusplus
}
#endif
