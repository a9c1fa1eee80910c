// The package's files read through storage on the simulated card: the
// pointer file, the manifest file and the stage image, judged in order.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "applications/services/storage/testing/storage_fixture.h"
#include "lib/toolbox/crc32/crc32.h"
#include "lib/toolbox/update_lib/update_config/update_config.h"
#include "sim/testing/firmware_test.h"
#include "version/version.h"

using namespace storage_testing;

namespace {

bool logged(const std::string &line) { return firmware_test::log_output().find(line) != std::string::npos; }

const std::string kStage = "stage image bytes";

const std::string kStageCrc =
    std::to_string(crc32_calc_buffer(0, kStage.data(), kStage.size()));

std::string manifest_json(const std::string &stage = "stage.bin", const std::string &crc = kStageCrc) {
    return "{\"version\": 1, \"target\": " + std::to_string(version_get_target(version_get())) +
           ", \"updater_stage\": \"" + stage + "\", \"updater_stage_crc32\": " + crc + "}";
}

// Files as "1:/..." paths of the /ext volume.
void card_with(const std::map<std::string, std::string> &files) {
    card_make_layout();
    for(const auto &[path, data] : files) card_put(path, data);
}

std::string read_pointer(Storage *storage, bool *found) {
    QuorString *path = quor_string_alloc_set_str("left over");
    *found = update_config_read_pointer_file(storage, path);
    std::string text = quor_string_get_cstr(path);
    quor_string_free(path);
    return text;
}

TEST(UpdateConfigFiles, the_pointer_file_gives_its_first_255_bytes_or_fails_with_its_reason) {
    card_with({{"1:/.sys_update.txt", "/ext/update/pkg/update.json" + std::string(300, 'x')}});
    run_with_storage([](Storage *storage, PowerService &) {
        bool found = false;
        EXPECT_EQ(read_pointer(storage, &found), ("/ext/update/pkg/update.json" + std::string(300, 'x')).substr(0, 255));
        EXPECT_TRUE(found);
        ASSERT_EQ(write_all(storage, "/ext/.sys_update.txt", ""), FSE_OK);
        EXPECT_EQ(read_pointer(storage, &found), "");
        EXPECT_FALSE(found);
        EXPECT_TRUE(logged("[E][Updater] \033[0mPtr read failed: OK, Bytes: 0"));
        ASSERT_EQ(storage_common_remove(storage, "/ext/.sys_update.txt"), FSE_OK);
        EXPECT_EQ(read_pointer(storage, &found), "");
        EXPECT_FALSE(found);
        EXPECT_TRUE(logged("[E][Updater] \033[0mPtr open failed: /ext/.sys_update.txt, Err: file/dir not exist"));
    });
}

struct LoadCase {
    const char *name;
    std::map<std::string, std::string> files; // besides the stage image
    UpdateConfigValidation expected;
    const char *log;
    const char *path_suffix = ""; // after the manifest's path, as a pointer file may hold it
};

void PrintTo(const LoadCase &c, std::ostream *out) { *out << c.name; }

class UpdateConfigFileLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(UpdateConfigFileLoad, loading_reads_the_files_and_stops_at_the_first_failing_check) {
    const LoadCase &c = GetParam();
    std::map<std::string, std::string> files = c.files;
    files.emplace("1:/update/pkg/stage.bin", kStage);
    card_with(files);
    run_with_storage([&c](Storage *, PowerService &) {
        UpdateConfig *config = update_config_alloc();
        const std::string path = std::string("/ext/update/pkg/update.json") + c.path_suffix;
        EXPECT_EQ(update_config_load(config, path.c_str()), c.expected);
        EXPECT_TRUE(logged(c.log)) << firmware_test::log_output();
        if(c.expected == UpdateConfigValidationOK) {
            EXPECT_STREQ(quor_string_get_cstr(update_config_get_manifest(config)->updater_stage),
                         "/ext/update/pkg/stage.bin");
        }
        update_config_free(config);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateConfigFileLoad,
    testing::Values(
        LoadCase{"ok", {{"1:/update/pkg/update.json", manifest_json()}}, UpdateConfigValidationOK,
                 "[I][Updater] \033[0mUpdater stage from manifest: /ext/update/pkg/stage.bin"},
        LoadCase{"manifest_of_10240_bytes_is_read",
                 {{"1:/update/pkg/update.json", manifest_json() + std::string(10240 - manifest_json().size(), ' ')}},
                 UpdateConfigValidationOK, "Updater stage from manifest"},
        LoadCase{"path_with_a_line_break", {{"1:/update/pkg/update.json", manifest_json()}},
                 UpdateConfigValidationManifestPathInvalid,
                 "[E][Updater] \033[0mFailed to open manifest '/ext/update/pkg/update.json\n'", "\n"},
        LoadCase{"no_manifest", {}, UpdateConfigValidationManifestPathInvalid,
                 "[E][Updater] \033[0mFailed to open manifest '/ext/update/pkg/update.json'"},
        LoadCase{"manifest_of_10241_bytes_is_not_read",
                 {{"1:/update/pkg/update.json", manifest_json() + std::string(10241 - manifest_json().size(), ' ')}},
                 UpdateConfigValidationManifestInvalid, "Manifest file of 10241 bytes not read"},
        LoadCase{"empty_manifest", {{"1:/update/pkg/update.json", ""}}, UpdateConfigValidationManifestInvalid,
                 "[E][Updater] \033[0mFailed to read manifest '/ext/update/pkg/update.json'"},
        LoadCase{"stage_file_missing",
                 {{"1:/update/pkg/update.json", manifest_json("other.bin")}},
                 UpdateConfigValidationStageMissing,
                 "[E][Updater] \033[0mFailed to open stage file /ext/update/pkg/other.bin"},
        LoadCase{"stage_crc_wrong",
                 {{"1:/update/pkg/update.json", manifest_json("stage.bin", "1")}},
                 UpdateConfigValidationStageIntegrityError, "[E][Updater] \033[0mStage /ext/update/pkg/stage.bin CRC "
                                                            "mismatch: expected 00000001, got "}),
    [](const testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

} // namespace
