// JSON configuration files against Python's json module: what JsonConfig
// writes onto the simulated card is read by python3 -m json.tool, and what
// Python writes is read by JsonConfig.
#include <gtest/gtest.h>

#include <string>

#include "applications/services/storage/testing/storage_fixture.h"
#include "lib/toolbox/json_config/json_config.h"
#include "sim/testing/firmware_test.h"
#include "tests/toolbox/host_support.h"

using namespace storage_testing;

namespace {

class JsonConfigPeer : public testing::Test {
  protected:
    void SetUp() override {
        if(!toolbox_test::have_program("python3")) GTEST_SKIP() << "python3 is not installed (Debian package python3)";
    }
};

TEST_F(JsonConfigPeer, what_json_config_writes_python_reads) {
    card_make_layout();
    run_with_storage([](Storage *storage, PowerService &) {
        // Values Python did not write, kept as they were, beside the ones written here.
        ASSERT_EQ(write_all(storage, "/ext/cfg.json", R"({"name": "caf\u00e9", "list": [1, 2.5, null], "old": true})"),
                  FSE_OK);
        JsonConfig *config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, "/ext/cfg.json"), JsonConfigStatusOk);
        const bool yes = true;
        bool value = false;
        json_config_read_bool(config, "do_update_resources", &value, &yes);
        json_config_write_bool(config, "old", false);
        ASSERT_EQ(json_config_free(config), JsonConfigStatusOk);

        toolbox_test::TempDir temp;
        const std::string text = read_all(storage, "/ext/cfg.json");
        toolbox_test::write_file(temp.path() / "cfg.json", std::vector<uint8_t>(text.begin(), text.end()));
        const std::string tool = toolbox_test::run_command("python3 -m json.tool --sort-keys --indent 1 " +
                                                           toolbox_test::shell_quoted(temp.path() / "cfg.json"));
        EXPECT_EQ(tool, "{\n \"do_update_resources\": true,\n \"list\": [\n  1,\n  2.5,\n  null\n ],\n"
                        " \"name\": \"caf\\u00e9\",\n \"old\": false\n}\n");
    });
}

TEST_F(JsonConfigPeer, what_python_writes_json_config_reads) {
    const std::string text = toolbox_test::run_command(
        "python3 -c 'import json; print(json.dumps({\"do_update_u5_firmware\": False, \"do_update_resources\": True,"
        " \"nested\": {\"a\": [1, {\"b\": None}]}, \"text\": \"\\u00e9\\n\"}, indent=4, ensure_ascii=False))'");
    card_make_layout();
    run_with_storage([&](Storage *storage, PowerService &) {
        ASSERT_EQ(write_all(storage, "/ext/py.json", text), FSE_OK);
        JsonConfig *config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, "/ext/py.json"), JsonConfigStatusOk);
        bool value = true;
        EXPECT_EQ(json_config_read_bool(config, "do_update_u5_firmware", &value, nullptr), JsonConfigStatusOk);
        EXPECT_FALSE(value);
        EXPECT_EQ(json_config_read_bool(config, "do_update_resources", &value, nullptr), JsonConfigStatusOk);
        EXPECT_TRUE(value);
        EXPECT_EQ(json_config_read_bool(config, "text", &value, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(read_all(storage, "/ext/py.json"), text) << "read only: left as Python wrote it";
    });
}

} // namespace
