#include "lib/toolbox/stream/stream.h"

#include <stdlib.h>
#include <string.h>

#include "quor/core/check/check.h"

namespace {

// Lines and character searches go in small blocks, so that over a buffered
// stream they cost no storage request until its cache runs out.
constexpr size_t kScanBlock = 32;
constexpr size_t kCopyBlock = 512;

const StreamVTable *vtable_of(Stream *stream) {
    quor_check(stream != nullptr);
    return stream->vtable;
}

bool seek_to(Stream *stream, size_t position) {
    return position <= INT32_MAX && stream_seek(stream, static_cast<int32_t>(position), StreamOffsetFromStart);
}

bool seek_back(Stream *stream, size_t distance) {
    return distance == 0 || (distance <= INT32_MAX &&
                             stream_seek(stream, -static_cast<int32_t>(distance), StreamOffsetFromCurrent));
}

// Positions are left by relative seeks only, so that over a buffered stream
// a search inside its cache sends no request.
bool seek_forward_to_char(Stream *stream, char c) {
    if(!stream_seek(stream, 1, StreamOffsetFromCurrent)) return false;
    size_t moved = 1;
    uint8_t block[kScanBlock];
    for(;;) {
        const size_t count = stream_read(stream, block, sizeof block);
        moved += count;
        const auto *hit = static_cast<const uint8_t *>(memchr(block, c, count));
        if(hit != nullptr) return seek_back(stream, count - static_cast<size_t>(hit - block));
        if(count < sizeof block) {
            seek_back(stream, moved);
            return false;
        }
    }
}

bool seek_backward_to_char(Stream *stream, char c) {
    const size_t start = stream_tell(stream);
    uint8_t block[kScanBlock];
    for(size_t end = start; end > 0;) {
        const size_t want = end < sizeof block ? end : sizeof block;
        if(!seek_back(stream, want)) break;
        const size_t count = stream_read(stream, block, want);
        if(count < want) break;
        for(size_t index = count; index-- > 0;) {
            if(block[index] == static_cast<uint8_t>(c)) return seek_back(stream, count - index);
        }
        if(!seek_back(stream, want)) break;
        end -= want;
    }
    seek_to(stream, start);
    return false;
}

} // namespace

extern "C" {

void stream_free(Stream *stream) {
    vtable_of(stream)->free(stream);
}

bool stream_eof(Stream *stream) {
    return vtable_of(stream)->eof(stream);
}

void stream_clean(Stream *stream) {
    vtable_of(stream)->clean(stream);
}

bool stream_seek(Stream *stream, int32_t offset, StreamOffset offset_type) {
    return vtable_of(stream)->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream *stream) {
    return vtable_of(stream)->tell(stream);
}

size_t stream_size(Stream *stream) {
    return vtable_of(stream)->size(stream);
}

size_t stream_write(Stream *stream, const uint8_t *data, size_t size) {
    return vtable_of(stream)->write(stream, data, size);
}

size_t stream_read(Stream *stream, uint8_t *data, size_t size) {
    return vtable_of(stream)->read(stream, data, size);
}

bool stream_delete_and_insert(Stream *stream, size_t delete_size, StreamWriteCB write_callback,
                              const void *context) {
    return vtable_of(stream)->delete_and_insert(stream, delete_size, write_callback, context);
}

bool stream_rewind(Stream *stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

bool stream_read_line(Stream *stream, QuorString *str_result) {
    quor_check(str_result != nullptr);
    quor_string_set_str(str_result, "");
    uint8_t block[kScanBlock];
    for(;;) {
        const size_t count = stream_read(stream, block, sizeof block);
        if(count == 0) return !quor_string_empty(str_result);
        for(size_t index = 0; index < count; index++) {
            const char c = static_cast<char>(block[index]);
            if(c == '\r') continue;
            if(c == '\n') {
                // The bytes read past the line belong to the next one.
                if(!seek_back(stream, count - index - 1)) return !quor_string_empty(str_result);
                quor_string_push_back(str_result, c);
                return true;
            }
            if(quor_string_size(str_result) == STREAM_LINE_MAX) {
                seek_back(stream, count - index);
                return false;
            }
            quor_string_push_back(str_result, c);
        }
    }
}

bool stream_seek_to_char(Stream *stream, char c, StreamDirection direction) {
    quor_check(stream != nullptr);
    if(direction == StreamDirectionForward) return seek_forward_to_char(stream, c);
    if(direction == StreamDirectionBackward) return seek_backward_to_char(stream, c);
    return false;
}

size_t stream_copy(Stream *from, Stream *to, size_t size) {
    quor_check(from != nullptr && to != nullptr);
    auto *buffer = static_cast<uint8_t *>(malloc(kCopyBlock));
    size_t copied = 0;
    while(copied < size) {
        const size_t block = size - copied < kCopyBlock ? size - copied : kCopyBlock;
        const size_t got = stream_read(from, buffer, block);
        const size_t put = got == 0 ? 0 : stream_write(to, buffer, got);
        copied += put;
        if(got < block || put < got) break;
    }
    free(buffer);
    return copied;
}

} // extern "C"
