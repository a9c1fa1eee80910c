#include "lib/toolbox/stream/buffered_file_stream.h"

#include <stdlib.h>

#include "lib/toolbox/stream/file_stream.h"
#include "lib/toolbox/stream/stream_cache.h"
#include "quor/core/check/check.h"

namespace {

// The cache is read ahead while sync_pending is false: the logical position
// is the file's minus the cached bytes not yet consumed. While it is true,
// the cache holds bytes that belong at the file's position, and the logical
// position is the file's plus the cursor.
struct BufferedFileStream {
    Stream stream_base;
    Stream *file_stream;
    StreamCache *cache;
    bool sync_pending;
};

BufferedFileStream *self_of(Stream *stream) {
    return reinterpret_cast<BufferedFileStream *>(stream);
}

bool file_seek_back(BufferedFileStream *self, size_t distance) {
    return distance == 0 || stream_seek(self->file_stream, -static_cast<int32_t>(distance), StreamOffsetFromCurrent);
}

// Sends pending bytes to the file and leaves the file at the logical
// position; the cache is empty afterwards, whatever happened.
bool flush_pending(BufferedFileStream *self) {
    const size_t after_cursor = stream_cache_size(self->cache) - stream_cache_pos(self->cache);
    self->sync_pending = false;
    return stream_cache_flush(self->cache, self->file_stream) && file_seek_back(self, after_cursor);
}

// Moves the file back over the bytes read ahead but not consumed.
bool give_back_read_ahead(BufferedFileStream *self) {
    const bool ok = file_seek_back(self, stream_cache_size(self->cache) - stream_cache_pos(self->cache));
    stream_cache_drop(self->cache);
    return ok;
}

bool leave_cache(BufferedFileStream *self) {
    return self->sync_pending ? flush_pending(self) : give_back_read_ahead(self);
}

void buffered_free(Stream *stream) {
    BufferedFileStream *self = self_of(stream);
    if(self->sync_pending) flush_pending(self);
    stream_free(self->file_stream);
    stream_cache_free(self->cache);
    free(self);
}

size_t buffered_tell(Stream *stream) {
    BufferedFileStream *self = self_of(stream);
    const size_t file_position = stream_tell(self->file_stream);
    const size_t cursor = stream_cache_pos(self->cache);
    return self->sync_pending ? file_position + cursor : file_position - stream_cache_size(self->cache) + cursor;
}

size_t buffered_size(Stream *stream) {
    BufferedFileStream *self = self_of(stream);
    const size_t size = stream_size(self->file_stream);
    if(!self->sync_pending) return size;
    const size_t pending_end = stream_tell(self->file_stream) + stream_cache_size(self->cache);
    return pending_end > size ? pending_end : size;
}

bool buffered_eof(Stream *stream) {
    BufferedFileStream *self = self_of(stream);
    if(self->sync_pending) return buffered_tell(stream) == buffered_size(stream);
    return stream_cache_at_end(self->cache) && stream_eof(self->file_stream);
}

void buffered_clean(Stream *stream) {
    BufferedFileStream *self = self_of(stream);
    self->sync_pending = false;
    stream_cache_drop(self->cache);
    stream_clean(self->file_stream);
}

bool buffered_seek(Stream *stream, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream *self = self_of(stream);
    int64_t remainder = offset;
    if(offset_type == StreamOffsetFromCurrent) {
        remainder -= stream_cache_seek(self->cache, offset);
        if(remainder == 0) return true;
        // Read ahead, the cursor now at the start of the cache lies that
        // many bytes before the file's position.
        if(!self->sync_pending && remainder < 0) remainder -= static_cast<int64_t>(stream_cache_size(self->cache));
    }
    if(self->sync_pending) {
        if(!flush_pending(self)) return false;
    } else {
        stream_cache_drop(self->cache);
    }
    if(remainder < INT32_MIN) return false;
    return stream_seek(self->file_stream, static_cast<int32_t>(remainder), offset_type);
}

size_t buffered_read(Stream *stream, uint8_t *data, size_t size) {
    BufferedFileStream *self = self_of(stream);
    size_t done = 0;
    for(;;) {
        done += stream_cache_read(self->cache, data + done, size - done);
        if(done == size) break;
        if(self->sync_pending && !flush_pending(self)) break;
        if(stream_cache_fill(self->cache, self->file_stream) == 0) break;
    }
    return done;
}

size_t buffered_write(Stream *stream, const uint8_t *data, size_t size) {
    BufferedFileStream *self = self_of(stream);
    if(size == 0) return 0;
    if(!self->sync_pending && !give_back_read_ahead(self)) return 0;
    size_t done = 0;
    for(;;) {
        self->sync_pending = true;
        done += stream_cache_write(self->cache, data + done, size - done);
        if(done == size) break;
        // The cache is full and its cursor at its end.
        self->sync_pending = false;
        if(!stream_cache_flush(self->cache, self->file_stream)) break;
    }
    return done;
}

bool buffered_delete_and_insert(Stream *stream, size_t delete_size, StreamWriteCB write_callback,
                                const void *context) {
    BufferedFileStream *self = self_of(stream);
    return leave_cache(self) && stream_delete_and_insert(self->file_stream, delete_size, write_callback, context);
}

constexpr StreamVTable kBufferedFileStreamVTable = {
    buffered_free,  buffered_eof,   buffered_clean, buffered_seek,
    buffered_tell,  buffered_size,  buffered_write, buffered_read,
    buffered_delete_and_insert,
};

BufferedFileStream *buffered_of(Stream *stream) {
    quor_check(stream != nullptr && stream->vtable == &kBufferedFileStreamVTable);
    return self_of(stream);
}

} // namespace

extern "C" {

Stream *buffered_file_stream_alloc(Storage *storage) {
    auto *self = static_cast<BufferedFileStream *>(calloc(1, sizeof(BufferedFileStream)));
    self->stream_base.vtable = &kBufferedFileStreamVTable;
    self->file_stream = file_stream_alloc(storage);
    self->cache = stream_cache_alloc();
    return &self->stream_base;
}

bool buffered_file_stream_open(Stream *stream, const char *path, FS_AccessMode access_mode,
                               FS_OpenMode open_mode) {
    BufferedFileStream *self = buffered_of(stream);
    self->sync_pending = false;
    stream_cache_drop(self->cache);
    return file_stream_open(self->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_close(Stream *stream) {
    BufferedFileStream *self = buffered_of(stream);
    return leave_cache(self) && file_stream_close(self->file_stream);
}

bool buffered_file_stream_sync(Stream *stream) {
    BufferedFileStream *self = buffered_of(stream);
    return !self->sync_pending || flush_pending(self);
}

} // extern "C"
