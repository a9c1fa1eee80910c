// The session file on the simulated card: what a run reads from it and what
// it leaves there.
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "applications/services/storage/testing/storage_fixture.h"
#include "applications/system/updater/session/update_session_file.h"

using namespace storage_testing;

namespace {

const std::string kAllTrue = "{\n\t\"do_update_u5_firmware\":\ttrue,\n\t\"do_update_917_firmware\":\ttrue,\n"
                             "\t\"do_update_917_radio_stack\":\ttrue,\n\t\"do_update_resources\":\ttrue\n}";

struct SessionCase {
    const char *name;
    std::optional<std::string> file; // none: no session file
    UpdaterSessionConfig expected;
    std::optional<std::string> left; // none: as it was
};

void PrintTo(const SessionCase &c, std::ostream *out) { *out << c.name; }

class UpdateSessionFile : public testing::TestWithParam<SessionCase> {};

TEST_P(UpdateSessionFile, flags_come_from_the_file_which_is_completed_only_when_that_is_safe) {
    const SessionCase &c = GetParam();
    card_make_layout();
    if(c.file) card_put("1:/.update_session.json", *c.file);
    run_with_storage([&c](Storage *storage, PowerService &) {
        UpdaterSessionConfig session = {false, false, false, false};
        update_session_load(storage, &session);
        EXPECT_EQ(session.do_update_u5_firmware, c.expected.do_update_u5_firmware);
        EXPECT_EQ(session.do_update_917_firmware, c.expected.do_update_917_firmware);
        EXPECT_EQ(session.do_update_917_radio_stack, c.expected.do_update_917_radio_stack);
        EXPECT_EQ(session.do_update_resources, c.expected.do_update_resources);
        EXPECT_EQ(read_all(storage, UPDATE_SESSION_FILE_PATH), c.left.value_or(c.file.value_or("")));
    });
}

const std::string kOnlyResources = "{\"do_update_u5_firmware\": false, \"do_update_917_firmware\": false, "
                                   "\"do_update_917_radio_stack\": false, \"do_update_resources\": true}";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSessionFile,
    testing::Values(
        SessionCase{"missing_file_is_created_all_true", std::nullopt, {true, true, true, true}, kAllTrue},
        SessionCase{"empty_file_is_written_all_true", "", {true, true, true, true}, kAllTrue},
        SessionCase{"unparsable_file_is_written_all_true", "{\"do_update", {true, true, true, true}, kAllTrue},
        SessionCase{"four_flags_are_read_and_kept", kOnlyResources, {false, false, false, true}, std::nullopt},
        SessionCase{"a_missing_key_is_completed_when_all_read_true",
                    "{\"do_update_u5_firmware\": true}",
                    {true, true, true, true},
                    kAllTrue},
        SessionCase{"a_file_disabling_a_part_is_never_rewritten",
                    "{\"do_update_u5_firmware\": false, \"do_update_resources\": 1}",
                    {false, true, true, true},
                    std::nullopt},
        SessionCase{"a_file_over_1024_bytes_enables_all_and_stays",
                    "{\"do_update_u5_firmware\": false" + std::string(2000, ' ') + "}",
                    {true, true, true, true},
                    std::nullopt}),
    [](const testing::TestParamInfo<SessionCase> &info) { return std::string(info.param.name); });

} // namespace
