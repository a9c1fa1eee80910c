// The old resource Manifest read from the simulated card.
#include <string>

#include <gtest/gtest.h>

#include "applications/services/storage/testing/storage_fixture.h"
#include "lib/toolbox/update_lib/resource_manifest/resource_manifest.h"
#include "sim/testing/firmware_test.h"

using namespace storage_testing;

namespace {

const std::string kHash = "00112233445566778899aabbccddeeff";

TEST(ResourceManifestFile, a_file_is_read_whole_and_a_missing_or_oversized_one_gives_no_entries) {
    card_make_layout();
    card_put("1:/Manifest", "V:1\nD:fonts\nF:" + kHash + ":12:fonts/a.font\n");
    card_put("1:/big/Manifest", std::string(RESOURCE_MANIFEST_MAX_SIZE - 6, '\n') + "D:last");
    card_put("1:/huge/Manifest", std::string(RESOURCE_MANIFEST_MAX_SIZE + 1, '\n'));
    run_with_storage([](Storage *storage, PowerService &) {
        ResourceManifestReader *reader = resource_manifest_reader_alloc(storage);
        ASSERT_TRUE(resource_manifest_reader_open(reader, RESOURCE_MANIFEST_PATH));
        std::string seen;
        while(const ResourceManifestEntry *entry = resource_manifest_reader_next(reader)) {
            seen += std::to_string(entry->type) + ":" + quor_string_get_cstr(entry->name) + " ";
        }
        EXPECT_EQ(seen, "1:1 3:fonts 4:fonts/a.font ");
        const ResourceManifestEntry *last = resource_manifest_reader_previous(reader);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->size, 12u);

        ASSERT_TRUE(resource_manifest_reader_open(reader, "/ext/big/Manifest"));
        const ResourceManifestEntry *entry = resource_manifest_reader_next(reader);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(quor_string_get_cstr(entry->name), "last");

        EXPECT_FALSE(resource_manifest_reader_open(reader, "/ext/huge/Manifest"));
        EXPECT_EQ(resource_manifest_reader_next(reader), nullptr);
        EXPECT_FALSE(resource_manifest_reader_open(reader, "/ext/none/Manifest"));
        EXPECT_EQ(resource_manifest_reader_next(reader), nullptr);
        resource_manifest_reader_free(reader);
    });
}

TEST(ResourceManifestFile, a_reader_allocated_without_storage_reads_memory_only) {
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] {
                              ResourceManifestReader *reader = resource_manifest_reader_alloc(nullptr);
                              resource_manifest_reader_open(reader, RESOURCE_MANIFEST_PATH);
                          }),
                          "quor_check failed");
}

} // namespace
