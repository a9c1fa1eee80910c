// JSON configuration files on the simulated card: opening, the defaults
// written back, and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/services/storage/testing/storage_fixture.h"
#include "lib/toolbox/json_config/json_config.h"
#include "sim/models/sdmmc/sdmmc_model.h"
#include "sim/testing/firmware_test.h"

using namespace storage_testing;

namespace {

const bool kYes = true;

TEST(JsonConfigFile, a_missing_file_is_created_and_gets_the_defaults_read_from_it) {
    card_make_layout();
    run_with_storage([](Storage *storage, PowerService &) {
        JsonConfig *config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, "/ext/.update_session.json"), JsonConfigStatusMissing);
        EXPECT_EQ(read_all(storage, "/ext/.update_session.json"), "") << "created empty";
        bool value = false;
        EXPECT_EQ(json_config_read_bool(config, "do_update_resources", &value, &kYes), JsonConfigStatusMissing);
        EXPECT_TRUE(value);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(read_all(storage, "/ext/.update_session.json"), "{\n\t\"do_update_resources\":\ttrue\n}");

        config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, "/ext/.update_session.json"), JsonConfigStatusOk);
        value = false;
        EXPECT_EQ(json_config_read_bool(config, "do_update_resources", &value, nullptr), JsonConfigStatusOk);
        EXPECT_TRUE(value);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    });
}

TEST(JsonConfigFile, an_unchanged_document_leaves_its_file_as_it_was) {
    card_make_layout();
    run_with_storage([](Storage *storage, PowerService &) {
        const std::string text = R"({ "a": false,   "b": [1, 2], "c": {"d": true} })";
        ASSERT_EQ(write_all(storage, "/ext/cfg.json", text), FSE_OK);
        JsonConfig *config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, "/ext/cfg.json"), JsonConfigStatusOk);
        bool value = true;
        EXPECT_EQ(json_config_read_bool(config, "a", &value, &kYes), JsonConfigStatusOk);
        EXPECT_FALSE(value);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(read_all(storage, "/ext/cfg.json"), text);
    });
}

TEST(JsonConfigFile, text_that_is_not_a_usable_object_is_replaced_and_an_oversized_file_left_alone) {
    card_make_layout();
    run_with_storage([](Storage *storage, PowerService &) {
        struct Case {
            std::string what;
            std::string text;
            JsonConfigStatus status;
            std::string after; // the file after a default was read and the configuration freed
        };
        const std::string written = "{\n\t\"k\":\ttrue\n}";
        const std::vector<Case> cases = {
            {"cut short", "{\"k\": fal", JsonConfigStatusMissing, written},
            {"an array", "[true]", JsonConfigStatusMissing, written},
            {"nested too deep", "{\"a\":" + std::string(9, '[') + std::string(9, ']') + "}", JsonConfigStatusMissing,
             written},
            {"nested as deep as allowed", "{\"a\":" + std::string(7, '[') + std::string(7, ']') + "}",
             JsonConfigStatusOk, "{\n\t\"a\":\t[[[[[[[]]]]]]],\n\t\"k\":\ttrue\n}"},
            {"larger than the limit", std::string(JSON_CONFIG_FILE_MAX + 1, ' ') + "{}", JsonConfigStatusError,
             std::string(JSON_CONFIG_FILE_MAX + 1, ' ') + "{}"},
        };
        for(const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(write_all(storage, "/ext/cfg.json", c.text), FSE_OK);
            JsonConfig *config = json_config_alloc();
            EXPECT_EQ(json_config_open(config, "/ext/cfg.json"), c.status);
            if(c.status != JsonConfigStatusError) {
                bool value = false;
                json_config_read_bool(config, "k", &value, &kYes);
            }
            EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
            EXPECT_EQ(read_all(storage, "/ext/cfg.json"), c.after);
        }
    });
}

TEST(JsonConfigFile, a_file_that_cannot_be_opened_or_written_back_gives_an_error) {
    card_make_layout();
    run_with_storage([](Storage *, PowerService &) {
        JsonConfig *config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, "/bkp/cfg.json"), JsonConfigStatusError) << "read-only volume";
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk) << "nothing to write";

        config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, "/ext/cfg.json"), JsonConfigStatusMissing);
        sdmmc_model::set_write_protected(true);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusError);
    });
}

TEST(JsonConfigFile, opening_a_configuration_twice_stops_the_system) {
    card_make_layout();
    EXPECT_FIRMWARE_CRASH(run_with_storage([](Storage *, PowerService &) {
                              JsonConfig *config = json_config_alloc();
                              json_config_open(config, "/ext/a.json");
                              json_config_open(config, "/ext/a.json");
                          }),
                          "quor_check failed");
}

} // namespace
