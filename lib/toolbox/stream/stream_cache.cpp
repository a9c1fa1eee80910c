#include "lib/toolbox/stream/stream_cache.h"

#include <stdlib.h>
#include <string.h>

#include "quor/core/check/check.h"

struct StreamCache {
    uint8_t data[STREAM_CACHE_SIZE];
    size_t data_size;
    size_t position;
};

namespace {

StreamCache *checked(StreamCache *cache) {
    quor_check(cache != nullptr);
    quor_assert(cache->position <= cache->data_size && cache->data_size <= STREAM_CACHE_SIZE);
    return cache;
}

} // namespace

extern "C" {

StreamCache *stream_cache_alloc(void) {
    return static_cast<StreamCache *>(calloc(1, sizeof(StreamCache)));
}

void stream_cache_free(StreamCache *cache) {
    free(checked(cache));
}

void stream_cache_drop(StreamCache *cache) {
    checked(cache)->data_size = 0;
    cache->position = 0;
}

bool stream_cache_at_end(StreamCache *cache) {
    return checked(cache)->position == cache->data_size;
}

size_t stream_cache_size(StreamCache *cache) {
    return checked(cache)->data_size;
}

size_t stream_cache_pos(StreamCache *cache) {
    return checked(cache)->position;
}

size_t stream_cache_fill(StreamCache *cache, Stream *stream) {
    const size_t position = checked(cache)->position;
    const size_t keep = position < STREAM_CACHE_LOOK_BEHIND ? position : STREAM_CACHE_LOOK_BEHIND;
    memmove(cache->data, cache->data + cache->position - keep, keep);
    const size_t count = stream_read(stream, cache->data + keep, STREAM_CACHE_SIZE - keep);
    cache->data_size = keep + count;
    cache->position = keep;
    return count;
}

bool stream_cache_flush(StreamCache *cache, Stream *stream) {
    const size_t size = checked(cache)->data_size;
    const bool complete = size == 0 || stream_write(stream, cache->data, size) == size;
    stream_cache_drop(cache);
    return complete;
}

size_t stream_cache_read(StreamCache *cache, uint8_t *data, size_t size) {
    const size_t left = checked(cache)->data_size - cache->position;
    const size_t count = size < left ? size : left;
    if(count > 0) memcpy(data, cache->data + cache->position, count);
    cache->position += count;
    return count;
}

size_t stream_cache_write(StreamCache *cache, const uint8_t *data, size_t size) {
    const size_t room = STREAM_CACHE_SIZE - checked(cache)->position;
    const size_t count = size < room ? size : room;
    if(count > 0) memcpy(cache->data + cache->position, data, count);
    cache->position += count;
    if(cache->data_size < cache->position) cache->data_size = cache->position;
    return count;
}

int32_t stream_cache_seek(StreamCache *cache, int32_t offset) {
    checked(cache);
    if(offset >= 0) {
        const size_t left = cache->data_size - cache->position;
        const size_t moved = static_cast<size_t>(offset) < left ? static_cast<size_t>(offset) : left;
        cache->position += moved;
        return static_cast<int32_t>(moved);
    }
    // -(offset + 1) + 1 keeps INT32_MIN from overflowing.
    const size_t back = static_cast<size_t>(-(offset + 1)) + 1;
    const size_t moved = back < cache->position ? back : cache->position;
    cache->position -= moved;
    return -static_cast<int32_t>(moved);
}

} // extern "C"
