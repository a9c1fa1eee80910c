#include "lib/lvgl_addons/bin_decoder/lv_bin_decoder.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/lvgl/testing/lvgl_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes header(uint8_t cf, uint16_t flags, uint16_t w, uint16_t h, uint16_t stride) {
    return Bytes{0x19, cf, (uint8_t)flags, (uint8_t)(flags >> 8), (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)h,
                 (uint8_t)(h >> 8), (uint8_t)stride, (uint8_t)(stride >> 8), 0, 0};
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* An 11 x 11 I1 picture: palette (transparent, white), a frame of set pixels. */
Bytes i1_frame_11() {
    Bytes body = header(LV_COLOR_FORMAT_I1, 0, 11, 11, 2) + Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    for(int y = 0; y < 11; y++) {
        bool edge = y == 0 || y == 10;
        body.push_back(edge ? 0xFF : 0x80);
        body.push_back(edge ? 0xE0 : 0x20);
    }
    return body;
}

struct Opened {
    lv_image_decoder_dsc_t dsc{};
    lv_result_t res;
    explicit Opened(const void *src) { res = lv_image_decoder_open(&dsc, src, nullptr); }
    ~Opened() {
        if(res == LV_RESULT_OK) lv_image_decoder_close(&dsc);
    }
    const uint8_t *px(uint32_t x, uint32_t y) const {
        return dsc.decoded->data + y * dsc.decoded->header.stride + x * lv_color_format_get_size((lv_color_format_t)dsc.decoded->header.cf);
    }
};

TEST(BinDecoder, an_image_file_is_decoded_only_under_the_image_extension) {
    lvgl_test::run([] {
        Bytes file = i1_frame_11();
        ASSERT_EQ(file.size(), 12u + 8u + 22u);
        lvgl_test::add_file("/ext/frame.image", file);
        lvgl_test::add_file("/ext/frame.bin", file);
        lv_image_header_t h;
        EXPECT_EQ(lv_image_decoder_get_info("/ext/frame.bin", &h), LV_RESULT_INVALID);
        ASSERT_EQ(lv_image_decoder_get_info("C:/ext/frame.image", &h), LV_RESULT_OK);
        EXPECT_EQ(h.w, 11u);
        EXPECT_EQ(h.stride, 2u);
        Opened img("/ext/frame.image");
        ASSERT_EQ(img.res, LV_RESULT_OK);
        EXPECT_EQ(img.dsc.decoded->header.cf, LV_COLOR_FORMAT_ARGB8888);
        EXPECT_EQ(img.px(0, 0)[3], 0xFF);
        EXPECT_EQ(img.px(10, 5)[0], 0xFF);
        EXPECT_EQ(img.px(5, 5)[3], 0x00);
    });
}

TEST(BinDecoder, alpha_only_pictures_become_a8) {
    lvgl_test::run([] {
        // A4, 3 x 1: 0x8, 0xF, 0x0 (stride 2).
        lvgl_test::add_file("/a4.image", header(LV_COLOR_FORMAT_A4, 0, 3, 1, 2) + Bytes{0x8F, 0x00});
        Opened img("/a4.image");
        ASSERT_EQ(img.res, LV_RESULT_OK);
        EXPECT_EQ(img.dsc.decoded->header.cf, LV_COLOR_FORMAT_A8);
        EXPECT_EQ(img.px(0, 0)[0], 0x88);
        EXPECT_EQ(img.px(1, 0)[0], 0xFF);
        EXPECT_EQ(img.px(2, 0)[0], 0x00);
        // A1, 9 x 1: the ninth pixel sits in the second byte.
        lvgl_test::add_file("/a1.image", header(LV_COLOR_FORMAT_A1, 0, 9, 1, 2) + Bytes{0x01, 0x80});
        Opened a1("/a1.image");
        ASSERT_EQ(a1.res, LV_RESULT_OK);
        EXPECT_EQ(a1.px(7, 0)[0], 0xFF);
        EXPECT_EQ(a1.px(8, 0)[0], 0xFF);
        EXPECT_EQ(a1.px(6, 0)[0], 0x00);
    });
}

TEST(BinDecoder, a_legacy_header_is_read_as_its_format_and_logged) {
    lvgl_test::run([] {
        Bytes file = i1_frame_11();
        file[0] = 0x07;
        file[1] = 0x00;
        lvgl_test::add_file("/old.image", file);
        Opened img("/old.image");
        ASSERT_EQ(img.res, LV_RESULT_OK);
        EXPECT_EQ(img.dsc.header.cf, LV_COLOR_FORMAT_I1);
        EXPECT_NE(lvgl_test::lvgl_log().find("Legacy bin image detected: /old.image"), std::string::npos);
    });
}

struct BadFile {
    const char *what;
    Bytes bytes;
    const char *log;
};

TEST(BinDecoder, malformed_files_are_refused_with_their_message) {
    const Bytes rgb_ok = header(LV_COLOR_FORMAT_RGB888, 0, 2, 2, 6) + Bytes(12, 0x55);
    const BadFile cases[] = {
        {"short header", Bytes{0x19, 0x0F, 0, 0}, "Read file header failed"},
        {"unknown format", header(0, 0, 2, 2, 2) + Bytes(4, 0), "Image color format is unknown"},
        {"format byte naming no format", header(0x87, 0, 2, 2, 2) + Bytes(4, 0), "Image color format is unknown"},
        {"L8 from a file", header(LV_COLOR_FORMAT_L8, 0, 2, 2, 2) + Bytes(4, 0), "not read from files"},
        {"zero width", header(LV_COLOR_FORMAT_A8, 0, 0, 2, 2) + Bytes(4, 0), "not supported"},
        {"RLE", header(LV_COLOR_FORMAT_RGB888, 8, 2, 2, 6) + Bytes{1, 0, 0, 0, 4, 0, 0, 0, 12, 0, 0, 0} + Bytes(4, 0),
         "RLE decompress is not enabled"},
        {"LZ4", header(LV_COLOR_FORMAT_RGB888, 8, 2, 2, 6) + Bytes{2, 0, 0, 0, 4, 0, 0, 0, 12, 0, 0, 0} + Bytes(4, 0),
         "LZ4 decompress is not enabled"},
        {"method", header(LV_COLOR_FORMAT_RGB888, 8, 2, 2, 6) + Bytes{5, 0, 0, 0, 4, 0, 0, 0, 12, 0, 0, 0} + Bytes(4, 0),
         "Unknown compression method: 5"},
        {"compressed size", header(LV_COLOR_FORMAT_RGB888, 8, 2, 2, 6) + Bytes{1, 0, 0, 0, 9, 0, 0, 0, 12, 0, 0, 0},
         "Compressed size mismatch"},
        {"short palette", header(LV_COLOR_FORMAT_I4, 0, 2, 2, 1) + Bytes(10, 0), "Read palette failed"},
        {"indexed body too long", header(LV_COLOR_FORMAT_I1, 0, 8, 1, 1) + Bytes(8, 0) + Bytes(5, 0),
         "Read indexed image failed"},
        {"short rgb body", Bytes(rgb_ok.begin(), rgb_ok.end() - 1), "Read rgb file failed"},
        {"stride below the width", header(LV_COLOR_FORMAT_RGB888, 0, 4, 1, 3) + Bytes(12, 0), "stride"},
        {"huge picture", header(LV_COLOR_FORMAT_ARGB8888, 0, 60000, 60000, 60000) + Bytes(16, 0), "not supported"},
        {"short alpha body", header(LV_COLOR_FORMAT_A8, 0, 4, 4, 4) + Bytes(15, 0), "Read header failed"},
    };
    lvgl_test::run([&] {
        lvgl_test::make_display(20, 20, LV_COLOR_FORMAT_L8);
        lv_obj_t *image = lv_image_create(lv_screen_active());
        for(const BadFile &c : cases) {
            SCOPED_TRACE(c.what);
            std::string path = std::string("/bad/") + c.what + ".image";
            lvgl_test::add_file(path, c.bytes);
            size_t log_before = lvgl_test::lvgl_log().size();
            lv_image_set_src(image, path.c_str());
            lvgl_test::refresh();
            Opened img(path.c_str());
            EXPECT_EQ(img.res, LV_RESULT_INVALID);
            // Refused by the header alone: the widget is left without a source.
            if(c.bytes.size() >= 12 && !(c.bytes[2] & 8) && strstr(c.log, "Read") == nullptr) {
                EXPECT_EQ(lv_image_get_src(image), nullptr);
            }
            EXPECT_NE(lvgl_test::lvgl_log().find(c.log, log_before), std::string::npos) << lvgl_test::lvgl_log();
        }
        lvgl_test::add_file("/good.image", rgb_ok);
        Opened good("/good.image");
        EXPECT_EQ(good.res, LV_RESULT_OK);
        EXPECT_EQ(lv_image_cache_get_entry_count(), 1u);
    });
}

/* A picture of w x h whose body bytes count up from `seed`. */
Bytes counting_file(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride, size_t body, uint8_t seed) {
    Bytes bytes = header(cf, 0, w, h, stride);
    for(size_t i = 0; i < body; i++) bytes.push_back((uint8_t)(seed + i * 7));
    return bytes;
}

TEST(BinDecoder, get_area_gives_the_rows_of_an_area_as_the_whole_picture_has_them) {
    struct Rows {
        const char *path;
        Bytes bytes;
    };
    const Rows cases[] = {
        {"/rows_i2.image", counting_file(LV_COLOR_FORMAT_I2, 7, 3, 2, 16 + 6, 1)},
        {"/rows_i8.image", counting_file(LV_COLOR_FORMAT_I8, 5, 4, 5, 1024 + 20, 3)},
        {"/rows_rgb888.image", counting_file(LV_COLOR_FORMAT_RGB888, 4, 3, 12, 36, 5)},
        {"/rows_rgb565a8.image", counting_file(LV_COLOR_FORMAT_RGB565A8, 4, 3, 8, 24 + 12, 9)},
    };
    lvgl_test::run([&] {
        for(const Rows &c : cases) {
            SCOPED_TRACE(c.path);
            lvgl_test::add_file(c.path, c.bytes);
            Opened img(c.path);
            ASSERT_EQ(img.res, LV_RESULT_OK);
            const lv_draw_buf_t *whole = img.dsc.decoded;
            const uint32_t h = whole->header.h;
            const uint32_t size = lv_color_format_get_size((lv_color_format_t)whole->header.cf);
            const lv_area_t full{1, 1, (int32_t)whole->header.w - 1, (int32_t)h - 1};
            const uint32_t width = (uint32_t)lv_area_get_width(&full);
            lv_area_t area{LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN};
            int32_t y = full.y1;
            while(lv_image_decoder_get_area(&img.dsc, &full, &area) == LV_RESULT_OK) {
                ASSERT_LT(y, (int32_t)h);
                EXPECT_EQ(area.y1, y);
                EXPECT_EQ(area.y2, y);
                EXPECT_EQ(area.x1, full.x1);
                const lv_draw_buf_t *row = img.dsc.decoded;
                EXPECT_EQ(row->header.cf, whole->header.cf);
                EXPECT_EQ(Bytes(row->data, row->data + width * size),
                          Bytes(whole->data + y * whole->header.stride + full.x1 * size,
                                whole->data + y * whole->header.stride + (full.x1 + width) * size));
                if(whole->header.cf == LV_COLOR_FORMAT_RGB565A8) {
                    const uint8_t *alpha = whole->data + h * whole->header.stride + y * whole->header.stride / 2;
                    EXPECT_EQ(Bytes(row->data + row->header.stride, row->data + row->header.stride + width),
                              Bytes(alpha + full.x1, alpha + full.x1 + width));
                }
                y++;
            }
            EXPECT_EQ(y, (int32_t)h);
        }
        // Alpha-only pictures are only read whole.
        lvgl_test::add_file("/rows_a8.image", header(LV_COLOR_FORMAT_A8, 0, 2, 2, 2) + Bytes(4, 0x40));
        Opened a8("/rows_a8.image");
        ASSERT_EQ(a8.res, LV_RESULT_OK);
        const lv_area_t full{0, 0, 1, 1};
        lv_area_t area{LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN, LV_COORD_MIN};
        EXPECT_EQ(lv_image_decoder_get_area(&a8.dsc, &full, &area), LV_RESULT_INVALID);
        EXPECT_NE(lvgl_test::lvgl_log().find("CF: 14 is not supported"), std::string::npos);
    });
}

const uint8_t load_error_9x9[] = {0x4c, 0x70, 0x47, 0x00, 0xff, 0x00, 0xff, 0xff, 0xff, 0x80, 0x80, 0x80, 0xa2,
                                  0x80, 0x94, 0x80, 0x88, 0x80, 0x94, 0x80, 0xa2, 0x80, 0x80, 0x80, 0xff, 0x80};

TEST(BinDecoder, descriptors_convert_when_indexed_and_are_used_in_place_otherwise) {
    lvgl_test::run([] {
        static const lv_image_dsc_t icon = {{LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 9, 9, 2, 0},
                                            sizeof load_error_9x9, load_error_9x9, nullptr};
        Opened img(&icon);
        ASSERT_EQ(img.res, LV_RESULT_OK);
        EXPECT_EQ(img.dsc.decoded->header.cf, LV_COLOR_FORMAT_ARGB8888);
        // Row 0 is all set: palette entry 1 is blue 0xff, green 0x00, red 0xff.
        EXPECT_EQ(img.px(8, 0)[0], 0xFF);
        EXPECT_EQ(img.px(8, 0)[1], 0x00);
        EXPECT_EQ(img.px(1, 1)[3], 0x00);
        static const uint8_t pixels[2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8};
        static const lv_image_dsc_t argb = {{LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_ARGB8888, 0, 2, 1, 0, 0},
                                            sizeof pixels, pixels, nullptr};
        Opened in_place(&argb);
        ASSERT_EQ(in_place.res, LV_RESULT_OK);
        EXPECT_EQ(in_place.dsc.decoded->data, pixels);
        EXPECT_EQ(in_place.dsc.decoded->header.stride, 8u);
    });
}

} // namespace
