// The stream cache on its own, over a stream of bytes in memory.
#include "lib/toolbox/stream/stream_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/testing/firmware_test.h"

namespace {

// A stream kind holding bytes in memory; writes stop at `room`.
struct MemoryStream {
    Stream base;
    std::string bytes;
    size_t position = 0;
    size_t room = SIZE_MAX;
};

MemoryStream *memory(Stream *stream) {
    return reinterpret_cast<MemoryStream *>(stream);
}

size_t memory_read(Stream *stream, uint8_t *data, size_t size) {
    MemoryStream *self = memory(stream);
    const size_t count = std::min(size, self->bytes.size() - self->position);
    std::memcpy(data, self->bytes.data() + self->position, count);
    self->position += count;
    return count;
}

size_t memory_write(Stream *stream, const uint8_t *data, size_t size) {
    MemoryStream *self = memory(stream);
    const size_t count = std::min(size, self->room);
    self->room -= count;
    self->bytes.append(reinterpret_cast<const char *>(data), count);
    return count;
}

// Only what the cache calls.
const StreamVTable kMemoryVTable = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, memory_write, memory_read, nullptr,
};

TEST(StreamCache, fills_reads_writes_and_seeks_within_its_valid_bytes) {
    firmware_test::run([] {
        MemoryStream source{{&kMemoryVTable}, std::string(1500, 's')};
        StreamCache *cache = stream_cache_alloc();
        EXPECT_TRUE(stream_cache_at_end(cache));
        source.bytes.replace(STREAM_CACHE_SIZE - 2, 2, "ab");
        EXPECT_EQ(stream_cache_fill(cache, &source.base), STREAM_CACHE_SIZE);
        EXPECT_EQ(stream_cache_pos(cache), 0u);
        uint8_t out[STREAM_CACHE_SIZE];
        EXPECT_EQ(stream_cache_read(cache, out, sizeof out), STREAM_CACHE_SIZE);
        // A refill keeps what lies just behind the cursor.
        EXPECT_EQ(stream_cache_fill(cache, &source.base), 1500 - STREAM_CACHE_SIZE);
        EXPECT_EQ(stream_cache_size(cache), STREAM_CACHE_LOOK_BEHIND + 1500 - STREAM_CACHE_SIZE);
        EXPECT_EQ(stream_cache_pos(cache), STREAM_CACHE_LOOK_BEHIND);
        EXPECT_EQ(stream_cache_seek(cache, -2), -2);
        EXPECT_EQ(stream_cache_read(cache, out, 2), 2u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "ab");

        EXPECT_EQ(stream_cache_read(cache, out, 100), 100u);
        EXPECT_EQ(stream_cache_seek(cache, 1000),
                  int32_t(stream_cache_size(cache)) - int32_t(STREAM_CACHE_LOOK_BEHIND) - 100);
        EXPECT_TRUE(stream_cache_at_end(cache));
        EXPECT_EQ(stream_cache_read(cache, out, 10), 0u);
        EXPECT_EQ(stream_cache_seek(cache, -10), -10);
        EXPECT_EQ(stream_cache_seek(cache, INT32_MIN), -int32_t(stream_cache_size(cache)) + 10);
        EXPECT_EQ(stream_cache_pos(cache), 0u);

        // Writing overwrites at the cursor and extends the valid bytes, up to the cache's size.
        std::string data(STREAM_CACHE_SIZE + 50, 'w');
        EXPECT_EQ(stream_cache_seek(cache, 400), 400);
        EXPECT_EQ(stream_cache_write(cache, reinterpret_cast<const uint8_t *>(data.data()), data.size()),
                  STREAM_CACHE_SIZE - 400);
        EXPECT_EQ(stream_cache_size(cache), STREAM_CACHE_SIZE);
        EXPECT_TRUE(stream_cache_at_end(cache));
        EXPECT_EQ(stream_cache_write(cache, reinterpret_cast<const uint8_t *>(data.data()), 1), 0u);

        // A flush that falls short still empties the cache.
        MemoryStream sink{{&kMemoryVTable}, ""};
        sink.room = 1000;
        EXPECT_FALSE(stream_cache_flush(cache, &sink.base));
        EXPECT_EQ(stream_cache_size(cache), 0u);
        EXPECT_EQ(sink.bytes.substr(400), std::string(600, 'w'));
        EXPECT_TRUE(stream_cache_flush(cache, &sink.base)) << "nothing to write";
        stream_cache_free(cache);
    });
}

} // namespace
