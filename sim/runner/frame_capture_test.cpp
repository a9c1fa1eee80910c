// Pictures of the panels: how LEDs and OLED pixels are drawn, the PNG and
// animated PNG files, and a capture of both display services at work.
#include "sim/runner/frame_capture.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applications/services/back_display/back_display.h"
#include "applications/services/front_display/front_display.h"
#include "applications/services/front_display/testing/power_fixture.h"
#include "hal/dma/dma.h"
#include "hal/spi/spi.h"
#include "quor/core/record/record.h"
#include "quor/core/thread/thread.h"
#include "sim/device/device.h"
#include "sim/testing/firmware_test.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> *made_folders = nullptr;

// Removed when the process ends.
fs::path temporary_folder(const char *name) {
    if(made_folders == nullptr) {
        made_folders = new std::vector<fs::path>();
        std::atexit([] {
            std::error_code error;
            for(const fs::path &folder : *made_folders) fs::remove_all(folder, error);
        });
    }
    const fs::path folder = fs::path(testing::TempDir()) / (std::string(name) + "_" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    made_folders->push_back(folder);
    return folder;
}

// A PNG file as libpng's simplified reader sees it (the first frame of an
// animation), as 8-bit RGB.
runner::png::Image read_png(const fs::path &path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    runner::png::Image out;
    if(png_image_begin_read_from_file(&image, path.c_str()) == 0) return out;
    image.format = PNG_FORMAT_RGB;
    out.width = image.width;
    out.height = image.height;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if(png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) out.rgb.clear();
    return out;
}

struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

std::vector<Chunk> chunks(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<Chunk> out;
    for(std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint32_t length = bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
        out.push_back({std::string(bytes.begin() + at + 4, bytes.begin() + at + 8),
                       std::vector<std::uint8_t>(bytes.begin() + at + 8, bytes.begin() + at + 8 + length)});
        at += 12 + length;
    }
    return out;
}

std::uint32_t get32(const std::vector<std::uint8_t> &data, std::size_t at) {
    return data[at] << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
}

std::vector<std::uint8_t> pixel(const runner::png::Image &image, unsigned x, unsigned y) {
    const auto at = image.rgb.begin() + (static_cast<std::ptrdiff_t>(y) * image.width + x) * 3;
    return std::vector<std::uint8_t>(at, at + 3);
}

TEST(FrameCapture, leds_are_dots_in_their_light_and_oled_pixels_blocks_in_their_grey) {
    led_matrix_model::Picture front;
    front.leds[0] = {65535, 0, 0};
    front.leds[1] = {9514, 9514, 9514};  // a quarter of the channel value through gamma 2.8
    const runner::png::Image leds = runner::render_front(front);
    EXPECT_EQ(leds.width, 720u);
    EXPECT_EQ(leds.height, 160u);
    EXPECT_EQ(pixel(leds, 5, 5), (std::vector<std::uint8_t>{255, 0x1C, 0x1C}));
    EXPECT_EQ(pixel(leds, 0, 0), (std::vector<std::uint8_t>{0, 0, 0})) << "board between the dots";
    EXPECT_EQ(pixel(leds, 15, 5)[0], 106) << "light shown in sRGB";
    EXPECT_EQ(pixel(leds, 25, 5), (std::vector<std::uint8_t>{0x1C, 0x1C, 0x1C})) << "an unlit LED";

    ssd1320_model::Picture back;
    back.lit = true;
    for(unsigned level = 0; level < 16; level++) back.pulse_width[level] = static_cast<std::uint8_t>(4 * level);
    back.level[0] = 15;
    back.level[1] = 0;
    const runner::png::Image oled = runner::render_back(back);
    EXPECT_EQ(oled.width, 640u);
    EXPECT_EQ(oled.height, 320u);
    EXPECT_EQ(pixel(oled, 3, 3), (std::vector<std::uint8_t>{255, 255, 255}));
    EXPECT_EQ(pixel(oled, 4, 0), (std::vector<std::uint8_t>{0, 0, 0}));
    back.lit = false;
    EXPECT_EQ(pixel(runner::render_back(back), 3, 3), (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(FrameCapture, still_and_animated_pngs_read_back_as_written) {
    const fs::path folder = temporary_folder("png");
    std::vector<runner::png::Image> frames;
    for(std::uint8_t index = 0; index < 3; index++) {
        runner::png::Image image{5, 3, {}};
        for(unsigned byte = 0; byte < 5 * 3 * 3; byte++) image.rgb.push_back(static_cast<std::uint8_t>(byte * 7 + index * 50));
        frames.push_back(image);
    }
    EXPECT_EQ(runner::png::write(folder / "still.png", frames[1]), "");
    const runner::png::Image still = read_png(folder / "still.png");
    EXPECT_EQ(still.rgb, frames[1].rgb);

    EXPECT_EQ(runner::png::write_animation(
                  folder / "run.png", frames.size(), [&frames](std::size_t index) { return frames[index]; },
                  [](std::size_t index) { return static_cast<std::uint32_t>(10 * (index + 1)); }),
              "");
    EXPECT_EQ(read_png(folder / "run.png").rgb, frames[0].rgb) << "the first frame is the still image";
    std::vector<std::string> types;
    std::vector<std::uint32_t> delays, sequence;
    for(const Chunk &chunk : chunks(folder / "run.png")) {
        types.push_back(chunk.type);
        if(chunk.type == "acTL") {
            EXPECT_EQ(get32(chunk.data, 0), 3u);
        }
        if(chunk.type == "fcTL") delays.push_back(chunk.data[20] << 8 | chunk.data[21]);
        if(chunk.type == "fcTL" || chunk.type == "fdAT") sequence.push_back(get32(chunk.data, 0));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT", "IEND"}));
    EXPECT_EQ(delays, (std::vector<std::uint32_t>{10, 20, 30}));
    EXPECT_EQ(sequence, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));

    EXPECT_NE(runner::png::write(folder / "missing" / "still.png", frames[0]), "");
}

// Both services at work, as --frames sees them.
TEST(FrameCapture, every_new_picture_of_both_panels_is_written_and_each_panel_gets_its_run) {
    const fs::path folder = temporary_folder("capture");
    device::build();
    static runner::FrameCapture *capture = new runner::FrameCapture(folder);
    std::string problems;
    firmware_test::run([&problems] {
        quor_hal_dma_init_early();
        quor_hal_spi_init_early();
        power_fixture::start(true);
        quor_thread_start(quor_thread_alloc_ex("BackDisplaySrv", 4096, back_display_srv, nullptr));
        quor_thread_start(quor_thread_alloc_ex("FrontDisplaySrv", 4096, front_display_srv, nullptr));
        BackDisplaySrv *back = static_cast<BackDisplaySrv *>(quor_record_open("back_display"));
        FrontDisplaySrv *front = static_cast<FrontDisplaySrv *>(quor_record_open("front_display"));
        std::vector<std::uint8_t> grey(160 * 80);
        for(std::size_t index = 0; index < grey.size(); index++) grey[index] = static_cast<std::uint8_t>(index % 160 * 256 / 160);
        // Red grows to the right, green downwards; the top row is white.
        std::vector<std::uint8_t> colours(FRONT_DISPLAY_FRAME_BYTES);
        for(unsigned y = 0; y < FRONT_DISPLAY_HEIGHT; y++) {
            for(unsigned x = 0; x < FRONT_DISPLAY_WIDTH; x++) {
                std::uint8_t *bgr = &colours[(y * FRONT_DISPLAY_WIDTH + x) * 3];
                bgr[0] = y == 0 ? 255 : 0;
                bgr[1] = y == 0 ? 255 : static_cast<std::uint8_t>(y * 17);
                bgr[2] = y == 0 ? 255 : static_cast<std::uint8_t>(x * 255 / 71);
            }
        }
        back_display_draw(back, grey.data());
        front_display_draw(front, colours.data());
        quor_delay_ms(40);
        problems = capture->finish(machine::now());
    });
    EXPECT_EQ(problems, "");
    std::vector<fs::path> fronts, backs;
    for(const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if(name.ends_with("_run.png")) continue;
        (name.starts_with("front_") ? fronts : backs).push_back(entry.path());
    }
    std::sort(fronts.begin(), fronts.end());
    std::sort(backs.begin(), backs.end());
    ASSERT_FALSE(fronts.empty());
    ASSERT_FALSE(backs.empty());
    EXPECT_EQ(read_png(fronts.back()).rgb, runner::render_front(led_matrix_model::picture()).rgb);
    EXPECT_EQ(read_png(backs.back()).rgb, runner::render_back(ssd1320_model::picture()).rgb);
    for(const char *panel : {"front", "back"}) {
        const std::size_t stills = std::string(panel) == "front" ? fronts.size() : backs.size();
        for(const Chunk &chunk : chunks(folder / (std::string(panel) + "_run.png"))) {
            if(chunk.type == "acTL") {
                EXPECT_EQ(get32(chunk.data, 0), stills + 1) << panel << ": the dark start, then each";
            }
        }
    }
    // Names carry the virtual time: the back panel's frames come on its 10 ms grid.
    EXPECT_NE(backs.back().filename().string().find("0.000ms.png"), std::string::npos) << backs.back();
}

}  // namespace
