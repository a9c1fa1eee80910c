#include "lib/toolbox/stream/file_stream.h"

#include <stdlib.h>

#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

namespace {

constexpr const char *kTag = "FileStream";

struct FileStream {
    Stream stream_base;
    Storage *storage;
    File *file;
};

FileStream *self_of(Stream *stream) {
    return reinterpret_cast<FileStream *>(stream);
}

void file_stream_free(Stream *stream) {
    storage_file_free(self_of(stream)->file);
    free(stream);
}

bool file_stream_eof(Stream *stream) {
    return storage_file_eof(self_of(stream)->file);
}

void file_stream_clean(Stream *stream) {
    File *file = self_of(stream)->file;
    storage_file_seek(file, 0, true);
    storage_file_truncate(file);
}

size_t file_stream_tell(Stream *stream) {
    return static_cast<uint32_t>(storage_file_tell(self_of(stream)->file));
}

size_t file_stream_size(Stream *stream) {
    return static_cast<uint32_t>(storage_file_size(self_of(stream)->file));
}

bool file_stream_seek(Stream *stream, int32_t offset, StreamOffset offset_type) {
    File *file = self_of(stream)->file;
    const size_t size = file_stream_size(stream);
    int64_t target = -1;
    if(offset_type == StreamOffsetFromStart) {
        target = offset;
    } else if(offset_type == StreamOffsetFromCurrent) {
        target = static_cast<int64_t>(file_stream_tell(stream)) + offset;
    } else if(offset_type == StreamOffsetFromEnd) {
        target = static_cast<int64_t>(size) + offset;
    }
    if(target < 0) {
        storage_file_seek(file, 0, true);
        return false;
    }
    if(static_cast<uint64_t>(target) > size) {
        storage_file_seek(file, static_cast<uint32_t>(size), true);
        return false;
    }
    return storage_file_seek(file, static_cast<uint32_t>(target), true);
}

size_t file_stream_write(Stream *stream, const uint8_t *data, size_t size) {
    return storage_file_write(self_of(stream)->file, data, size);
}

size_t file_stream_read(Stream *stream, uint8_t *data, size_t size) {
    return storage_file_read(self_of(stream)->file, data, size);
}

// Builds the new content in `scratch` (the head before the position, the
// inserted bytes, the tail after the deleted ones), then copies it back over
// the stream. `*rewriting` is true while the stream's file is being
// overwritten, when the scratch file holds the only complete copy.
bool rewrite_through(Stream *stream, Stream *scratch, size_t delete_size, StreamWriteCB write_callback,
                     const void *context, bool *rewriting) {
    const size_t size = stream_size(stream);
    size_t position = stream_tell(stream);
    if(position > size) position = size;
    if(delete_size > size - position) delete_size = size - position;
    const size_t tail = size - position - delete_size;

    if(!stream_rewind(stream) || stream_copy(stream, scratch, position) != position) return false;
    if(write_callback != nullptr && !write_callback(scratch, context)) return false;
    const size_t inserted_end = stream_tell(scratch);
    if(delete_size > INT32_MAX || !stream_seek(stream, static_cast<int32_t>(delete_size), StreamOffsetFromCurrent) ||
       stream_copy(stream, scratch, tail) != tail) {
        return false;
    }

    const size_t new_size = stream_size(scratch);
    if(!stream_rewind(stream) || !stream_rewind(scratch)) return false;
    *rewriting = true;
    if(stream_copy(scratch, stream, new_size) != new_size || !storage_file_truncate(self_of(stream)->file)) {
        return false;
    }
    *rewriting = false;
    return inserted_end <= INT32_MAX &&
           stream_seek(stream, static_cast<int32_t>(inserted_end), StreamOffsetFromStart);
}

bool file_stream_delete_and_insert(Stream *stream, size_t delete_size, StreamWriteCB write_callback,
                                   const void *context) {
    Storage *storage = self_of(stream)->storage;
    QuorString *name = quor_string_alloc();
    bool result = false;
    if(storage_get_next_filename(storage, "/ext", ".scratch", ".pad", name, 255) == FSE_OK) {
        QuorString *path = quor_string_alloc_printf("/ext/%s.pad", quor_string_get_cstr(name));
        Stream *scratch = file_stream_alloc(storage);
        // Only a scratch file made here is removed: a failed exclusive create
        // means the name has been taken since it was found free.
        const bool created =
            file_stream_open(scratch, quor_string_get_cstr(path), FSAM_READ_WRITE, FSOM_CREATE_NEW);
        bool rewriting = false;
        if(created) result = rewrite_through(stream, scratch, delete_size, write_callback, context, &rewriting);
        stream_free(scratch);
        if(rewriting) {
            QUOR_LOG_E(kTag, "Copy back failed, the new content is kept in %s", quor_string_get_cstr(path));
        } else if(created) {
            storage_common_remove(storage, quor_string_get_cstr(path));
        }
        quor_string_free(path);
    }
    quor_string_free(name);
    return result;
}

constexpr StreamVTable kFileStreamVTable = {
    file_stream_free, file_stream_eof,   file_stream_clean, file_stream_seek,
    file_stream_tell, file_stream_size, file_stream_write, file_stream_read,
    file_stream_delete_and_insert,
};

FileStream *file_stream_of(Stream *stream) {
    quor_check(stream != nullptr && stream->vtable == &kFileStreamVTable);
    return self_of(stream);
}

} // namespace

extern "C" {

Stream *file_stream_alloc(Storage *storage) {
    quor_check(storage != nullptr);
    auto *self = static_cast<FileStream *>(calloc(1, sizeof(FileStream)));
    self->stream_base.vtable = &kFileStreamVTable;
    self->storage = storage;
    self->file = storage_file_alloc(storage);
    return &self->stream_base;
}

bool file_stream_open(Stream *stream, const char *path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return storage_file_open(file_stream_of(stream)->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream *stream) {
    return storage_file_close(file_stream_of(stream)->file);
}

} // extern "C"
