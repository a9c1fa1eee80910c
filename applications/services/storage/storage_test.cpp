// The storage API's operations and their error codes, through the service,
// on a laid-out card in the slot; each case on a fresh simulated device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/services/storage/storage.h"
#include "applications/services/storage/testing/storage_fixture.h"
#include "fat/ff.h"
#include "fat/testing/fat_fixture.h"
#include "mcu/mcu.h"
#include "quor/core/log/log.h"
#include "sim/testing/firmware_test.h"

using namespace storage_testing;
using fat_testing::pattern;
using fat_testing::same_data;

namespace {

void with_card(const std::function<void(Storage *)> &body) {
    card_make_layout();
    run_with_storage([&](Storage *storage, PowerService &) { body(storage); });
}

TEST(StorageFiles, write_read_seek_tell_size_eof_and_truncate) {
    with_card([](Storage *storage) {
        File *file = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_is_open(file));
        const std::string data = pattern(200000, 1);
        ASSERT_TRUE(storage_file_open(file, "/ext/big.bin", FSAM_READ_WRITE, FSOM_CREATE_NEW));
        EXPECT_TRUE(storage_file_is_open(file));
        EXPECT_FALSE(storage_file_is_dir(file));
        // More than one request's worth each way.
        EXPECT_EQ(storage_file_write(file, data.data(), data.size()), data.size());
        EXPECT_EQ(storage_file_tell(file), data.size());
        EXPECT_EQ(storage_file_size(file), data.size());
        EXPECT_TRUE(storage_file_eof(file));
        ASSERT_TRUE(storage_file_seek(file, 1000, true));
        EXPECT_FALSE(storage_file_eof(file));
        ASSERT_TRUE(storage_file_seek(file, 500, false));
        EXPECT_EQ(storage_file_tell(file), 1500u);
        std::string back(data.size(), '\0');
        EXPECT_EQ(storage_file_read(file, back.data(), back.size()), data.size() - 1500);
        EXPECT_EQ(storage_file_get_error(file), FSE_OK);
        EXPECT_TRUE(same_data(back.substr(0, data.size() - 1500), data.substr(1500)));
        ASSERT_TRUE(storage_file_seek(file, 70000, true));
        ASSERT_TRUE(storage_file_truncate(file));
        EXPECT_EQ(storage_file_size(file), 70000u);
        EXPECT_TRUE(storage_file_close(file));
        EXPECT_FALSE(storage_file_is_open(file));
        // Zero bytes need no request and move nothing; a closed handle has no file.
        EXPECT_EQ(storage_file_read(file, back.data(), 0), 0u);
        EXPECT_EQ(storage_file_read(file, back.data(), 10), 0u);
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        storage_file_free(file);

        EXPECT_TRUE(same_data(read_all(storage, "/ext/big.bin"), data.substr(0, 70000)));
        // The whole read of a 200 000-byte file comes back complete.
        ASSERT_EQ(write_all(storage, "/ext/big.bin", data), FSE_OK);
        EXPECT_TRUE(same_data(read_all(storage, "/ext/big.bin"), data));
    });
}

TEST(StorageFiles, open_modes_map_to_the_file_system) {
    with_card([](Storage *storage) {
        ASSERT_EQ(write_all(storage, "/ext/log.txt", "one"), FSE_OK);
        File *file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/log.txt", FSAM_WRITE, FSOM_OPEN_APPEND));
        EXPECT_EQ(storage_file_write(file, "two", 3), 3u);
        storage_file_close(file);
        EXPECT_EQ(read_all(storage, "/ext/log.txt"), "onetwo");

        ASSERT_TRUE(storage_file_open(file, "/ext/log.txt", FSAM_WRITE, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_write(file, "ON", 2), 2u);
        storage_file_close(file);
        EXPECT_EQ(read_all(storage, "/ext/log.txt"), "ONetwo");

        ASSERT_TRUE(storage_file_open(file, "/ext/new.txt", FSAM_WRITE, FSOM_OPEN_ALWAYS));
        storage_file_close(file);
        EXPECT_TRUE(storage_file_exists(storage, "/ext/new.txt"));

        EXPECT_FALSE(storage_file_open(file, "/ext/log.txt", FSAM_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_get_error(file), FSE_EXIST);
        storage_file_close(file);

        // A read-only handle cannot write.
        ASSERT_TRUE(storage_file_open(file, "/ext/log.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_write(file, "x", 1), 0u);
        EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
        EXPECT_EQ(file->internal_error_id, FR_DENIED);
        storage_file_free(file);
    });
}

TEST(StorageFiles, missing_files_and_folders_report_which) {
    with_card([](Storage *storage) {
        File *file = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(file, "/ext/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
        EXPECT_EQ(file->internal_error_id, FR_NO_FILE);
        // The failed open still counts as open: it is closed like any other.
        EXPECT_TRUE(storage_file_is_open(file));
        storage_file_close(file);
        EXPECT_FALSE(storage_file_open(file, "/ext/nodir/missing.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
        EXPECT_EQ(file->internal_error_id, FR_NO_PATH);
        storage_file_free(file);
        EXPECT_EQ(storage_common_stat(storage, "/ext/missing.txt", nullptr), FSE_NOT_EXIST);
        EXPECT_EQ(storage_common_remove(storage, "/ext/missing.txt"), FSE_NOT_EXIST);
    });
}

TEST(StorageFiles, a_handle_whose_open_failed_holds_its_path_until_it_is_freed) {
    with_card([](Storage *storage) {
        File *failed = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(failed, "/ext/late.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        File *writer = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(writer, "/ext/late.txt", FSAM_WRITE,
                                       FS_OpenMode(FSOM_CREATE_NEW | FSOM_NONBLOCKING)));
        EXPECT_EQ(storage_file_get_error(writer), FSE_ALREADY_OPEN);
        storage_file_free(failed);
        EXPECT_TRUE(storage_file_open(writer, "/ext/late.txt", FSAM_WRITE,
                                      FS_OpenMode(FSOM_CREATE_NEW | FSOM_NONBLOCKING)));
        storage_file_free(writer);
    });
}

TEST(StorageFiles, closing_a_reused_handle_never_closes_another_handle) {
    with_card([](Storage *storage) {
        ASSERT_EQ(write_all(storage, "/ext/a.txt", "aaa"), FSE_OK);
        File *reused = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(reused, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(storage_file_close(reused));
        // The other handle's record may take the freed record's place.
        File *other = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(other, "/ext/a.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_FALSE(storage_file_open(reused, "/nowhere/a.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(reused), FSE_INVALID_NAME);
        EXPECT_FALSE(storage_file_close(reused));
        EXPECT_EQ(storage_file_get_error(reused), FSE_INVALID_PARAMETER);
        char text[4] = {};
        EXPECT_EQ(storage_file_read(other, text, 3), 3u);
        EXPECT_STREQ(text, "aaa");
        EXPECT_TRUE(storage_file_close(other));
        storage_file_free(other);
        storage_file_free(reused);
    });
}

TEST(StorageDirs, entries_names_sizes_and_the_end) {
    card_make_layout();
    card_put("1:/dir/a long name.txt", "12345");
    card_put("1:/dir/sub/x", "");
    run_with_storage([](Storage *storage, PowerService &) {
        File *dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/dir"));
        EXPECT_TRUE(storage_file_is_dir(dir));
        std::vector<std::string> names;
        FileInfo info;
        char name[5];
        while(storage_dir_read(dir, &info, name, sizeof name)) {
            names.push_back(std::string(name) + (file_info_is_dir(&info) ? "/" : ":" + std::to_string(info.size)));
        }
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        EXPECT_EQ(names, (std::vector<std::string>{"a lo:5", "sub/"}));
        // Both outputs are optional.
        SAData data = {};
        data.file.file = dir;
        SAReturn result = {};
        storage_request(storage, StorageCommandDirRewind, &data, &result);
        EXPECT_TRUE(result.bool_value);
        EXPECT_TRUE(storage_dir_read(dir, nullptr, nullptr, 0));
        EXPECT_TRUE(storage_dir_close(dir));
        EXPECT_FALSE(storage_dir_open(dir, "/ext/dir/a long name.txt"));
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        storage_file_free(dir);
    });
}

TEST(StoragePaths, stat_remove_mkdir_and_the_simple_helpers) {
    with_card([](Storage *storage) {
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_OK);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_EXIST);
        EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/d"));
        EXPECT_FALSE(storage_simply_mkdir(storage, "/ext/none/d"));
        ASSERT_EQ(write_all(storage, "/ext/d/f", "xyz"), FSE_OK);
        FileInfo info = {};
        EXPECT_EQ(storage_common_stat(storage, "/ext/d/f", &info), FSE_OK);
        EXPECT_EQ(info.size, 3u);
        EXPECT_FALSE(file_info_is_dir(&info));
        EXPECT_EQ(storage_common_stat(storage, "/ext/d", &info), FSE_OK);
        EXPECT_TRUE(file_info_is_dir(&info));
        EXPECT_TRUE(storage_file_exists(storage, "/ext/d/f"));
        EXPECT_FALSE(storage_file_exists(storage, "/ext/d"));
        EXPECT_FALSE(storage_file_exists(storage, "/ext/e"));
        EXPECT_EQ(storage_common_remove(storage, "/ext/d"), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(storage, "/ext/d/f"), FSE_OK);
        EXPECT_EQ(storage_common_remove(storage, "/ext/d"), FSE_OK);
        EXPECT_EQ(storage_common_stat(storage, "/ext/d", nullptr), FSE_NOT_EXIST);
    });
}

TEST(StoragePaths, mkpath_creates_every_missing_folder_outermost_first) {
    with_card([](Storage *storage) {
        EXPECT_TRUE(storage_simply_mkpath(storage, "/ext/a/b/c"));
        for(const char *folder : {"/ext/a", "/ext/a/b", "/ext/a/b/c"}) {
            FileInfo info = {};
            EXPECT_EQ(storage_common_stat(storage, folder, &info), FSE_OK) << folder;
            EXPECT_TRUE(file_info_is_dir(&info)) << folder;
        }
        EXPECT_TRUE(storage_simply_mkpath(storage, "/ext/a/b/c"));
        ASSERT_EQ(write_all(storage, "/ext/a/file", ""), FSE_OK);
        EXPECT_FALSE(storage_simply_mkpath(storage, "/ext/a/file/d"));
        EXPECT_FALSE(storage_simply_mkpath(storage, "/nowhere/x"));
    });
}

struct NextNameCase {
    const char *name;
    std::vector<const char *> taken; // in /ext/logs
    uint8_t max_len;
    FS_Error error;
    const char *next;
};

void PrintTo(const NextNameCase &c, std::ostream *out) { *out << c.name; }

class StorageNextFilename : public ::testing::TestWithParam<NextNameCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageNextFilename,
    ::testing::Values(NextNameCase{"free_name_as_it_is", {}, 255, FSE_OK, "log"},
                      NextNameCase{"first_free_number", {"log.txt", "log1.txt"}, 255, FSE_OK, "log2"},
                      NextNameCase{"other_extensions_do_not_count", {"log.bin", "log1.txt"}, 255, FSE_OK, "log"},
                      NextNameCase{"number_that_just_fits", {"log.txt", "log1.txt"}, 4, FSE_OK, "log2"},
                      // The bare name is taken and no number fits: no name rather than a taken one.
                      NextNameCase{"no_number_fits", {"log.txt", "log1.txt"}, 3, FSE_EXIST, ""},
                      NextNameCase{"every_fitting_number_taken",
                                   {"log.txt", "log1.txt", "log2.txt", "log3.txt", "log4.txt", "log5.txt",
                                    "log6.txt", "log7.txt", "log8.txt", "log9.txt"},
                                   4, FSE_EXIST, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(StorageNextFilename, gives_a_free_name_or_says_there_is_none) {
    const NextNameCase &c = GetParam();
    card_make_layout();
    card_put("1:/logs/keep", "");
    for(const char *name : c.taken) card_put(std::string("1:/logs/") + name, "x");
    run_with_storage([&](Storage *storage, PowerService &) {
        QuorString *next = quor_string_alloc_set_str("stale");
        EXPECT_EQ(storage_get_next_filename(storage, "/ext/logs", "log", ".txt", next, c.max_len), c.error);
        EXPECT_STREQ(quor_string_get_cstr(next), c.next);
        quor_string_free(next);
    });
}

TEST(StorageNextFilename, a_volume_that_is_not_ready_gives_no_name) {
    run_with_storage([](Storage *storage, PowerService &) {
        QuorString *next = quor_string_alloc();
        EXPECT_EQ(storage_get_next_filename(storage, "/ext", "log", ".txt", next, 255), FSE_NOT_READY);
        EXPECT_TRUE(quor_string_empty(next));
        quor_string_free(next);
    });
}

TEST(StorageApi, error_texts) {
    const std::vector<std::pair<int, const char *>> texts = {
        {FSE_OK, "OK"},
        {FSE_NOT_READY, "filesystem not ready"},
        {FSE_EXIST, "file/dir already exist"},
        {FSE_NOT_EXIST, "file/dir not exist"},
        {FSE_INVALID_PARAMETER, "invalid parameter"},
        {FSE_DENIED, "access denied"},
        {FSE_INVALID_NAME, "invalid name/path"},
        {FSE_INTERNAL, "internal error"},
        {FSE_NOT_IMPLEMENTED, "function not implemented"},
        {FSE_ALREADY_OPEN, "file is already open"},
        {10, "unknown error"},
    };
    for(auto [error, text] : texts) EXPECT_STREQ(storage_error_get_desc(FS_Error(error)), text);
}

// A chip address as the trace lines print it: its offset into RAM.
std::string ram_text(uint32_t address) {
    char text[24];
    snprintf(text, sizeof text, "%p", reinterpret_cast<void *>(uintptr_t(address - MCU_SRAM_BASE)));
    return text;
}

// The texts of the "StorageApi" lines whose first pointer is `handle`.
std::vector<std::string> api_lines_of(const std::string &handle) {
    const std::string tag = "[StorageApi] \x1b[0m";
    const std::string pointer = " " + handle + " ";
    std::vector<std::string> lines;
    const std::string log = firmware_test::log_output();
    for(size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at)) {
        at += tag.size();
        const std::string text = log.substr(at, log.find("\r\n", at) - at);
        const size_t first = text.find(' ');
        if(text.compare(first, pointer.size(), pointer) == 0) lines.push_back(text);
    }
    return lines;
}

TEST(StorageApi, handles_trace_their_life_with_ram_offsets) {
    card_make_layout();
    card_put("1:/keep.txt", "keep");
    run_with_storage([](Storage *storage, PowerService &) {
        quor_log_set_level(QuorLogLevelTrace);
        File *file = storage_file_alloc(storage);
        const std::string handle = ram_text(mcu_address_of(file));
        ASSERT_TRUE(storage_file_open(file, "/ext/keep.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        const std::string first_id = ram_text(file->file_id);
        storage_file_close(file);
        // One plain request: no open line.
        ASSERT_TRUE(
            storage_file_open(file, "/ext/keep.txt", FSAM_READ, FS_OpenMode(FSOM_OPEN_EXISTING | FSOM_NONBLOCKING)));
        const std::string second_id = ram_text(file->file_id);
        storage_file_close(file);
        ASSERT_TRUE(storage_dir_open(file, "/ext"));
        const std::string dir_id = ram_text(file->file_id);
        storage_file_free(file);
        EXPECT_EQ(api_lines_of(handle), (std::vector<std::string>{
                                          "File/Dir " + handle + " alloc",
                                          "File " + handle + " - " + first_id + " open (/ext/keep.txt)",
                                          "File " + handle + " - " + first_id + " closed",
                                          "File " + handle + " - " + second_id + " closed",
                                          "Dir " + handle + " - " + dir_id + " open (/ext)",
                                          "Dir " + handle + " - " + dir_id + " closed",
                                          "File/Dir " + handle + " free",
                                      }));
    });
}

TEST(StorageApi, a_null_handle_or_service_stops_the_system) {
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] { storage_file_alloc(nullptr); }), "quor_check failed");
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] { storage_file_close(nullptr); }), "quor_check failed");
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] {
                              File file = {};
                              storage_file_read(&file, nullptr, 1);
                          }),
                          "quor_check failed");
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] { storage_common_stat(nullptr, "/ext", nullptr); }), "quor_check failed");
}

TEST(StorageApi, a_file_request_on_a_directory_handle_stops_the_system) {
    card_make_layout();
    EXPECT_FIRMWARE_CRASH(run_with_storage([](Storage *storage, PowerService &) {
                              File *dir = storage_file_alloc(storage);
                              storage_dir_open(dir, "/ext");
                              char byte;
                              storage_file_read(dir, &byte, 1);
                          }),
                          "quor_check failed");
}

} // namespace
