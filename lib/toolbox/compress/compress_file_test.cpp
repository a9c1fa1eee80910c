// Compressed files on the simulated card decoded with the file as the source.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "applications/services/storage/testing/storage_fixture.h"
#include "lib/toolbox/compress/compress_file.h"
#include "sim/testing/firmware_test.h"
#include "tests/toolbox/host_support.h"
#include "tools/heatshrink/heatshrink_encoder.h"

using namespace storage_testing;

namespace {

std::string as_text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(CompressFile, gzip_and_heatshrink_files_decode_from_the_card) {
    card_make_layout();
    run_with_storage([](Storage *storage, PowerService &) {
        std::vector<uint8_t> plain = toolbox_test::random_bytes(9, 30000);
        for(size_t i = 0; i < 60000; i++) plain.push_back(uint8_t("resource data "[i % 14]));
        const CompressConfigHeatshrink config = {11, 5, 4096};
        struct Case {
            CompressType type;
            std::vector<uint8_t> file;
        };
        const std::vector<Case> cases = {{CompressTypeGzip, toolbox_test::gzip_bytes(plain)},
                                         {CompressTypeHeatshrink, heatshrink_tool::compress(plain, {11, 5})}};
        for(const Case &c : cases) {
            SCOPED_TRACE(c.type);
            ASSERT_EQ(write_all(storage, "/ext/packed", as_text(c.file)), FSE_OK);
            File *file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/packed", FSAM_READ, FSOM_OPEN_EXISTING));
            CompressStreamDecoder *decoder = compress_stream_decoder_alloc(c.type, &config, compress_file_read, file);
            std::vector<uint8_t> out(plain.size());
            for(size_t done = 0; done < out.size();) {
                const size_t piece = std::min<size_t>(7000, out.size() - done);
                ASSERT_EQ(compress_stream_decoder_read(decoder, out.data() + done, piece), int32_t(piece));
                done += piece;
            }
            EXPECT_EQ(out, plain);
            compress_stream_decoder_free(decoder);
            storage_file_free(file);
        }
    });
}

TEST(CompressFile, a_file_that_cannot_be_read_is_a_decoder_error) {
    card_make_layout();
    run_with_storage([](Storage *storage, PowerService &) {
        File *file = storage_file_alloc(storage);
        ASSERT_FALSE(storage_file_open(file, "/ext/missing.gz", FSAM_READ, FSOM_OPEN_EXISTING));
        uint8_t byte;
        EXPECT_EQ(compress_file_read(file, &byte, 0), 0);
        EXPECT_EQ(compress_file_read(file, &byte, 1), -1);
        CompressStreamDecoder *decoder =
            compress_stream_decoder_alloc(CompressTypeGzip, nullptr, compress_file_read, file);
        EXPECT_EQ(compress_stream_decoder_read(decoder, &byte, 1), -1);
        EXPECT_NE(firmware_test::log_output().find("gz_read: read_cb failed with -1"), std::string::npos);
        compress_stream_decoder_free(decoder);
        storage_file_free(file);
    });
}

} // namespace
