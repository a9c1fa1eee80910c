#include "tar/microtar.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/toolbox/host_support.h"
#include "tests/toolbox/memory_stream.h"

extern "C" int microtar_c_count_entries(mtar_t *tar);

namespace {

using toolbox_test::MemoryStream;
using toolbox_test::TarEntry;

using Header = toolbox_test::TarHeader;
using toolbox_test::concat;
using toolbox_test::zeros;
const std::vector<uint8_t> &kEnd = toolbox_test::kTarEnd;

// Walks `bytes`; the result, with the entries seen before it ended.
int walk(const std::vector<uint8_t> &bytes, std::vector<TarEntry> *entries,
         MemoryStream *stream_out = nullptr) {
    MemoryStream stream;
    stream.data = bytes;
    mtar_t tar;
    EXPECT_EQ(mtar_init(&tar, 'r', &toolbox_test::memory_stream_ops, &stream), MTAR_ESUCCESS);
    const int result = toolbox_test::read_entries(&tar, entries);
    EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
    if(stream_out != nullptr) *stream_out = stream;
    return result;
}

TEST(Microtar, reads_gnu_tar_archives_as_gnu_tar_lists_and_extracts_them) {
    if(!toolbox_test::have_program("tar")) GTEST_SKIP() << "GNU tar is not installed";
    toolbox_test::TempDir temp;
    toolbox_test::make_sample_tree(temp.path() / "tree");
    const auto archive = temp.path() / "sample.tar";
    toolbox_test::gnu_tar_create(temp.path() / "tree", archive);
    const std::vector<TarEntry> expected = toolbox_test::gnu_tar_entries(archive);
    ASSERT_GT(expected.size(), 10u);

    // Pieces smaller than, equal to and larger than a record, and larger
    // than any entry.
    for(unsigned piece : {1u, 512u, 700u, 100000u}) {
        SCOPED_TRACE(piece);
        MemoryStream stream;
        stream.data = toolbox_test::read_file(archive);
        mtar_t tar;
        ASSERT_EQ(mtar_init(&tar, 'r', &toolbox_test::memory_stream_ops, &stream), MTAR_ESUCCESS);
        std::vector<TarEntry> entries;
        EXPECT_EQ(toolbox_test::read_entries(&tar, &entries, piece), MTAR_ESUCCESS);
        EXPECT_EQ(entries, expected);
        EXPECT_EQ(stream.backward_seeks, 0);
        EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
        EXPECT_EQ(stream.closes, 1);
    }
}

int skip_every_entry(mtar_t *, const mtar_header_t *header, void *param) {
    static_cast<std::vector<std::string> *>(param)->push_back(header->name);
    return 0;
}

TEST(Microtar, data_left_unread_is_skipped_and_a_second_walk_starts_again) {
    const auto archive = concat({Header().with_name("a").with_size("00000002000").record(), zeros(1024),
                                 Header().with_name("b").with_size("00000000001").record(), zeros(512), kEnd});
    MemoryStream stream;
    stream.data = archive;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'r', &toolbox_test::memory_stream_ops, &stream), MTAR_ESUCCESS);
    for(int round = 0; round < 2; round++) {
        std::vector<std::string> names;
        EXPECT_EQ(mtar_foreach(&tar, skip_every_entry, &names), MTAR_ESUCCESS);
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    }
    EXPECT_EQ(stream.backward_seeks, 0);
    EXPECT_EQ(microtar_c_count_entries(&tar), 2);
}

int stop_at_second(mtar_t *tar, const mtar_header_t *header, void *param) {
    ++*static_cast<int *>(param);
    char byte;
    EXPECT_EQ(mtar_read_data(tar, &byte, 1), 1);
    EXPECT_FALSE(mtar_eof_data(tar));
    return std::strcmp(header->name, "b") == 0 ? 42 : 0;
}

TEST(Microtar, a_visitor_result_other_than_zero_ends_the_walk_and_is_returned) {
    const auto archive = concat({Header().with_name("a").record(), zeros(512), Header().with_name("b").record(),
                                 zeros(512), Header().with_name("c").record(), zeros(512), kEnd});
    MemoryStream stream;
    stream.data = archive;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'r', &toolbox_test::memory_stream_ops, &stream), MTAR_ESUCCESS);
    int visited = 0;
    EXPECT_EQ(mtar_foreach(&tar, stop_at_second, &visited), 42);
    EXPECT_EQ(visited, 2);
}

TEST(Microtar, fields_are_read_within_their_bounds_and_by_type) {
    const std::string full_name(MTAR_NAME_MAX, 'n');
    const auto archive = concat({
        Header().with_name(full_name).with_size("00000000000").record(),
        // Directories store no data, whatever their size says.
        Header().with_name("dir/").with_size("00000001000").with_type('5').record(),
        Header().with_name("zero-type").with_size("00000000003").with_type('\0').record(), zeros(512),
        Header().with_name("spaced").with_size("   12 \0\0\0\0\0\0").record(), zeros(512),
        Header().with_name("digits-only").with_size("000000000012").record(), zeros(512),
        Header().with_name("plain-v7").with_magic(std::string(8, '\0')).with_prefix("ignored").record(), zeros(512),
        Header().with_name("leaf").with_prefix(std::string(MTAR_PREFIX_MAX, 'p')).record(), zeros(512),
        // Old writers summed signed bytes.
        Header().with_name("\xE9t\xE9").with_signed_checksum().record(), zeros(512),
        kEnd,
    });
    std::vector<TarEntry> entries;
    ASSERT_EQ(walk(archive, &entries), MTAR_ESUCCESS);
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[0].name, full_name) << "never past the name field";
    EXPECT_EQ(entries[1].type, static_cast<unsigned>(MTAR_TDIR));
    EXPECT_EQ(entries[1].size, 0u);
    EXPECT_EQ(entries[2].type, static_cast<unsigned>(MTAR_TREG));
    EXPECT_EQ(entries[2].size, 3u);
    EXPECT_EQ(entries[3].size, 10u);
    EXPECT_EQ(entries[4].size, 10u);
    EXPECT_EQ(entries[5].name, "plain-v7") << "no prefix without the ustar magic";
    EXPECT_EQ(entries[6].name, std::string(MTAR_PREFIX_MAX, 'p') + "/leaf");
    EXPECT_EQ(entries[7].name, "\xE9t\xE9");
}

TEST(Microtar, hostile_archives_end_with_a_clear_error) {
    const auto good = Header().record();
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int result;
        size_t entries_before;
    };
    const std::vector<Case> cases = {
        {"empty stream", {}, MTAR_EREADFAIL, 0},
        {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 300), MTAR_EREADFAIL, 0},
        {"no end record", concat({good, zeros(512)}), MTAR_EREADFAIL, 1},
        {"data cut short", concat({Header().with_size("00000002000").record(), zeros(512)}), MTAR_EREADFAIL, 0},
        {"huge size", concat({Header().with_size("77777777777").record(), zeros(512), kEnd}), MTAR_EREADFAIL, 0},
        {"bad checksum", concat({Header().with_checksum_delta(1).record(), kEnd}), MTAR_EBADCHKSUM, 0},
        {"checksum not a number", [] {
             auto bytes = Header().record();
             bytes[148] = 'x';
             return concat({bytes, kEnd});
         }(), MTAR_EBADCHKSUM, 0},
        {"size with a non-octal digit", concat({Header().with_size("00000000009").record(), kEnd}), MTAR_EBADFIELD, 0},
        {"size with text after it", concat({Header().with_size("0000000001 x").record(), kEnd}), MTAR_EBADFIELD, 0},
        {"empty size", concat({Header().with_size(std::string(12, '\0')).record(), kEnd}), MTAR_EBADFIELD, 0},
        {"base-256 size", concat({Header().with_size(std::string("\x80\0\0\0\0\0\0\0\0\0\x10\0", 12)).record(), kEnd}),
         MTAR_EBADFIELD, 0},
        {"second header bad", concat({good, zeros(512), Header().with_checksum_delta(-3).record(), kEnd}),
         MTAR_EBADCHKSUM, 1},
    };
    for(const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TarEntry> entries;
        EXPECT_EQ(walk(c.bytes, &entries), c.result) << mtar_strerror(c.result);
        EXPECT_EQ(entries.size(), c.entries_before);
    }
}

int skip_all(mtar_t *, const mtar_header_t *, void *) {
    return 0;
}

TEST(Microtar, skipping_past_the_end_of_the_stream_is_a_seek_failure) {
    const auto archive = concat({Header().with_size("77777777777").record(), zeros(512), kEnd});
    MemoryStream stream;
    stream.data = archive;
    mtar_t tar;
    ASSERT_EQ(mtar_init(&tar, 'r', &toolbox_test::memory_stream_ops, &stream), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_foreach(&tar, skip_all, nullptr), MTAR_ESEEKFAIL);
}

int read_into_null(mtar_t *tar, const mtar_header_t *, void *) {
    EXPECT_EQ(mtar_read_data(tar, nullptr, 1), MTAR_EFAILURE);
    EXPECT_EQ(mtar_foreach(tar, read_into_null, nullptr), MTAR_EFAILURE) << "no walk inside a walk";
    return 0;
}

int close_inside(mtar_t *tar, const mtar_header_t *, void *) {
    EXPECT_EQ(mtar_close(tar), MTAR_ESUCCESS);
    return 0;
}

TEST(Microtar, misuse_is_refused) {
    MemoryStream stream;
    stream.data = concat({Header().record(), zeros(512), kEnd});
    mtar_t tar{};
    EXPECT_EQ(mtar_access_mode(&tar), 0);
    EXPECT_FALSE(mtar_is_open(&tar));
    EXPECT_EQ(mtar_init(&tar, 'w', &toolbox_test::memory_stream_ops, &stream), MTAR_EFAILURE);
    EXPECT_EQ(mtar_init(&tar, 'r', nullptr, &stream), MTAR_EFAILURE);
    const mtar_ops_t no_seek = {toolbox_test::memory_stream_ops.read, nullptr,
                                toolbox_test::memory_stream_ops.close};
    EXPECT_EQ(mtar_init(&tar, 'r', &no_seek, &stream), MTAR_EFAILURE);

    ASSERT_EQ(mtar_init(&tar, 'r', &toolbox_test::memory_stream_ops, &stream), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_access_mode(&tar), 'r');
    EXPECT_TRUE(mtar_is_open(&tar));
    char byte;
    EXPECT_EQ(mtar_read_data(&tar, &byte, 1), MTAR_EFAILURE) << "outside a walk";
    EXPECT_EQ(mtar_foreach(&tar, nullptr, nullptr), MTAR_EFAILURE);
    EXPECT_EQ(mtar_foreach(&tar, read_into_null, nullptr), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_close(&tar), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_close(&tar), MTAR_EFAILURE);
    EXPECT_EQ(mtar_foreach(&tar, skip_all, nullptr), MTAR_EFAILURE);
    EXPECT_EQ(stream.closes, 1);

    // Closing from inside a walk ends it without touching the stream again.
    ASSERT_EQ(mtar_init(&tar, 'r', &toolbox_test::memory_stream_ops, &stream), MTAR_ESUCCESS);
    EXPECT_EQ(mtar_foreach(&tar, close_inside, nullptr), MTAR_EFAILURE);
    EXPECT_EQ(stream.closes, 2);
}

} // namespace
