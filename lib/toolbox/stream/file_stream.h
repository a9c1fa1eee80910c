/* The file stream: a Stream over one file of the storage API, each
 * operation one storage request on its File (seek, tell, size and clean a
 * few). Positions and sizes are cut to 32 bits. The file's error stays in
 * its File (storage.h). Calls of this face on another kind of stream stop
 * the system.
 *
 * Delete-and-insert rewrites the whole file twice through a scratch file
 * "/ext/.scratch<N>.pad" (the first free name): meant for small text files.
 * The stream must be open for reading and writing. When copying the new
 * content back fails, the file is left partly rewritten and the scratch
 * file, the only complete copy, is kept (its name is logged under the tag
 * "FileStream"); in every other case it is removed. */
#pragma once

#include "applications/services/storage/storage.h"
#include "lib/toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A closed file stream with its own File. */
Stream *file_stream_alloc(Storage *storage);
/* storage_file_open on its File: without FSOM_NONBLOCKING it waits while
 * another handle holds the file. */
bool file_stream_open(Stream *stream, const char *path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool file_stream_close(Stream *stream);

#ifdef __cplusplus
}
#endif
