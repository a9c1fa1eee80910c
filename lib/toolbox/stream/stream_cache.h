/* A 1024-byte cache in front of a stream: bytes read ahead of the reader,
 * or written bytes not yet sent on. `position` is the cursor inside the
 * valid bytes; position <= data_size <= STREAM_CACHE_SIZE always holds (an
 * assertion). */
#pragma once

#include "lib/toolbox/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_CACHE_SIZE 1024u
/* Bytes a refill keeps from before the cursor: the helpers of stream.h read
 * in blocks of this size and step back inside the last one. */
#define STREAM_CACHE_LOOK_BEHIND 32u

typedef struct StreamCache StreamCache;

/* An empty cache. */
StreamCache *stream_cache_alloc(void);
void stream_cache_free(StreamCache *cache);
/* Empties it: no valid bytes, cursor at 0. */
void stream_cache_drop(StreamCache *cache);
/* The cursor is at the end of the valid bytes. */
bool stream_cache_at_end(StreamCache *cache);
/* Valid bytes. */
size_t stream_cache_size(StreamCache *cache);
/* The cursor. */
size_t stream_cache_pos(StreamCache *cache);
/* With the cursor at the end of the valid bytes (all of them consumed):
 * keeps the last STREAM_CACHE_LOOK_BEHIND bytes before the cursor (fewer
 * when it holds fewer) at the front, cursor after them, and fills the rest
 * from `stream`; the count read. So a reader that steps back a little after
 * the refill stays inside the cache. */
size_t stream_cache_fill(StreamCache *cache, Stream *stream);
/* Writes the valid bytes to `stream` and empties the cache (even when the
 * write falls short); true when all were written. */
bool stream_cache_flush(StreamCache *cache, Stream *stream);
/* Copies out what lies between the cursor and the end of the valid bytes,
 * up to `size`, and moves the cursor past it; the count. */
size_t stream_cache_read(StreamCache *cache, uint8_t *data, size_t size);
/* Copies in at the cursor, up to the end of the cache, moves the cursor
 * past it and extends the valid bytes to the cursor; the count taken. */
size_t stream_cache_write(StreamCache *cache, const uint8_t *data, size_t size);
/* Moves the cursor by `offset`, at most to either end of the valid bytes;
 * the distance moved (negative backward). */
int32_t stream_cache_seek(StreamCache *cache, int32_t offset);

#ifdef __cplusplus
}
#endif
