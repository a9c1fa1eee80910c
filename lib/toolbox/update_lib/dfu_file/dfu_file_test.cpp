#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/toolbox/crc32/crc32.h"
#include "lib/toolbox/update_lib/dfu_file/dfu_file.h"
#include "sim/testing/firmware_test.h"
#include "tools/pack/dfuse_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kBase = 0x08000000u;
constexpr std::uint32_t kPage = 8192;
constexpr DfuFlashGeometry kGeometry = {kBase, kBase + 4 * 1024 * 1024, kPage};
// Offsets in a file of one target: its element count, the first element's header.
constexpr std::size_t kElementCount = sizeof(DfuPrefix) + offsetof(TargetPrefix, dwNbElements);
constexpr std::size_t kFirstElement = sizeof(DfuPrefix) + sizeof(TargetPrefix);

Bytes filled(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for(std::size_t i = 0; i < size; i++) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    return bytes;
}

Bytes one_element(std::uint32_t address, std::size_t size) {
    return dfuse::build({dfuse::Target{0, "Internal Flash", {{address, filled(size, 1)}}}});
}

struct Block {
    std::uint16_t page;
    Bytes data;
};

// What the walk hands to its task, and the progress it reports.
struct Recorder {
    std::vector<Block> blocks;
    std::vector<int> progress;
    std::size_t refuse_at = SIZE_MAX;
};
Recorder *recorder;

bool record_block(std::uint16_t page, const std::uint8_t *block, std::uint16_t length) {
    if(recorder->blocks.size() == recorder->refuse_at) return false;
    recorder->blocks.push_back({page, Bytes(block, block + length)});
    return true;
}

void record_progress(std::uint8_t progress, void *) { recorder->progress.push_back(progress); }

bool walk(const Bytes &file, Recorder &into, std::uint8_t targets = 1) {
    recorder = &into;
    const DfuUpdateTask task = {record_block, record_progress, kGeometry, nullptr};
    const DfuFileSource source = dfu_file_source_from_memory(file.data(), static_cast<std::uint32_t>(file.size()));
    return dfu_file_process_targets(&task, &source, targets);
}

std::uint8_t headers(const Bytes &file) {
    const DfuFileSource source = dfu_file_source_from_memory(file.data(), static_cast<std::uint32_t>(file.size()));
    return dfu_file_validate_headers(&source, &zqv_dfu_params);
}

struct HeaderCase {
    const char *name;
    std::function<void(Bytes &)> change;
};

void PrintTo(const HeaderCase &c, std::ostream *out) { *out << c.name; }

class DfuFileHeaders : public testing::TestWithParam<HeaderCase> {};

TEST(DfuFile, a_well_formed_file_has_its_targets_counted_and_its_crc_holds) {
    firmware_test::run([] {
        const Bytes file = dfuse::build({dfuse::Target{0, "a", {{kBase, filled(3000, 2)}}}, dfuse::Target{1, "", {}}});
        EXPECT_EQ(headers(file), 2u);
        const DfuFileSource source = dfu_file_source_from_memory(file.data(), static_cast<std::uint32_t>(file.size()));
        Recorder seen;
        recorder = &seen;
        EXPECT_TRUE(dfu_file_validate_crc(&source, record_progress, nullptr));
        ASSERT_EQ(seen.progress.size(), (file.size() + 511) / 512) << "one report per 512 bytes";
        EXPECT_EQ(seen.progress.front(), 512 * 100 / file.size());
        EXPECT_EQ(seen.progress.back(), 100);
        Bytes changed = file;
        changed.back() ^= 0x80;
        const DfuFileSource bad = dfu_file_source_from_memory(changed.data(), static_cast<std::uint32_t>(changed.size()));
        EXPECT_FALSE(dfu_file_validate_crc(&bad, nullptr, nullptr));
        changed = file;
        changed[300] ^= 0x01;
        const DfuFileSource flipped =
            dfu_file_source_from_memory(changed.data(), static_cast<std::uint32_t>(changed.size()));
        EXPECT_FALSE(dfu_file_validate_crc(&flipped, nullptr, nullptr));
    });
}

// The writer lays the bytes out on its own; the records must find each field
// where it put it.
TEST(DfuFile, the_records_lie_over_the_fields_of_a_written_file) {
    const Bytes file = dfuse::build({dfuse::Target{3, "Internal Flash", {{kBase + kPage, filled(40, 6)}}}});
    DfuPrefix prefix;
    TargetPrefix target;
    ImageElementHeader element;
    DfuSuffix suffix;
    std::memcpy(&prefix, file.data(), sizeof prefix);
    std::memcpy(&target, file.data() + sizeof prefix, sizeof target);
    std::memcpy(&element, file.data() + kFirstElement, sizeof element);
    std::memcpy(&suffix, file.data() + file.size() - sizeof suffix, sizeof suffix);
    EXPECT_EQ(std::string(prefix.szSignature, sizeof prefix.szSignature), "DfuSe");
    EXPECT_EQ(prefix.bVersion, 1u);
    EXPECT_EQ(prefix.DFUImageSize, file.size() - sizeof suffix);
    EXPECT_EQ(prefix.bTargets, 1u);
    EXPECT_EQ(std::string(target.szSignature, sizeof target.szSignature), "Target");
    EXPECT_EQ(target.bAlternateSetting, 3u);
    EXPECT_EQ(target.bTargetNamed, 1u);
    EXPECT_STREQ(target.szTargetName, "Internal Flash");
    EXPECT_EQ(target.dwTargetSize, sizeof element + 40);
    EXPECT_EQ(target.dwNbElements, 1u);
    EXPECT_EQ(element.dwElementAddress, kBase + kPage);
    EXPECT_EQ(element.dwElementSize, 40u);
    EXPECT_EQ(suffix.bcdDevice, 0xFFFFu);
    EXPECT_EQ(suffix.idProduct, 0xDF11u);
    EXPECT_EQ(suffix.idVendor, 0x0483u);
    EXPECT_EQ(suffix.bcdDFU, DFU_BCD_DFU);
    EXPECT_EQ(std::string({char(suffix.ucDfuSignature_U), char(suffix.ucDfuSignature_F), char(suffix.ucDfuSignature_D)}),
              "UFD");
    EXPECT_EQ(suffix.bLength, 16u);
    EXPECT_EQ(crc32_calc_buffer(0, file.data(), file.size() - sizeof suffix.dwCRC), ~suffix.dwCRC);
}

TEST_P(DfuFileHeaders, a_wrong_prefix_or_suffix_gives_no_targets) {
    const HeaderCase &c = GetParam();
    firmware_test::run([&c] {
        Bytes file = one_element(kBase, 100);
        c.change(file);
        EXPECT_EQ(headers(file), 0u);
    });
}

// The suffix of one_element(kBase, 100).
const std::size_t kSuffix = kFirstElement + sizeof(ImageElementHeader) + 100;

INSTANTIATE_TEST_SUITE_P(
    Cases, DfuFileHeaders,
    testing::Values(HeaderCase{"signature", [](Bytes &f) { f[0] = 'd'; }},
                    HeaderCase{"version_2", [](Bytes &f) { f[5] = 2; }},
                    HeaderCase{"image_size", [](Bytes &f) { dfuse::put32(f, offsetof(DfuPrefix, DFUImageSize), kSuffix + 1); }},
                    HeaderCase{"no_targets", [](Bytes &f) { f[offsetof(DfuPrefix, bTargets)] = 0; }},
                    HeaderCase{"suffix_length_17", [](Bytes &f) { f[kSuffix + offsetof(DfuSuffix, bLength)] = 17; }},
                    HeaderCase{"bcd_dfu_0100", [](Bytes &f) { dfuse::put16(f, kSuffix + offsetof(DfuSuffix, bcdDFU), 0x0100); }},
                    HeaderCase{"vendor_0484", [](Bytes &f) { dfuse::put16(f, kSuffix + offsetof(DfuSuffix, idVendor), 0x0484); }},
                    HeaderCase{"product", [](Bytes &f) { dfuse::put16(f, kSuffix + offsetof(DfuSuffix, idProduct), 0xDF12); }},
                    HeaderCase{"device", [](Bytes &f) { dfuse::put16(f, kSuffix + offsetof(DfuSuffix, bcdDevice), 0x0200); }},
                    HeaderCase{"shorter_than_its_headers", [](Bytes &f) { f.resize(26); }},
                    HeaderCase{"empty", [](Bytes &f) { f.clear(); }}),
    [](const testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

TEST(DfuFile, an_element_is_handed_over_page_by_page_with_its_progress) {
    firmware_test::run([] {
        const Bytes file = one_element(kBase, 10000);
        Recorder seen;
        ASSERT_TRUE(walk(file, seen));
        ASSERT_EQ(seen.blocks.size(), 2u);
        const Bytes data = filled(10000, 1);
        EXPECT_EQ(seen.blocks[0].page, 0u);
        EXPECT_EQ(seen.blocks[0].data, Bytes(data.begin(), data.begin() + 8192));
        EXPECT_EQ(seen.blocks[1].page, 1u);
        EXPECT_EQ(seen.blocks[1].data, Bytes(data.begin() + 8192, data.end()));
        EXPECT_EQ(seen.progress, (std::vector<int>{0, 81, 100}));
    });
}

TEST(DfuFile, elements_of_every_target_run_in_file_order_and_pages_above_255_keep_their_number) {
    firmware_test::run([] {
        const std::uint32_t last_page = kBase + 511 * kPage;
        const Bytes file = dfuse::build({dfuse::Target{0, "", {{kBase + 300 * kPage, filled(16, 3)}, {kBase, filled(1, 4)}}},
                                         dfuse::Target{1, "", {{kBase + 10 * kPage, {}}, {last_page, filled(kPage, 5)}}}});
        Recorder seen;
        ASSERT_TRUE(walk(file, seen, 2));
        ASSERT_EQ(seen.blocks.size(), 3u);
        EXPECT_EQ(seen.blocks[0].page, 300u);
        EXPECT_EQ(seen.blocks[1].page, 0u);
        EXPECT_EQ(seen.blocks[2].page, 511u) << "an element that ends exactly at the end of the flash is written";
        EXPECT_EQ(seen.blocks[2].data.size(), kPage);
    });
}

struct LayoutCase {
    const char *name;
    std::function<Bytes()> file;
    std::uint8_t targets;
    const char *log;
};

void PrintTo(const LayoutCase &c, std::ostream *out) { *out << c.name; }

class DfuFileLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(DfuFileLayout, a_bad_layout_fails_before_any_page_is_handed_over) {
    const LayoutCase &c = GetParam();
    firmware_test::run([&c] {
        Recorder seen;
        EXPECT_FALSE(walk(c.file(), seen, c.targets));
        EXPECT_TRUE(seen.blocks.empty());
        EXPECT_NE(firmware_test::log_output().find(c.log), std::string::npos) << firmware_test::log_output();
    });
}

// A good first element, so that a walk that did not check first would write it.
Bytes good_then(std::uint32_t address, std::size_t size) {
    return dfuse::build({dfuse::Target{0, "", {{kBase, filled(100, 1)}, {address, filled(size, 2)}}}});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DfuFileLayout,
    testing::Values(
        LayoutCase{"not_page_aligned", [] { return good_then(kBase + 4096 + kPage, 10); }, 1,
                   "Element at 0x08003000, size 10: not page aligned"},
        LayoutCase{"in_ram", [] { return good_then(0x20000000u, 10); }, 1,
                   "Element at 0x20000000, size 10: outside the flash"},
        LayoutCase{"below_the_flash", [] { return good_then(kBase - kPage, 10); }, 1, "outside the flash"},
        LayoutCase{"one_page_past_the_end", [] { return good_then(kBase + 512 * kPage, 1); }, 1, "outside the flash"},
        LayoutCase{"running_past_the_end", [] { return good_then(kBase + 511 * kPage, kPage + 1); }, 1,
                   "outside the flash"},
        LayoutCase{"address_that_overflows",
                   [] {
                       Bytes f = good_then(kBase + kPage, 16);
                       dfuse::put32(f, kFirstElement + 8 + 100, 0xFFFFE000u);
                       dfuse::seal(f);
                       return f;
                   },
                   1, "Element at 0xFFFFE000, size 16: outside the flash"},
        LayoutCase{"overlapping", [] { return good_then(kBase, 100); }, 1, "overlaps another element"},
        LayoutCase{"size_beyond_the_file",
                   [] {
                       Bytes f = good_then(kBase + kPage, 16);
                       dfuse::put32(f, kFirstElement + 8 + 100 + 4, 0xFFFFFFF0u);
                       return f;
                   },
                   1, "size 4294967280: larger than the rest of the image"},
        LayoutCase{"more_elements_than_the_file_holds",
                   [] {
                       Bytes f = one_element(kBase, 100);
                       dfuse::put32(f, kElementCount, 2);
                       return f;
                   },
                   1, "Element 1 of target 0 past the end of the image"},
        LayoutCase{"a_second_target_that_is_not_there", [] { return one_element(kBase, 100); }, 2,
                   "Target 1 past the end of the image"},
        LayoutCase{"shorter_than_its_headers", [] { return Bytes(20, 0); }, 1,
                   "File of 20 bytes, shorter than its headers"}),
    [](const testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

TEST(DfuFile, a_refused_block_or_a_failed_read_ends_the_walk_with_false) {
    firmware_test::run([] {
        const Bytes file = one_element(kBase, 3 * kPage);
        Recorder refusing;
        refusing.refuse_at = 1;
        EXPECT_FALSE(walk(file, refusing));
        EXPECT_EQ(refusing.blocks.size(), 1u);

        // Reads fail once the walk reaches the element's second page.
        struct Failing {
            static bool read(const DfuFileSource *source, uint32_t offset, void *buffer, uint32_t size) {
                if(offset >= kFirstElement + 8 + kPage) return false;
                return dfu_file_source_from_memory(static_cast<const uint8_t *>(source->context), source->size)
                    .read(source, offset, buffer, size);
            }
        };
        DfuFileSource source = dfu_file_source_from_memory(file.data(), static_cast<std::uint32_t>(file.size()));
        source.read = Failing::read;
        Recorder seen;
        recorder = &seen;
        const DfuUpdateTask task = {record_block, record_progress, kGeometry, nullptr};
        EXPECT_FALSE(dfu_file_process_targets(&task, &source, 1));
        EXPECT_EQ(seen.blocks.size(), 1u);
    });
}

} // namespace
