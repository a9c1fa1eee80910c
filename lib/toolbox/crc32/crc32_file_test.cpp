// The CRC of files on the simulated card, against zlib's over the same bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "applications/services/storage/testing/storage_fixture.h"
#include "lib/toolbox/crc32/crc32.h"
#include "sim/testing/firmware_test.h"
#include "tests/toolbox/host_support.h"

using namespace storage_testing;

namespace {

void note_percent(uint8_t percent, void *context) {
    static_cast<std::vector<int> *>(context)->push_back(percent);
}

TEST(Crc32File, a_whole_file_from_its_start_with_progress_at_every_512_bytes) {
    card_make_layout();
    run_with_storage([](Storage *storage, PowerService &) {
        struct Case {
            size_t size;
            std::vector<int> percents;
        };
        const std::vector<Case> cases = {
            {0, {}},
            {100, {}},
            {1024, {50, 100}},
            {1300, {39, 78}},
            {5000, {10, 20, 30, 40, 51, 61, 71, 81, 92}},
        };
        for(const Case &c : cases) {
            SCOPED_TRACE(c.size);
            const std::vector<uint8_t> bytes = toolbox_test::random_bytes(uint32_t(c.size), c.size);
            ASSERT_EQ(write_all(storage, "/ext/c.bin", std::string(bytes.begin(), bytes.end())), FSE_OK);
            File *file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/c.bin", FSAM_READ, FSOM_OPEN_EXISTING));
            uint8_t skipped[7];
            storage_file_read(file, skipped, sizeof skipped); // the CRC starts at 0 wherever the file is
            std::vector<int> percents;
            EXPECT_EQ(crc32_calc_file(file, note_percent, &percents),
                      uint32_t(crc32(0, bytes.data(), uInt(bytes.size()))));
            EXPECT_EQ(percents, c.percents);
            EXPECT_EQ(crc32_calc_file(file, nullptr, nullptr), uint32_t(crc32(0, bytes.data(), uInt(bytes.size()))));
            storage_file_free(file);
        }
    });
}

TEST(Crc32File, a_file_that_is_not_open_stops_the_system) {
    card_make_layout();
    EXPECT_FIRMWARE_CRASH(run_with_storage([](Storage *storage, PowerService &) {
                              File *file = storage_file_alloc(storage);
                              crc32_calc_file(file, nullptr, nullptr);
                          }),
                          "quor_check failed");
}

} // namespace
