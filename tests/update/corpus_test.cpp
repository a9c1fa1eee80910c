// Each hostile package taken through the update's checks in the worker's
// order, over the bytes the card would hold: it stops where it must, with
// the right result, and nothing is erased or unpacked before it stops.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/toolbox/tar/tar_entry_name.h"
#include "lib/toolbox/update_lib/dfu_flash/dfu_flash.h"
#include "lib/toolbox/update_lib/resource_manifest/resource_manifest.h"
#include "lib/toolbox/update_lib/session/update_session.h"
#include "sim/device/device.h"
#include "sim/models/flash/flash_model.h"
#include "sim/testing/firmware_test.h"
#include "tests/toolbox/memory_stream.h"
#include "tests/update/hostile_corpus.h"

namespace update_corpus {

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

namespace {

struct Outcome {
    Stop stop = Stop::None;
    UpdateConfigValidation validation = UpdateConfigValidationOK;
    std::vector<std::string> cleanup;
};

const Bytes *file(const Case &c, const std::string &path) {
    const auto found = c.card.find(path);
    return found == c.card.end() ? nullptr : &found->second;
}

std::string text(const QuorString *string) { return quor_string_get_cstr(string); }

// The archive's entries as the unpacker judges them; false at a refused one.
bool archive_acceptable(const Bytes &archive) {
    toolbox_test::MemoryStream stream{archive};
    mtar_t tar = {};
    if(mtar_init(&tar, 'r', &toolbox_test::memory_stream_ops, &stream) != MTAR_ESUCCESS) return false;
    bool refused = false;
    mtar_foreach(
        &tar,
        [](mtar_t *, const mtar_header_t *header, void *param) {
            const char *relative = nullptr;
            if(tar_entry_classify(header, &relative) != TarEntryKindRefused) return 0;
            *static_cast<bool *>(param) = true;
            return 1;
        },
        &refused);
    mtar_close(&tar);
    return !refused;
}

// Files in text order, then folders last to first, as the clean-up removes them.
std::vector<std::string> cleanup_of(const Bytes &manifest) {
    ResourceManifestReader *reader = resource_manifest_reader_alloc(nullptr);
    resource_manifest_reader_open_memory(reader, reinterpret_cast<const char *>(manifest.data()), manifest.size());
    std::vector<std::string> removed;
    while(const ResourceManifestEntry *entry = resource_manifest_reader_next(reader)) {
        if(entry->type == ResourceManifestEntryTypeFile) removed.push_back(text(entry->name));
    }
    while(const ResourceManifestEntry *entry = resource_manifest_reader_previous(reader)) {
        if(entry->type == ResourceManifestEntryTypeDirectory) removed.push_back(text(entry->name));
    }
    resource_manifest_reader_free(reader);
    return removed;
}

Outcome take_through_the_checks(const Case &c) {
    Outcome outcome;
    auto stop = [&outcome](Stop where, UpdateConfigValidation validation = UpdateConfigValidationOK) {
        outcome.stop = where;
        outcome.validation = validation;
        return outcome;
    };
    const Bytes *pointer = file(c, UPDATE_POINTER_FILE_PATH);
    QuorString *manifest_path = quor_string_alloc();
    const bool pointed = pointer != nullptr &&
                         update_config_parse_pointer(pointer->data(), std::min<size_t>(pointer->size(), UPDATE_POINTER_PATH_MAX),
                                                     manifest_path);
    const std::string manifest_at = text(manifest_path);
    quor_string_free(manifest_path);
    if(!pointed) return stop(Stop::Pointer);

    const Bytes *json = file(c, manifest_at);
    if(json == nullptr) return stop(Stop::Validation, UpdateConfigValidationManifestPathInvalid);
    UpdateManifest *manifest = updater_manifest_alloc();
    // The worker refuses an empty or oversized manifest file before reading it.
    UpdateConfigValidation result = json->empty() || json->size() > UPDATE_MANIFEST_MAX_SIZE
                                        ? UpdateConfigValidationManifestInvalid
                                        : update_config_load_manifest(manifest, manifest_at.c_str(),
                                                                      reinterpret_cast<const char *>(json->data()),
                                                                      json->size());
    const Bytes *stage = result == UpdateConfigValidationOK ? file(c, text(manifest->updater_stage)) : nullptr;
    if(result == UpdateConfigValidationOK) {
        result = stage == nullptr ? UpdateConfigValidationStageMissing
                                  : update_config_check_stage(manifest, stage->data(), stage->size());
    }
    const std::string dfu_path = text(manifest->updater_dfu), resources_path = text(manifest->updater_resources);
    updater_manifest_free(manifest);
    if(result != UpdateConfigValidationOK) return stop(Stop::Validation, result);

    UpdaterSessionConfig session;
    const Bytes *session_file = file(c, UPDATE_SESSION_FILE_PATH);
    if(session_file == nullptr || !update_session_size_ok(session_file->size())) {
        update_session_config_all(&session);
    } else {
        QuorString *write_back = quor_string_alloc();
        update_session_parse(reinterpret_cast<const char *>(session_file->data()), session_file->size(), &session,
                             write_back);
        quor_string_free(write_back);
    }

    if(session.do_update_u5_firmware && !dfu_path.empty()) {
        const Bytes &dfu = *file(c, dfu_path);
        const DfuFileSource source = dfu_file_source_from_memory(dfu.data(), static_cast<uint32_t>(dfu.size()));
        if(!dfu_file_validate_crc(&source, nullptr, nullptr)) return stop(Stop::DfuCrc);
        const uint8_t targets = dfu_file_validate_headers(&source, &zqv_dfu_params);
        if(targets == 0) return stop(Stop::DfuHeaders);
        if(!dfu_flash_write(&source, targets, nullptr, nullptr)) return stop(Stop::DfuLayout);
        EXPECT_TRUE(dfu_flash_verify(&source, targets, nullptr, nullptr));
    }
    if(session.do_update_resources && !resources_path.empty()) {
        if(const Bytes *old = file(c, kOldManifest)) outcome.cleanup = cleanup_of(*old);
        if(!archive_acceptable(*file(c, resources_path))) return stop(Stop::TarEntry);
    }
    return outcome;
}

class HostileCorpus : public testing::TestWithParam<Case> {};

TEST_P(HostileCorpus, a_hostile_package_stops_where_it_must_with_nothing_written_before) {
    const Case &c = GetParam();
    device::build();
    Outcome outcome;
    firmware_test::run([&] { outcome = take_through_the_checks(c); });
    EXPECT_EQ(stop_name(outcome.stop), std::string(stop_name(c.stop)));
    EXPECT_EQ(outcome.validation, c.validation);
    if(c.stop != Stop::None) {
        EXPECT_FALSE(c.worker_error.empty()) << "every failing case says what the worker shows";
        if(c.stop != Stop::TarEntry) {
            EXPECT_EQ(flash_model::counts().page_erases, 0u) << "nothing erased";
        }
    } else {
        EXPECT_EQ(outcome.cleanup, c.cleanup);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileCorpus, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

} // namespace
} // namespace update_corpus
