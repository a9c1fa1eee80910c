// Streams over files on the simulated card: the file stream and the
// buffered file stream against a model of a byte sequence, the storage
// requests the buffered stream makes, the helpers, and delete-and-insert.
// Each case runs on a fresh device with a freshly laid-out card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "applications/services/storage/testing/storage_fixture.h"
#include "lib/toolbox/stream/buffered_file_stream.h"
#include "lib/toolbox/stream/file_stream.h"
#include "lib/toolbox/stream/stream_cache.h"
#include "quor/core/log/log.h"
#include "sim/testing/firmware_test.h"
#include "tests/toolbox/card_files.h"

using namespace storage_testing;

namespace {

// Every read and write request the streams send to the storage API.
struct Request {
    char kind; // 'r' or 'w'
    size_t size;
    bool operator==(const Request &) const = default;
};
std::vector<Request> g_requests;
size_t g_reads_with_data = 0;

} // namespace

extern "C" {
size_t __real_storage_file_read(File *file, void *buff, size_t to_read);
size_t __real_storage_file_write(File *file, const void *buff, size_t to_write);

size_t __wrap_storage_file_read(File *file, void *buff, size_t to_read) {
    g_requests.push_back({'r', to_read});
    const size_t got = __real_storage_file_read(file, buff, to_read);
    if(got > 0) g_reads_with_data++;
    return got;
}

size_t __wrap_storage_file_write(File *file, const void *buff, size_t to_write) {
    g_requests.push_back({'w', to_write});
    return __real_storage_file_write(file, buff, to_write);
}
}

namespace {

void with_card(const std::function<void(Storage *)> &body) {
    card_make_layout();
    run_with_storage([&](Storage *storage, PowerService &) { body(storage); });
}

enum class Kind { File, Buffered };

std::string kind_name(const testing::TestParamInfo<Kind> &info) {
    return info.param == Kind::File ? "FileStream" : "BufferedFileStream";
}

Stream *open_stream(Storage *storage, Kind kind, const char *path, FS_AccessMode access = FSAM_READ_WRITE,
                    FS_OpenMode mode = FSOM_OPEN_EXISTING) {
    Stream *stream = kind == Kind::File ? file_stream_alloc(storage) : buffered_file_stream_alloc(storage);
    const bool opened = kind == Kind::File ? file_stream_open(stream, path, access, mode)
                                           : buffered_file_stream_open(stream, path, access, mode);
    EXPECT_TRUE(opened) << path;
    return stream;
}

// A stream holding `content` in "/ext/s.txt", open for reading and writing.
Stream *stream_with(Storage *storage, Kind kind, const std::string &content) {
    EXPECT_EQ(write_all(storage, "/ext/s.txt", content), FSE_OK);
    return open_stream(storage, kind, "/ext/s.txt");
}

std::string text_of(int lines) {
    std::string text;
    for(int line = 0; line < lines; line++) text += "line " + std::to_string(line) + std::string(line % 37, '.') + "\n";
    return text;
}

bool write_text(Stream *stream, const void *context) {
    const auto *text = static_cast<const std::string *>(context);
    return stream_write(stream, reinterpret_cast<const uint8_t *>(text->data()), text->size()) == text->size();
}

bool refuse(Stream *, const void *) { return false; }

class StreamKinds : public testing::TestWithParam<Kind> {};

// ---- One logical byte sequence, whatever the cache holds ----

// The byte sequence a stream stands for, and what each operation must do to it.
struct Model {
    std::string bytes;
    size_t position = 0;

    bool seek(int32_t offset, StreamOffset kind) {
        const int64_t base = kind == StreamOffsetFromStart ? 0
                             : kind == StreamOffsetFromCurrent ? int64_t(position)
                                                               : int64_t(bytes.size());
        const int64_t target = base + offset;
        if(target < 0) {
            position = 0;
            return false;
        }
        if(target > int64_t(bytes.size())) {
            position = bytes.size();
            return false;
        }
        position = size_t(target);
        return true;
    }
    std::string read(size_t size) {
        const std::string out = bytes.substr(position, size);
        position += out.size();
        return out;
    }
    void write(const std::string &data) {
        if(bytes.size() < position + data.size()) bytes.resize(position + data.size());
        bytes.replace(position, data.size(), data);
        position += data.size();
    }
};

TEST_P(StreamKinds, random_reads_writes_and_seeks_match_a_plain_byte_sequence) {
    with_card([](Storage *storage) {
        std::mt19937 random(7);
        Model model;
        model.bytes = text_of(150);
        Stream *stream = stream_with(storage, GetParam(), model.bytes);
        for(int step = 0; step < 400; step++) {
            SCOPED_TRACE(testing::Message() << "step " << step << " at " << model.position);
            const unsigned choice = random() % 10;
            if(choice < 3) {
                const size_t size = random() % 2 ? random() % 40 : random() % 3000;
                std::string out(size, '\0');
                out.resize(stream_read(stream, reinterpret_cast<uint8_t *>(out.data()), size));
                ASSERT_EQ(out, model.read(size));
            } else if(choice < 6) {
                const std::string data(random() % 2 ? random() % 40 : random() % 2500, char('A' + step % 26));
                ASSERT_EQ(stream_write(stream, reinterpret_cast<const uint8_t *>(data.data()), data.size()),
                          data.size());
                model.write(data);
            } else {
                const auto kind = StreamOffset(random() % 3);
                const int32_t offset = int32_t(random() % 5000) - (kind == StreamOffsetFromStart ? 300 : 2500);
                ASSERT_EQ(stream_seek(stream, offset, kind), model.seek(offset, kind)) << offset << " kind " << kind;
            }
            ASSERT_EQ(stream_tell(stream), model.position);
            ASSERT_EQ(stream_size(stream), model.bytes.size());
            ASSERT_EQ(stream_eof(stream), model.position == model.bytes.size());
        }
        stream_free(stream);
        EXPECT_EQ(read_all(storage, "/ext/s.txt"), model.bytes) << "freeing writes what is pending";
    });
}

TEST_P(StreamKinds, seeks_outside_the_file_stop_at_the_nearest_end) {
    with_card([](Storage *storage) {
        struct Case {
            size_t from;
            int32_t offset;
            StreamOffset kind;
            bool ok;
            size_t position;
        };
        const std::vector<Case> cases = {
            {500, -1, StreamOffsetFromStart, false, 0},  {500, 2001, StreamOffsetFromStart, false, 2000},
            {500, 2000, StreamOffsetFromStart, true, 2000}, {500, -501, StreamOffsetFromCurrent, false, 0},
            {500, -500, StreamOffsetFromCurrent, true, 0}, {500, 1501, StreamOffsetFromCurrent, false, 2000},
            {500, -2000, StreamOffsetFromEnd, true, 0},    {500, 1, StreamOffsetFromEnd, false, 2000},
            {500, 0, StreamOffset(3), false, 0},
        };
        Stream *stream = stream_with(storage, GetParam(), std::string(2000, 'x'));
        uint8_t byte;
        for(const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.from << " by " << c.offset << " kind " << c.kind);
            // From a position reached by reading, so the cache holds bytes on both sides.
            ASSERT_TRUE(stream_seek(stream, int32_t(c.from) - 1, StreamOffsetFromStart));
            ASSERT_EQ(stream_read(stream, &byte, 1), 1u);
            EXPECT_EQ(stream_seek(stream, c.offset, c.kind), c.ok);
            EXPECT_EQ(stream_tell(stream), c.position);
        }
        stream_clean(stream);
        EXPECT_EQ(stream_size(stream), 0u);
        EXPECT_EQ(stream_tell(stream), 0u);
        EXPECT_TRUE(stream_eof(stream));
        stream_free(stream);
        EXPECT_EQ(read_all(storage, "/ext/s.txt"), "");
    });
}

// ---- Lines ----

TEST_P(StreamKinds, lines_keep_their_line_feed_and_lose_carriage_returns) {
    with_card([](Storage *storage) {
        const std::string long_text = text_of(120); // lines across blocks and cache refills
        std::vector<std::string> long_lines;
        for(size_t start = 0; start < long_text.size();) {
            const size_t end = long_text.find('\n', start) + 1;
            long_lines.push_back(long_text.substr(start, end - start));
            start = end;
        }
        struct Case {
            std::string content;
            std::vector<std::string> lines;
        };
        const std::vector<Case> cases = {
            {std::string("a\r\nb"), {"a\n", "b"}},
            {"\n", {"\n"}},
            {"", {}},
            {"\r\r\n\n", {"\n", "\n"}},
            {std::string(40, 'x') + "\r\n" + std::string(31, 'y') + "\n",
             {std::string(40, 'x') + "\n", std::string(31, 'y') + "\n"}},
            {long_text, long_lines},
        };
        QuorString *line = quor_string_alloc();
        for(const Case &c : cases) {
            SCOPED_TRACE(c.content.substr(0, 20));
            Stream *stream = stream_with(storage, GetParam(), c.content);
            std::vector<std::string> lines;
            while(stream_read_line(stream, line)) lines.push_back(quor_string_get_cstr(line));
            EXPECT_TRUE(quor_string_empty(line));
            EXPECT_EQ(lines, c.lines);
            EXPECT_TRUE(stream_eof(stream));
            stream_free(stream);
        }
        quor_string_free(line);
    });
}

TEST_P(StreamKinds, a_line_longer_than_the_limit_is_an_error_that_keeps_its_start) {
    with_card([](Storage *storage) {
        const std::string fits(STREAM_LINE_MAX, 'f');
        const std::string too_long = std::string(STREAM_LINE_MAX, 'L') + "\r" + "tail";
        Stream *stream = stream_with(storage, GetParam(), fits + "\n" + too_long + "\nnext\n");
        QuorString *line = quor_string_alloc();
        ASSERT_TRUE(stream_read_line(stream, line));
        EXPECT_EQ(quor_string_get_cstr(line), fits + "\n");
        EXPECT_FALSE(stream_read_line(stream, line));
        EXPECT_EQ(quor_string_get_cstr(line), std::string(STREAM_LINE_MAX, 'L'));
        EXPECT_EQ(stream_tell(stream), 2 * STREAM_LINE_MAX + 2) << "just after the bytes kept";
        ASSERT_TRUE(stream_read_line(stream, line));
        EXPECT_STREQ(quor_string_get_cstr(line), "tail\n");
        ASSERT_TRUE(stream_read_line(stream, line));
        EXPECT_STREQ(quor_string_get_cstr(line), "next\n");
        quor_string_free(line);
        stream_free(stream);
    });
}

// ---- Character seeks ----

TEST_P(StreamKinds, seek_to_char_finds_the_next_or_the_previous_occurrence) {
    with_card([](Storage *storage) {
        // Commas at 0, 3, 4 and 90, the last two blocks apart.
        std::string content = ",ab,," + std::string(85, 'z') + ",end";
        Stream *stream = stream_with(storage, GetParam(), content);
        struct Case {
            size_t from;
            StreamDirection direction;
            bool found;
            size_t position;
        };
        const std::vector<Case> cases = {
            {0, StreamDirectionForward, true, 3},   // the one under the position is not matched
            {3, StreamDirectionForward, true, 4},  {4, StreamDirectionForward, true, 90},
            {90, StreamDirectionForward, false, 90}, {93, StreamDirectionForward, false, 93},
            {94, StreamDirectionForward, false, 94}, // at the end: no step forward
            {0, StreamDirectionBackward, false, 0},  {4, StreamDirectionBackward, true, 3},
            {90, StreamDirectionBackward, true, 4},  {94, StreamDirectionBackward, true, 90},
            {3, StreamDirectionBackward, true, 0},   {2, StreamDirectionBackward, true, 0},
        };
        for(const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "from " << c.from << " direction " << c.direction);
            ASSERT_TRUE(stream_seek(stream, int32_t(c.from), StreamOffsetFromStart));
            EXPECT_EQ(stream_seek_to_char(stream, ',', c.direction), c.found);
            EXPECT_EQ(stream_tell(stream), c.position);
        }
        ASSERT_TRUE(stream_seek(stream, 50, StreamOffsetFromStart));
        EXPECT_FALSE(stream_seek_to_char(stream, '#', StreamDirectionBackward));
        EXPECT_EQ(stream_tell(stream), 50u);
        stream_free(stream);
    });
}

// ---- Copies ----

TEST_P(StreamKinds, copy_moves_what_the_source_holds_and_counts_what_arrived) {
    with_card([](Storage *storage) {
        const std::string content = text_of(60);
        ASSERT_GT(content.size(), 1200u);
        Stream *from = stream_with(storage, GetParam(), content);
        Stream *to = open_stream(storage, GetParam(), "/ext/copy.txt", FSAM_READ_WRITE, FSOM_CREATE_NEW);
        ASSERT_TRUE(stream_seek(from, 100, StreamOffsetFromStart));
        EXPECT_EQ(stream_copy(from, to, 1100), 1100u);
        // More than is left: a last short block, which still arrives.
        EXPECT_EQ(stream_copy(from, to, 100000), content.size() - 1200);
        EXPECT_EQ(stream_copy(from, to, 10), 0u);
        stream_free(from);
        stream_free(to);
        EXPECT_EQ(read_all(storage, "/ext/copy.txt"), content.substr(100));
    });
}

// ---- Delete and insert ----

TEST_P(StreamKinds, delete_and_insert_replaces_a_range_through_a_scratch_file) {
    with_card([](Storage *storage) {
        struct Case {
            size_t position;
            size_t delete_size;
            std::string insert;
            bool callback;
            std::string result;
            size_t position_after;
        };
        const std::vector<Case> cases = {
            {6, 5, "there", true, "hello there", 11},
            {6, 100, "", true, "hello ", 6},
            {0, 0, "> ", true, "> hello world", 2},
            {11, 0, "!\n", true, "hello world!\n", 13},
            {5, 6, "", false, "hello", 5},
            {2, 3, std::string(3000, '-'), true, "he" + std::string(3000, '-') + " world", 3002},
        };
        for(const Case &c : cases) {
            SCOPED_TRACE(c.result.substr(0, 20));
            Stream *stream = stream_with(storage, GetParam(), "hello world");
            ASSERT_TRUE(stream_seek(stream, int32_t(c.position), StreamOffsetFromStart));
            ASSERT_TRUE(stream_delete_and_insert(stream, c.delete_size, c.callback ? write_text : nullptr, &c.insert));
            EXPECT_EQ(stream_tell(stream), c.position_after);
            EXPECT_EQ(stream_size(stream), c.result.size());
            stream_free(stream);
            EXPECT_EQ(read_all(storage, "/ext/s.txt"), c.result);
            EXPECT_EQ(storage_common_stat(storage, "/ext/.scratch.pad", nullptr), FSE_NOT_EXIST);
        }

        // Pending writes and read-ahead are settled first.
        Stream *stream = stream_with(storage, GetParam(), "hello world");
        uint8_t bytes[3];
        ASSERT_EQ(stream_read(stream, bytes, 3), 3u);
        ASSERT_EQ(stream_write(stream, reinterpret_cast<const uint8_t *>("LO"), 2), 2u);
        const std::string insert = "[]";
        ASSERT_TRUE(stream_delete_and_insert(stream, 1, write_text, &insert));
        EXPECT_EQ(stream_tell(stream), 7u);
        stream_free(stream);
        EXPECT_EQ(read_all(storage, "/ext/s.txt"), "helLO[]world");

        // A callback that fails changes nothing.
        stream = stream_with(storage, GetParam(), "hello world");
        ASSERT_TRUE(stream_seek(stream, 4, StreamOffsetFromStart));
        EXPECT_FALSE(stream_delete_and_insert(stream, 3, refuse, nullptr));
        stream_free(stream);
        EXPECT_EQ(read_all(storage, "/ext/s.txt"), "hello world");
        EXPECT_EQ(storage_common_stat(storage, "/ext/.scratch.pad", nullptr), FSE_NOT_EXIST);
    });
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamKinds, testing::Values(Kind::File, Kind::Buffered), kind_name);

struct ScratchProbe {
    Storage *storage;
    bool numbered_exists = false;
};

bool note_scratch(Stream *stream, const void *context) {
    auto *probe = static_cast<ScratchProbe *>(const_cast<void *>(context));
    probe->numbered_exists = storage_file_exists(probe->storage, "/ext/.scratch1.pad");
    return stream_write(stream, reinterpret_cast<const uint8_t *>("+"), 1) == 1;
}

TEST(FileStreamDeleteAndInsert, takes_the_first_free_scratch_name_and_leaves_the_others) {
    with_card([](Storage *storage) {
        ASSERT_EQ(write_all(storage, "/ext/.scratch.pad", "someone else's"), FSE_OK);
        Stream *stream = stream_with(storage, Kind::File, "ab");
        ASSERT_TRUE(stream_seek(stream, 1, StreamOffsetFromStart));
        ScratchProbe probe{storage};
        ASSERT_TRUE(stream_delete_and_insert(stream, 0, note_scratch, &probe));
        EXPECT_TRUE(probe.numbered_exists);
        stream_free(stream);
        EXPECT_EQ(read_all(storage, "/ext/s.txt"), "a+b");
        EXPECT_EQ(read_all(storage, "/ext/.scratch.pad"), "someone else's");
        EXPECT_EQ(storage_common_stat(storage, "/ext/.scratch1.pad", nullptr), FSE_NOT_EXIST);
    });
}

TEST(FileStreamDeleteAndInsert, a_copy_back_that_fails_keeps_the_scratch_file_with_the_new_content) {
    with_card([](Storage *storage) {
        ASSERT_EQ(write_all(storage, "/ext/s.txt", "head|tail"), FSE_OK);
        const uint64_t before_probe = toolbox_test::card_free_space(storage);
        ASSERT_EQ(write_all(storage, "/ext/probe", "x"), FSE_OK);
        const uint64_t cluster = before_probe - toolbox_test::card_free_space(storage);
        ASSERT_GT(cluster, 0u);
        ASSERT_EQ(storage_common_remove(storage, "/ext/probe"), FSE_OK);
        // The new content takes four clusters: the scratch file fits, but the
        // file cannot grow from one cluster to four.
        const std::string insert(3 * cluster + 100, '#');
        toolbox_test::card_reserve(storage, "/ext/filler", toolbox_test::card_free_space(storage) - 6 * cluster);
        ASSERT_EQ(toolbox_test::card_free_space(storage), 6 * cluster);

        Stream *stream = stream_with(storage, Kind::File, "head|tail");
        ASSERT_TRUE(stream_seek(stream, 5, StreamOffsetFromStart));
        EXPECT_FALSE(stream_delete_and_insert(stream, 0, write_text, &insert));
        stream_free(stream);
        EXPECT_NE(firmware_test::log_output().find("Copy back failed, the new content is kept in /ext/.scratch.pad"),
                  std::string::npos)
            << firmware_test::log_output();
        EXPECT_EQ(read_all(storage, "/ext/.scratch.pad"), "head|" + insert + "tail");
    });
}

// ---- What the buffered stream asks of the storage API ----

TEST(BufferedFileStream, writes_reach_the_file_a_full_cache_at_a_time) {
    with_card([](Storage *storage) {
        Stream *stream = buffered_file_stream_alloc(storage);
        ASSERT_TRUE(buffered_file_stream_open(stream, "/ext/w.bin", FSAM_READ_WRITE, FSOM_CREATE_NEW));
        const std::string data = text_of(200).substr(0, 3000);
        g_requests.clear();
        ASSERT_EQ(stream_write(stream, reinterpret_cast<const uint8_t *>(data.data()), data.size()), data.size());
        EXPECT_EQ(g_requests, (std::vector<Request>{{'w', 1024}, {'w', 1024}}));
        EXPECT_EQ(stream_tell(stream), 3000u);
        EXPECT_EQ(stream_size(stream), 3000u);
        // Moving inside the pending bytes sends nothing.
        ASSERT_TRUE(stream_seek(stream, -900, StreamOffsetFromCurrent));
        EXPECT_EQ(g_requests.size(), 2u);
        EXPECT_TRUE(buffered_file_stream_sync(stream));
        EXPECT_EQ(g_requests.back(), (Request{'w', 952}));
        EXPECT_EQ(stream_tell(stream), 2100u);
        EXPECT_TRUE(buffered_file_stream_sync(stream)) << "nothing pending";
        EXPECT_EQ(g_requests.size(), 3u);

        // A seek that leaves the cache sends what is pending.
        ASSERT_EQ(stream_write(stream, reinterpret_cast<const uint8_t *>("XYZ"), 3), 3u);
        EXPECT_EQ(g_requests.size(), 3u);
        ASSERT_TRUE(stream_seek(stream, 0, StreamOffsetFromStart));
        EXPECT_EQ(g_requests.back(), (Request{'w', 3}));
        EXPECT_TRUE(buffered_file_stream_close(stream));
        stream_free(stream);
        std::string expected = data;
        expected.replace(2100, 3, "XYZ");
        EXPECT_EQ(read_all(storage, "/ext/w.bin"), expected);
    });
}

TEST(BufferedFileStream, reads_fetch_a_kilobyte_at_a_time) {
    with_card([](Storage *storage) {
        const std::string text = text_of(300);
        ASSERT_GT(text.size(), 5000u);
        ASSERT_EQ(write_all(storage, "/ext/r.txt", text), FSE_OK);
        Stream *stream = buffered_file_stream_alloc(storage);
        ASSERT_TRUE(buffered_file_stream_open(stream, "/ext/r.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        g_requests.clear();
        uint8_t bytes[10];
        ASSERT_EQ(stream_read(stream, bytes, 10), 10u);
        EXPECT_EQ(g_requests, (std::vector<Request>{{'r', 1024}}));
        EXPECT_EQ(stream_tell(stream), 10u) << "the file itself is at 1024";
        // Character seeks and lines work inside the cache.
        EXPECT_TRUE(stream_seek_to_char(stream, '\n', StreamDirectionForward));
        EXPECT_TRUE(stream_seek_to_char(stream, 'l', StreamDirectionBackward));
        EXPECT_EQ(stream_tell(stream), 7u);
        EXPECT_EQ(g_requests.size(), 1u);

        ASSERT_TRUE(stream_rewind(stream));
        g_requests.clear();
        g_reads_with_data = 0;
        QuorString *line = quor_string_alloc();
        size_t lines = 0, bytes_read = 0;
        while(stream_read_line(stream, line)) {
            lines++;
            bytes_read += quor_string_size(line);
        }
        EXPECT_EQ(lines, 300u);
        EXPECT_EQ(bytes_read, text.size());
        EXPECT_TRUE(std::all_of(g_requests.begin(), g_requests.end(), [](const Request &r) { return r.kind == 'r'; }));
        // A refill keeps the bytes just read, so that the step back after a
        // line feed stays in the cache: the first read takes a kilobyte, the
        // others a kilobyte less those bytes.
        const size_t refill = 1024 - STREAM_CACHE_LOOK_BEHIND;
        EXPECT_EQ(g_reads_with_data, 1 + (text.size() - 1024 + refill - 1) / refill);
        quor_string_free(line);
        EXPECT_TRUE(buffered_file_stream_close(stream));
        stream_free(stream);
    });
}

// ---- Misuse ----

TEST(StreamMisuse, calls_of_one_kind_on_another_and_null_streams_stop_the_system) {
    const std::vector<std::pair<const char *, std::function<void(Storage *)>>> cases = {
        {"file call on a buffered stream",
         [](Storage *storage) { file_stream_close(buffered_file_stream_alloc(storage)); }},
        {"buffered call on a file stream",
         [](Storage *storage) { buffered_file_stream_sync(file_stream_alloc(storage)); }},
        {"null stream", [](Storage *) { stream_tell(nullptr); }},
        {"null stream to a search in no direction",
         [](Storage *) { stream_seek_to_char(nullptr, 'a', StreamDirection(2)); }},
    };
    for(const auto &[what, misuse] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FIRMWARE_CRASH(with_card(misuse), "quor_check failed");
    }
}

} // namespace
