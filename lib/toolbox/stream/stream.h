/* Streams: a byte sequence with a position, reached through a table of
 * operations, so that text and data helpers work the same over any backing
 * store. Every stream kind begins with a Stream; a handle is a Stream*.
 * A stream belongs to one thread at a time and holds no lock. A null stream
 * stops the system (quor_check). */
#pragma once

#include "quor/core/base/base.h"
#include "quor/core/string/string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef enum {
    StreamDirectionForward = 0,
    StreamDirectionBackward = 1,
} StreamDirection;

/* Writes new content into `stream`; true on success. */
typedef bool (*StreamWriteCB)(Stream *stream, const void *context);

/* The operations of one stream kind, in this order. */
typedef struct {
    void (*free)(Stream *stream);
    bool (*eof)(Stream *stream);
    void (*clean)(Stream *stream);
    bool (*seek)(Stream *stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream *stream);
    size_t (*size)(Stream *stream);
    size_t (*write)(Stream *stream, const uint8_t *data, size_t size);
    size_t (*read)(Stream *stream, uint8_t *data, size_t size);
    bool (*delete_and_insert)(Stream *stream, size_t delete_size, StreamWriteCB write_callback,
                              const void *context);
} StreamVTable;

struct Stream {
    const StreamVTable *vtable;
};

/* Longest line stream_read_line returns, line feed not counted. */
#define STREAM_LINE_MAX 1024u

/* ---- Dispatch ---- */

/* Releases the stream and everything it owns. */
void stream_free(Stream *stream);
/* The position is at the end. */
bool stream_eof(Stream *stream);
/* Empties the stream: size 0, position 0. */
void stream_clean(Stream *stream);
/* False when the target lies outside the stream (the position is then left
 * at the nearest end) or the backing store fails. */
bool stream_seek(Stream *stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream *stream);
size_t stream_size(Stream *stream);
/* Bytes written at the position; fewer on a failure. */
size_t stream_write(Stream *stream, const uint8_t *data, size_t size);
/* Bytes read from the position; fewer at the end or on a failure. */
size_t stream_read(Stream *stream, uint8_t *data, size_t size);
/* Replaces `delete_size` bytes at the position (fewer when the stream ends
 * sooner) with what `write_callback` writes (nothing when it is null); the
 * position is then just after the new content. */
bool stream_delete_and_insert(Stream *stream, size_t delete_size, StreamWriteCB write_callback,
                              const void *context);

/* ---- Helpers, over any kind ---- */

/* Seeks to 0 from the start. */
bool stream_rewind(Stream *stream);
/* The next line into `str_result`, with its line feed (the last line may
 * have none) and without any carriage return; true when there was one.
 * False when nothing was left (`str_result` empty), and also when the line
 * is longer than STREAM_LINE_MAX bytes, an error: `str_result` then holds
 * its first STREAM_LINE_MAX bytes and the position is just after them. */
bool stream_read_line(Stream *stream, QuorString *str_result);
/* Moves to the next `c` after the position (forward: the byte under the
 * position is not matched), or to the nearest one before it (backward).
 * Without one, or for an unknown direction, the position stays and the
 * result is false. */
bool stream_seek_to_char(Stream *stream, char c, StreamDirection direction);
/* Copies up to `size` bytes from the position of `from` to the position of
 * `to`, in blocks of 512 bytes; stops at the first short read or write.
 * Returns the bytes that reached `to`. */
size_t stream_copy(Stream *from, Stream *to, size_t size);

#ifdef __cplusplus
}
#endif
