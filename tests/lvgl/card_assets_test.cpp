// Images and fonts as the device finds them: files on the simulated card,
// read by LVGL through drive 'C' and the storage service, and a boot whose
// start hook publishes the font registry over that card.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/font_registry/font_registry.h"
#include "applications/services/power/bat_cal/bat_cal.h"
#include "applications/services/power/bat_cal/bat_cal_test_file.h"
#include "applications/services/storage/testing/storage_fixture.h"
#include "hal/init/init.h"
#include "lib/firmware_applications_u5/applications.h"
#include "lib/lvgl_addons/fonts/lv_font_vexa.h"
#include "lib/lvgl_addons/fs/lv_fs_storage.h"
#include "lib/lvgl_addons/fs/testing/lvgl_card_fixture.h"
#include "platform/lvgl/testing/lvgl_fixture.h"
#include "quor/core/memmgr/memmgr.h"
#include "quor/core/record/record.h"
#include "sim/models/sdmmc/sdmmc_model.h"
#include "sim/testing/firmware_test.h"
#include "tools/assets/image_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char *const kImages = "/ext/apps_assets/shared/images/";

// 7 x 5 pixels of `colours` colours, alpha rising with the colour.
png_io::Image picture(uint32_t colours) {
    png_io::Image img;
    img.width = 7;
    img.height = 5;
    for(uint32_t i = 0; i < img.width * img.height; i++) {
        const uint32_t c = i % colours;
        img.rgba.insert(img.rgba.end(), {(uint8_t)(c * 37), (uint8_t)(255 - c * 11), (uint8_t)(c * 5),
                                         (uint8_t)(c * 255 / (colours - 1))});
    }
    return img;
}

struct Format {
    const char *name;
    uint32_t colours;
};

const Format kFormats[] = {{"ARGB8888", 16}, {"XRGB8888", 16}, {"RGB888", 16}, {"RGB565", 16}, {"ARGB8565", 16},
                           {"RGB565A8", 16}, {"A8", 16},       {"A4", 16},     {"A2", 4},      {"A1", 2},
                           {"I8", 35},       {"I4", 16},       {"I2", 4},      {"I1", 2}};

std::string image_path(const char *name) { return std::string(kImages) + name + ".image"; }

// The file's bytes as a compiled-in descriptor: what the decoder makes of
// them without any file in the way.
lv_image_dsc_t as_descriptor(const Bytes &file) {
    lv_image_dsc_t dsc{};
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = file[1];
    dsc.header.w = (uint16_t)(file[4] | file[5] << 8);
    dsc.header.h = (uint16_t)(file[6] | file[7] << 8);
    dsc.header.stride = (uint16_t)(file[8] | file[9] << 8);
    dsc.data_size = (uint32_t)file.size() - 12;
    dsc.data = file.data() + 12;
    return dsc;
}

TEST(CardAssets, every_image_format_decodes_from_the_card_as_from_memory) {
    std::vector<Bytes> files;
    for(const Format &f : kFormats) {
        files.push_back(image_file::encode(picture(f.colours), image_file::format_from_name(f.name)));
        lvgl_card_test::put(image_path(f.name), files.back());
    }
    lvgl_card_test::run([&files](Storage *) {
        // The image cache knows a descriptor by its address: one each.
        std::vector<lv_image_dsc_t> descriptors;
        for(const Bytes &file : files) descriptors.push_back(as_descriptor(file));
        for(size_t i = 0; i < files.size(); i++) {
            SCOPED_TRACE(kFormats[i].name);
            const std::string path = image_path(kFormats[i].name);
            lv_image_decoder_dsc_t from_card{}, from_memory{};
            ASSERT_EQ(lv_image_decoder_open(&from_card, path.c_str(), nullptr), LV_RESULT_OK) << lvgl_test::lvgl_log();
            ASSERT_EQ(lv_image_decoder_open(&from_memory, &descriptors[i], nullptr), LV_RESULT_OK);
            const lv_draw_buf_t *a = from_card.decoded, *b = from_memory.decoded;
            EXPECT_EQ(a->header.cf, b->header.cf);
            EXPECT_EQ(a->header.w, 7u);
            EXPECT_EQ(a->header.h, 5u);
            ASSERT_EQ(a->header.stride, b->header.stride);
            ASSERT_GE(a->data_size, b->data_size);
            EXPECT_EQ(Bytes(a->data, a->data + b->data_size), Bytes(b->data, b->data + b->data_size));
            lv_image_decoder_close(&from_card);
            lv_image_decoder_close(&from_memory);
        }
    });
}

// An 11 x 11 check mark, white on transparent, as I1.
png_io::Image check_mark() {
    png_io::Image img;
    img.width = img.height = 11;
    img.rgba.assign(11 * 11 * 4, 0);
    for(uint32_t x = 0; x < 11; x++) {
        const uint32_t y = x < 4 ? 6 + x : 13 - x;
        for(int c = 0; c < 4; c++) img.rgba[(y * 11 + x) * 4 + c] = 0xFF;
    }
    return img;
}

TEST(CardAssets, an_image_on_the_card_is_drawn_and_drawn_again_from_the_cache) {
    const std::string path = image_path("checkmark_back_11x11");
    lvgl_card_test::put(path, image_file::encode(check_mark(), image_file::format_from_name("I1")));
    lvgl_card_test::run([&path](Storage *storage) {
        lvgl_test::Display &d = lvgl_test::make_display(20, 20, LV_COLOR_FORMAT_L8);
        lv_obj_t *img = lv_image_create(lv_screen_active());
        lv_image_set_src(img, path.c_str());
        lvgl_test::refresh();
        EXPECT_EQ(lvgl_test::pixel_l8(d, 0, 6), 255);
        EXPECT_EQ(lvgl_test::pixel_l8(d, 10, 3), 255);
        EXPECT_EQ(lvgl_test::pixel_l8(d, 5, 5), 0);
        // Gone from the card, still drawn: the decoded picture is cached.
        ASSERT_EQ(storage_common_remove(storage, path.c_str()), FSE_OK);
        std::fill(d.frame.begin(), d.frame.end(), 0);
        lv_obj_invalidate(img);
        lvgl_test::refresh();
        EXPECT_EQ(lvgl_test::pixel_l8(d, 0, 6), 255);
    });
}

TEST(CardAssets, hostile_image_files_are_refused_with_their_line_and_nothing_kept) {
    const Bytes good = image_file::encode(picture(16), image_file::format_from_name("I4"));
    // Every cut of the file within its header and palette. A cut in the
    // rows is not refused: the missing rows show palette entry 0.
    const size_t rows_start = 12 + 16 * 4;
    for(size_t len = 0; len < rows_start; len++)
        lvgl_card_test::put(image_path(("cut_" + std::to_string(len)).c_str()), Bytes(good.begin(), good.begin() + (long)len));
    Bytes long_rows = good;
    long_rows.resize(good.size() + 5);
    lvgl_card_test::put(image_path("long_rows"), long_rows);
    Bytes huge = good;
    huge[4] = huge[5] = huge[6] = huge[7] = 0xFF;
    lvgl_card_test::put(image_path("huge"), huge);
    lvgl_card_test::put(image_path("folder") + "/inner.txt", {1});
    lvgl_card_test::run([rows_start](Storage *) {
        lvgl_test::make_display(20, 20, LV_COLOR_FORMAT_L8);
        lv_obj_t *img = lv_image_create(lv_screen_active());
        // The first refusal sets up what later ones reuse.
        lv_image_set_src(img, image_path("missing").c_str());
        const size_t free_before = xPortGetFreeHeapSize();
        std::vector<std::string> paths = {image_path("huge"), image_path("folder"), image_path("long_rows")};
        for(size_t len = 0; len < rows_start; len++) paths.push_back(image_path(("cut_" + std::to_string(len)).c_str()));
        for(const std::string &path : paths) {
            SCOPED_TRACE(path);
            lv_image_decoder_dsc_t dsc{};
            EXPECT_EQ(lv_image_decoder_open(&dsc, path.c_str(), nullptr), LV_RESULT_INVALID);
            // Refused by its header: the image widget is left without a
            // source, which is where it puts its load-error icon.
            lv_image_set_src(img, path.c_str());
            lv_image_header_t header;
            if(lv_image_decoder_get_info(path.c_str(), &header) != LV_RESULT_OK) {
                EXPECT_EQ(lv_image_get_src(img), nullptr);
            }
            lvgl_test::refresh();
        }
        lv_image_set_src(img, nullptr);
        EXPECT_EQ(lv_image_cache_get_entry_count(), 0u);
        EXPECT_EQ(xPortGetFreeHeapSize(), free_before);
        for(const char *line : {"Read file header failed", "Read palette failed", "Read indexed image failed",
                                "Image size or stride not supported"}) {
            EXPECT_NE(lvgl_test::lvgl_log().find(line), std::string::npos) << line << "\n" << lvgl_test::lvgl_log();
        }
    });
}

TEST(CardAssets, a_card_that_fails_under_the_body_is_logged_with_the_file_systems_error) {
    // 40 x 40 ARGB8888: the header lies in the first blocks, the body runs
    // on past the 5120 bytes that reading the header brings in.
    Bytes file = {0x19, LV_COLOR_FORMAT_ARGB8888, 0, 0, 40, 0, 40, 0, 160, 0, 0, 0};
    // Varied pixels: the bad block is found on the card by its bytes.
    for(uint32_t i = 0; i < 40 * 160; i++) file.push_back((uint8_t)(i * 131 + i / 256));
    const std::string path = image_path("on_a_bad_block");
    lvgl_card_test::put(path, file);
    const LBA_t bad = storage_testing::card_block_holding("1:/apps_assets/shared/images/on_a_bad_block.image", 5632);
    ASSERT_NE(bad, 0u);
    lvgl_card_test::run([&path, bad](Storage *) {
        sdmmc_model::fail_block(bad);
        lv_image_decoder_dsc_t dsc{};
        EXPECT_EQ(lv_image_decoder_open(&dsc, path.c_str(), nullptr), LV_RESULT_INVALID);
        const std::string line = "Read rgb file failed: " + std::to_string(LV_FS_RES_HW_ERR) + ", with len: ";
        EXPECT_NE(lvgl_test::lvgl_log().find(line), std::string::npos) << lvgl_test::lvgl_log();
    });
}

TEST(CardAssets, a_boot_with_fonts_on_the_card_starts_the_registry_over_them) {
    const std::string font = "/ext/apps_assets/shared/fonts/vexa_bold_10.font";
    lvgl_card_test::put(font, lvgl_test::small_binfont());
    // The power service reads the card as well: both volumes mount.
    lvgl_card_test::put(POWER_BAT_CAL_PATH, bat_cal_test::CalFile{}.bytes());
    const std::filesystem::path card = storage_testing::card_path();
    firmware_test::run(
        [&] {
            std::string error;
            auto image = sdmmc_model::CardImage::open(card, &error);
            ASSERT_NE(image, nullptr) << error;
            sdmmc_model::insert_card(std::move(image));
            quor_hal_init_early();
            QuorThread *thread = quor_thread_alloc_ex("Init", 4096, init_task, nullptr);
            quor_thread_set_priority(thread, QuorThreadPriorityInit);
            quor_thread_start(thread);
            FontRegistry *registry = static_cast<FontRegistry *>(quor_record_open("font_registry"));
            lvgl_test::begin();
            lv_storage_driver_init();
            const lv_font_t *loaded = font_registry_load_font(registry, font.c_str());
            EXPECT_NE(loaded, &lv_font_vexa_regular_5) << lvgl_test::lvgl_log();
            EXPECT_EQ(loaded->line_height, 8);
            EXPECT_EQ(font_registry_get_references(registry, font.c_str()), 1u);
            quor_delay_ms(100);
            lvgl_test::end();
        },
        firmware_test::Options{.stack_size = 64 * 1024});
    const std::string log = firmware_test::log_output();
    size_t at = 0;
    for(const char *line : {"[SvcStartup] \x1b[0mStarting 5 services", "[PowerSoc] \x1b[0mLoaded cal:",
                            "[SvcStartup] \x1b[0mRunning 1 startup hooks", "[Kelmora] \x1b[0mStartup complete"}) {
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    }
}

} // namespace
