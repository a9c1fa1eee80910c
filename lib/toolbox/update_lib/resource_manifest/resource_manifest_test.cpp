#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/toolbox/update_lib/resource_manifest/resource_manifest.h"
#include "sim/testing/firmware_test.h"

namespace {

const char *const kHash = "00112233445566778899aabbccddeeff";

// Each entry as "type:name" (files: "4:name:size").
std::string describe(const ResourceManifestEntry *entry) {
    std::string text = std::to_string(entry->type) + ":" + quor_string_get_cstr(entry->name);
    if(entry->type == ResourceManifestEntryTypeFile) text += ":" + std::to_string(entry->size);
    return text;
}

std::vector<std::string> forward(ResourceManifestReader *reader) {
    std::vector<std::string> seen;
    while(const ResourceManifestEntry *entry = resource_manifest_reader_next(reader)) seen.push_back(describe(entry));
    return seen;
}

std::vector<std::string> backward(ResourceManifestReader *reader) {
    std::vector<std::string> seen;
    while(const ResourceManifestEntry *entry = resource_manifest_reader_previous(reader)) {
        seen.push_back(describe(entry));
    }
    return seen;
}

std::vector<std::string> read_both_ways(const std::string &text) {
    ResourceManifestReader *reader = resource_manifest_reader_alloc(nullptr);
    resource_manifest_reader_open_memory(reader, text.data(), text.size());
    std::vector<std::string> seen = forward(reader);
    seen.push_back("|");
    for(const std::string &entry : backward(reader)) seen.push_back(entry);
    resource_manifest_reader_free(reader);
    return seen;
}

TEST(ResourceManifest, entries_are_read_forward_and_back_skipping_blank_and_unknown_lines) {
    firmware_test::run([] {
        const std::string text = std::string("V:1\r\n  T:1700000000 \n\nD:a\nX:nothing\n# comment\nD:a/b\n\tF:") + kHash +
                                 ":1234:a/b/cd.txt\nF:" + kHash + ":0:top";
        EXPECT_EQ(read_both_ways(text),
                  (std::vector<std::string>{"1:1", "2:1700000000", "3:a", "3:a/b", "4:a/b/cd.txt:1234", "4:top:0", "|",
                                            "4:top:0", "4:a/b/cd.txt:1234", "3:a/b", "3:a", "2:1700000000", "1:1"}));
        EXPECT_EQ(read_both_ways("D:a\nD:a/b\n"), (std::vector<std::string>{"3:a", "3:a/b", "|", "3:a/b", "3:a"}));
        EXPECT_EQ(read_both_ways(""), (std::vector<std::string>{"|"}));
    });
}

TEST(ResourceManifest, a_file_entry_carries_its_digest_and_size) {
    firmware_test::run([] {
        const std::string text = std::string("F:") + kHash + ":4294967295:x.bin\n";
        ResourceManifestReader *reader = resource_manifest_reader_alloc(nullptr);
        resource_manifest_reader_open_memory(reader, text.data(), text.size());
        const ResourceManifestEntry *entry = resource_manifest_reader_next(reader);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->size, 4294967295u);
        for(int i = 0; i < 16; i++) EXPECT_EQ(entry->hash[i], i * 0x11) << i;
        resource_manifest_rewind(reader);
        EXPECT_EQ(describe(resource_manifest_reader_next(reader)), "4:x.bin:4294967295");
        resource_manifest_reader_free(reader);
    });
}

TEST(ResourceManifest, malformed_file_lines_are_skipped_and_a_size_without_digits_ends_the_text) {
    firmware_test::run([] {
        const std::string h = kHash;
        const std::string text = "D:keep\nF:" + h.substr(1) + ":1:short_hash\nF:" + h + "x1:colon_missing\nF:" +
                                 h.substr(0, 31) + "g:1:not_hex\nF:" + h + ":99999999999:too_big\nF:" + h +
                                 ":12:\nF:" + h + ":12\nD:kept_too\nF:" + h + ":-1:minus\nD:never_read\n";
        EXPECT_EQ(read_both_ways(text), (std::vector<std::string>{"3:keep", "3:kept_too", "|", "3:kept_too", "3:keep"}));
    });
}

TEST(ResourceManifest, names_that_could_leave_ext_or_name_it_are_skipped_with_a_log_line) {
    firmware_test::run([] {
        const std::string h = kHash;
        const std::string text = "D:\nD:/\nD:/bkp\nD:.\nD:..\nD:a/../..\nD:1:/x\nD:a\\..\\..\\x\nF:" + h + ":1:../x\nF:" + h +
                                 ":1:\nF:" + h + ":1:/ext/y\nF:" + h + ":1:a:b\nD:" + std::string(600, 'a') + "\nD:ok/./fine\n";
        EXPECT_EQ(read_both_ways(text), (std::vector<std::string>{"3:ok/./fine", "|", "3:ok/./fine"}));
        const std::string log = firmware_test::log_output();
        EXPECT_NE(log.find("[W][ResManifest] \033[0mEntry 'D:' skipped: not a path inside /ext"), std::string::npos);
        EXPECT_NE(log.find("Entry 'D:a/../..' skipped"), std::string::npos);
        EXPECT_NE(log.find("Entry 'F:" + h + ":1:../x' skipped"), std::string::npos);
        EXPECT_NE(log.find("Line of 602 bytes skipped: longer than 512"), std::string::npos);
    });
}

} // namespace
