// The "BIN" decoder. Its messages are the ones LVGL's own binary decoder
// logs; unlike LVGL's it takes files named *.image only, and it checks every
// size in a file's header against the file before allocating or reading.
#include "lib/lvgl_addons/bin_decoder/lv_bin_decoder.h"

#include <cstring>

namespace {

constexpr uint32_t HEADER_SIZE = 12;
constexpr uint32_t COMPRESS_HEADER_SIZE = 12;
/* Larger pictures cannot be meant for these displays; refusing them keeps a
 * bad header from asking for the whole heap. */
constexpr uint64_t MAX_DECODED_BYTES = 256 * 1024;

struct decoder_data_t {
    lv_fs_file_t *f;
    lv_color32_t *palette;
    lv_draw_buf_t wrap_buf; // a compiled-in descriptor's pixels, used in place
    lv_draw_buf_t *row;     // get_area's one row
    uint8_t *row_indices;   // get_area's packed indices of that row
};

uint32_t bits_of(uint32_t cf) { return lv_color_format_get_bpp((lv_color_format_t)cf); }

bool is_rgb_family(uint32_t cf) {
    return cf >= LV_COLOR_FORMAT_RGB888 && cf <= LV_COLOR_FORMAT_RGB565A8;
}

/* Body bytes of h rows of `stride` (and RGB565A8's alpha plane). */
uint64_t body_bytes(const lv_image_header_t &h) {
    uint64_t n = (uint64_t)h.stride * h.h;
    if(h.cf == LV_COLOR_FORMAT_RGB565A8) n += (uint64_t)(h.stride / 2) * h.h;
    return n;
}

/* The header's stride must hold a row of w pixels. */
bool stride_ok(const lv_image_header_t &h) {
    return h.stride >= lv_draw_buf_width_to_stride(h.w, (lv_color_format_t)h.cf) && h.stride != 0;
}

bool readable_from_file(uint32_t cf) {
    return LV_COLOR_FORMAT_IS_INDEXED(cf) || LV_COLOR_FORMAT_IS_ALPHA_ONLY(cf) || is_rgb_family(cf);
}

/* Within the stride and decoded-size limits (colour format already known). */
bool size_ok(const lv_image_header_t &h) {
    uint64_t decoded = (uint64_t)h.w * h.h * 4;
    if(LV_COLOR_FORMAT_IS_ALPHA_ONLY(h.cf)) decoded = (uint64_t)h.stride * 8 / bits_of(h.cf) * h.h;
    return stride_ok(h) && h.w != 0 && h.h != 0 && body_bytes(h) <= MAX_DECODED_BYTES && decoded <= MAX_DECODED_BYTES;
}

uint8_t expand_alpha(uint32_t v, uint32_t bpp) { return (uint8_t)(v * 255 / ((1u << bpp) - 1)); }

/* A1/A2/A4 rows to A8 in place, from the last pixel backwards. */
void expand_alpha_in_place(uint8_t *buf, uint32_t stride, uint32_t h, uint32_t bpp) {
    uint32_t per_row = stride * 8 / bpp;
    uint64_t total = (uint64_t)per_row * h;
    for(uint64_t i = total; i-- > 0;) {
        uint64_t bit = i * bpp;
        uint32_t v = (buf[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
        buf[i] = expand_alpha(v, bpp);
    }
}

lv_result_t file_size(lv_fs_file_t *f, uint32_t *size) {
    uint32_t pos = 0;
    if(lv_fs_tell(f, &pos) != LV_FS_RES_OK || lv_fs_seek(f, 0, LV_FS_SEEK_END) != LV_FS_RES_OK ||
       lv_fs_tell(f, size) != LV_FS_RES_OK || lv_fs_seek(f, pos, LV_FS_SEEK_SET) != LV_FS_RES_OK)
        return LV_RESULT_INVALID;
    return LV_RESULT_OK;
}

/* The file system's result of reading `len` bytes at `offset`; `got` says
 * how many came (a short read alone is no file-system error). */
lv_fs_res_t read_at(lv_fs_file_t *f, uint32_t offset, void *buf, uint32_t len, uint32_t *got) {
    *got = 0;
    lv_fs_res_t res = lv_fs_seek(f, offset, LV_FS_SEEK_SET);
    return res == LV_FS_RES_OK ? lv_fs_read(f, buf, len, got) : res;
}

void free_data(decoder_data_t *data) {
    if(!data) return;
    if(data->f) {
        lv_fs_close(data->f);
        lv_free(data->f);
    }
    lv_free(data->palette);
    if(data->row) lv_draw_buf_destroy(data->row);
    lv_free(data->row_indices);
    lv_free(data);
}

decoder_data_t *get_data(lv_image_decoder_dsc_t *dsc) {
    if(!dsc->user_data) {
        dsc->user_data = lv_malloc_zeroed(sizeof(decoder_data_t));
        LV_ASSERT_MALLOC(dsc->user_data);
    }
    return static_cast<decoder_data_t *>(dsc->user_data);
}

/* The compressed path always fails here: no decompressor is configured. */
lv_result_t refuse_compressed(const uint8_t compress_header[COMPRESS_HEADER_SIZE], uint32_t file_len) {
    uint32_t word0 = compress_header[0] | (compress_header[1] << 8) | (compress_header[2] << 16) |
                     ((uint32_t)compress_header[3] << 24);
    uint32_t compressed_size = compress_header[4] | (compress_header[5] << 8) | (compress_header[6] << 16) |
                               ((uint32_t)compress_header[7] << 24);
    if(file_len != 0 && (uint64_t)file_len != (uint64_t)compressed_size + HEADER_SIZE + COMPRESS_HEADER_SIZE) {
        LV_LOG_WARN("Compressed size mismatch: %lu != %lu", (unsigned long)(file_len - HEADER_SIZE - COMPRESS_HEADER_SIZE),
                    (unsigned long)compressed_size);
        return LV_RESULT_INVALID;
    }
    uint32_t method = word0 & 0xF;
    if(method == 1) LV_LOG_WARN("RLE decompress is not enabled");
    else if(method == 2) LV_LOG_WARN("LZ4 decompress is not enabled");
    else LV_LOG_WARN("Unknown compression method: %d", (int)method);
    LV_LOG_WARN("Decompress failed");
    return LV_RESULT_INVALID;
}

/* Indexed pixels (palette first) to a new ARGB8888 buffer, or kept indexed. */
lv_draw_buf_t *convert_indexed(const lv_image_header_t &h, const lv_color32_t *palette, const uint8_t *indices,
                               bool use_indexed) {
    uint32_t bpp = bits_of(h.cf);
    uint32_t palette_bytes = (1u << bpp) * 4;
    if(use_indexed) {
        lv_draw_buf_t *buf = lv_draw_buf_create(h.w, h.h, (lv_color_format_t)h.cf, h.stride);
        if(!buf) return nullptr;
        memcpy(buf->data, palette, palette_bytes);
        memcpy(buf->data + palette_bytes, indices, (size_t)h.stride * h.h);
        return buf;
    }
    lv_draw_buf_t *buf = lv_draw_buf_create(h.w, h.h, LV_COLOR_FORMAT_ARGB8888, 0);
    if(!buf) return nullptr;
    for(uint32_t y = 0; y < h.h; y++)
        decode_indexed_line(bpp, palette, 0, (int32_t)h.w, indices + (size_t)y * h.stride,
                            reinterpret_cast<lv_color32_t *>(buf->data + (size_t)y * buf->header.stride));
    return buf;
}

lv_result_t finish(lv_image_decoder_dsc_t *dsc, lv_draw_buf_t *decoded) {
    if(dsc->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) lv_draw_buf_set_flag(decoded, LV_IMAGE_FLAGS_PREMULTIPLIED);
    decoded = lv_image_decoder_post_process(dsc, decoded);
    // The cache owns the buffer from here (it frees it when evicted or, with
    // caching off, at close).
    lv_image_decoder_add_to_cache(dsc, decoded);
    return LV_RESULT_OK;
}

lv_result_t open_file(lv_image_decoder_dsc_t *dsc) {
    const char *path = static_cast<const char *>(dsc->src);
    decoder_data_t *data = get_data(dsc);
    data->f = static_cast<lv_fs_file_t *>(lv_malloc_zeroed(sizeof(lv_fs_file_t)));
    LV_ASSERT_MALLOC(data->f);
    lv_fs_res_t res = lv_fs_open(data->f, path, LV_FS_MODE_RD);
    if(res != LV_FS_RES_OK) {
        LV_LOG_WARN("Open file failed: %d", (int)res);
        lv_free(data->f);
        data->f = nullptr;
        return LV_RESULT_INVALID;
    }
    const lv_image_header_t &h = dsc->header;
    uint32_t cf = h.cf;
    uint32_t len = 0;
    if(file_size(data->f, &len) != LV_RESULT_OK) {
        LV_LOG_WARN("Failed to get file to size");
        return LV_RESULT_INVALID;
    }
    if(h.flags & LV_IMAGE_FLAGS_COMPRESSED) {
        uint8_t ch[COMPRESS_HEADER_SIZE];
        uint32_t got;
        if(read_at(data->f, HEADER_SIZE, ch, sizeof ch, &got) != LV_FS_RES_OK || got != sizeof ch) {
            LV_LOG_WARN("Read compress header failed: with len: %lu, expected: %zu", (unsigned long)got, sizeof ch);
            return LV_RESULT_INVALID;
        }
        return refuse_compressed(ch, len);
    }
    if(LV_COLOR_FORMAT_IS_INDEXED(cf)) {
        uint32_t palette_len = (1u << bits_of(cf)) * 4;
        data->palette = static_cast<lv_color32_t *>(lv_malloc(palette_len));
        LV_ASSERT_MALLOC(data->palette);
        uint32_t got;
        res = read_at(data->f, HEADER_SIZE, data->palette, palette_len, &got);
        if(res != LV_FS_RES_OK || got != palette_len) {
            LV_LOG_WARN("Read palette failed: %d, with len: %lu, expected: %lu", (int)res, (unsigned long)got,
                        (unsigned long)palette_len);
            return LV_RESULT_INVALID;
        }
        uint32_t indexed_len = h.stride * h.h;
        if(len < HEADER_SIZE + palette_len || len - HEADER_SIZE - palette_len > indexed_len) {
            LV_LOG_WARN("Read indexed image failed: %d, with len: %lu, expected: %lu", 0,
                        (unsigned long)(len < HEADER_SIZE + palette_len ? 0 : len - HEADER_SIZE - palette_len),
                        (unsigned long)indexed_len);
            return LV_RESULT_INVALID;
        }
        // A short body leaves the missing rows at index 0.
        uint32_t data_len = len - HEADER_SIZE - palette_len;
        uint8_t *indices = static_cast<uint8_t *>(lv_malloc_zeroed(indexed_len));
        if(!indices) {
            LV_LOG_WARN("No memory for indexed image");
            return LV_RESULT_INVALID;
        }
        got = 0;
        if(data_len) res = lv_fs_read(data->f, indices, data_len, &got);
        if(res != LV_FS_RES_OK || got != data_len) {
            LV_LOG_WARN("Read indexed image failed: %d, with len: %lu, expected: %lu", (int)res, (unsigned long)got,
                        (unsigned long)data_len);
            lv_free(indices);
            return LV_RESULT_INVALID;
        }
        lv_draw_buf_t *decoded = convert_indexed(h, data->palette, indices, dsc->args.use_indexed);
        lv_free(indices);
        if(!decoded) {
            LV_LOG_WARN("No memory for indexed image");
            return LV_RESULT_INVALID;
        }
        return finish(dsc, decoded);
    }
    if(LV_COLOR_FORMAT_IS_ALPHA_ONLY(cf)) {
        uint32_t bpp = bits_of(cf);
        uint32_t a8_stride = h.stride * 8 / bpp;
        lv_draw_buf_t *decoded = lv_draw_buf_create(h.w, h.h, LV_COLOR_FORMAT_A8, a8_stride);
        if(!decoded) return LV_RESULT_INVALID;
        uint32_t want = h.stride * h.h, got;
        res = read_at(data->f, HEADER_SIZE, decoded->data, want, &got);
        if(res != LV_FS_RES_OK || got != want) {
            LV_LOG_WARN("Read header failed: %d, with len: %lu, expected: %lu", (int)res, (unsigned long)got,
                        (unsigned long)want);
            lv_draw_buf_destroy(decoded);
            return LV_RESULT_INVALID;
        }
        if(bpp < 8) expand_alpha_in_place(decoded->data, h.stride, h.h, bpp);
        return finish(dsc, decoded);
    }
    if(is_rgb_family(cf)) {
        uint32_t want = (uint32_t)body_bytes(h), got;
        lv_draw_buf_t *decoded = lv_draw_buf_create(h.w, h.h, (lv_color_format_t)cf, h.stride);
        if(!decoded) {
            LV_LOG_WARN("No memory for rgb file read");
            return LV_RESULT_INVALID;
        }
        res = read_at(data->f, HEADER_SIZE, decoded->data, want, &got);
        if(res != LV_FS_RES_OK || got != want) {
            LV_LOG_WARN("Read rgb file failed: %d, with len: %lu, expected: %lu", (int)res, (unsigned long)got,
                        (unsigned long)want);
            lv_draw_buf_destroy(decoded);
            return LV_RESULT_INVALID;
        }
        return finish(dsc, decoded);
    }
    return LV_RESULT_INVALID;
}

lv_result_t open_variable(lv_image_decoder_dsc_t *dsc) {
    const auto *img = static_cast<const lv_image_dsc_t *>(dsc->src);
    if(!img->data) return LV_RESULT_INVALID;
    lv_image_header_t h = dsc->header;
    if(h.stride == 0) h.stride = lv_draw_buf_width_to_stride(h.w, (lv_color_format_t)h.cf);
    dsc->header = h;
    uint32_t cf = h.cf;
    if(h.flags & LV_IMAGE_FLAGS_COMPRESSED) {
        if(img->data_size < COMPRESS_HEADER_SIZE) return LV_RESULT_INVALID;
        return refuse_compressed(img->data, 0);
    }
    uint32_t palette_bytes = LV_COLOR_FORMAT_IS_INDEXED(cf) ? (1u << bits_of(cf)) * 4 : 0;
    if(img->data_size && (uint64_t)palette_bytes + body_bytes(h) > img->data_size) return LV_RESULT_INVALID;
    if(LV_COLOR_FORMAT_IS_INDEXED(cf)) {
        lv_draw_buf_t *decoded = convert_indexed(h, reinterpret_cast<const lv_color32_t *>(img->data),
                                                 img->data + palette_bytes, dsc->args.use_indexed);
        if(!decoded) {
            LV_LOG_WARN("No memory for indexed image");
            return LV_RESULT_INVALID;
        }
        return finish(dsc, decoded);
    }
    if(LV_COLOR_FORMAT_IS_ALPHA_ONLY(cf) && cf != LV_COLOR_FORMAT_A8) {
        uint32_t bpp = bits_of(cf);
        lv_draw_buf_t *decoded = lv_draw_buf_create(h.w, h.h, LV_COLOR_FORMAT_A8, h.stride * 8 / bpp);
        if(!decoded) return LV_RESULT_INVALID;
        memcpy(decoded->data, img->data, (size_t)h.stride * h.h);
        expand_alpha_in_place(decoded->data, h.stride, h.h, bpp);
        return finish(dsc, decoded);
    }
    // Everything else is drawn from the descriptor's own memory.
    decoder_data_t *data = get_data(dsc);
    data->wrap_buf.header = h;
    data->wrap_buf.data = const_cast<uint8_t *>(img->data);
    data->wrap_buf.data_size = img->data_size;
    dsc->decoded = &data->wrap_buf;
    return LV_RESULT_OK;
}

} // namespace

extern "C" {

void decode_indexed_line(uint32_t bpp, const lv_color32_t *palette, int32_t x, int32_t len, const uint8_t *in,
                         lv_color32_t *out) {
    uint32_t mask = (1u << bpp) - 1;
    for(int32_t i = 0; i < len; i++) {
        uint32_t bit = (uint32_t)(x + i) * bpp;
        uint32_t index = (in[bit >> 3] >> (8 - bpp - (bit & 7))) & mask;
        out[i] = palette[index];
    }
}

lv_result_t lv_bin_decoder_info(lv_image_decoder_t *decoder, lv_image_decoder_dsc_t *dsc, lv_image_header_t *header) {
    (void)decoder;
    switch(dsc->src_type) {
        case LV_IMAGE_SRC_VARIABLE: {
            const auto *img = static_cast<const lv_image_dsc_t *>(dsc->src);
            *header = img->header;
            break;
        }
        case LV_IMAGE_SRC_FILE: {
            const char *path = static_cast<const char *>(dsc->src);
            if(strcmp(lv_fs_get_ext(path), "image") != 0) return LV_RESULT_INVALID;
            lv_fs_file_t f;
            lv_fs_res_t res = lv_fs_open(&f, path, LV_FS_MODE_RD);
            if(res != LV_FS_RES_OK) return LV_RESULT_INVALID;
            uint8_t raw[HEADER_SIZE];
            uint32_t got = 0;
            res = lv_fs_read(&f, raw, sizeof raw, &got);
            lv_fs_close(&f);
            if(res != LV_FS_RES_OK || got != sizeof raw) {
                LV_LOG_WARN("Read file header failed: %d with len: %lu, expected: %zu", (int)res, (unsigned long)got,
                            sizeof raw);
                return LV_RESULT_INVALID;
            }
            *header = lv_image_header_t{raw[0], raw[1], (uint32_t)(raw[2] | (raw[3] << 8)),
                                        (uint32_t)(raw[4] | (raw[5] << 8)), (uint32_t)(raw[6] | (raw[7] << 8)),
                                        (uint32_t)(raw[8] | (raw[9] << 8)), (uint32_t)(raw[10] | (raw[11] << 8))};
            if(header->magic != LV_IMAGE_HEADER_MAGIC) {
                header->cf = header->magic;
                header->magic = LV_IMAGE_HEADER_MAGIC;
                LV_LOG_WARN("Legacy bin image detected: %s", path);
            }
            // Always read into RAM, so the picture may be changed there.
            header->flags |= LV_IMAGE_FLAGS_MODIFIABLE;
            break;
        }
        case LV_IMAGE_SRC_SYMBOL:
            *header = lv_image_header_t{LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_A8, 0, 1, 1, 1, 0};
            return LV_RESULT_OK;
        default: LV_LOG_WARN("Image get info found unknown src type"); return LV_RESULT_INVALID;
    }
    // A byte that names no LVGL colour format is as unknown as 0.
    if(header->cf == LV_COLOR_FORMAT_UNKNOWN || header->cf > LV_COLOR_FORMAT_AL88 ||
       (header->cf > LV_COLOR_FORMAT_RAW_ALPHA && header->cf < LV_COLOR_FORMAT_L8)) {
        LV_LOG_WARN("Image color format is unknown");
        return LV_RESULT_INVALID;
    }
    if(dsc->src_type == LV_IMAGE_SRC_FILE) {
        if(!readable_from_file(header->cf)) {
            LV_LOG_WARN("Image color format %d is not read from files", (int)header->cf);
            return LV_RESULT_INVALID;
        }
        // A header no picture could be shown by is refused here, so that the
        // image widget falls back to its error icon at once.
        if(!(header->flags & LV_IMAGE_FLAGS_COMPRESSED) && !size_ok(*header)) {
            LV_LOG_WARN("Image size or stride not supported: %u x %u, stride %u", (unsigned)header->w,
                        (unsigned)header->h, (unsigned)header->stride);
            return LV_RESULT_INVALID;
        }
    }
    return LV_RESULT_OK;
}

lv_result_t lv_bin_decoder_open(lv_image_decoder_t *decoder, lv_image_decoder_dsc_t *dsc) {
    (void)decoder;
    lv_result_t res = LV_RESULT_INVALID;
    if(dsc->src_type == LV_IMAGE_SRC_FILE) res = open_file(dsc);
    else if(dsc->src_type == LV_IMAGE_SRC_VARIABLE) res = open_variable(dsc);
    if(res != LV_RESULT_OK) {
        free_data(static_cast<decoder_data_t *>(dsc->user_data));
        dsc->user_data = nullptr;
    }
    return res;
}

lv_result_t lv_bin_decoder_get_area(lv_image_decoder_t *decoder, lv_image_decoder_dsc_t *dsc, const lv_area_t *full_area,
                                    lv_area_t *decoded_area) {
    (void)decoder;
    const lv_image_header_t &h = dsc->header;
    const uint32_t cf = h.cf;
    const bool indexed = LV_COLOR_FORMAT_IS_INDEXED(cf);
    if(!indexed && !is_rgb_family(cf)) {
        LV_LOG_WARN("CF: %d is not supported", (int)cf);
        return LV_RESULT_INVALID;
    }
    decoder_data_t *data = static_cast<decoder_data_t *>(dsc->user_data);
    // Only files are read by rows; descriptors are held whole.
    if(!data || !data->f) return LV_RESULT_INVALID;
    if(full_area->x1 < 0 || full_area->y1 < 0 || full_area->x1 > full_area->x2 || full_area->y1 > full_area->y2 ||
       (uint32_t)full_area->x2 >= h.w || (uint32_t)full_area->y2 >= h.h)
        return LV_RESULT_INVALID;
    if(decoded_area->y1 == LV_COORD_MIN) {
        *decoded_area = *full_area;
        decoded_area->y2 = decoded_area->y1;
    } else {
        decoded_area->y1++;
        decoded_area->y2++;
    }
    if(decoded_area->y1 > full_area->y2) return LV_RESULT_INVALID;

    const uint32_t width = (uint32_t)lv_area_get_width(full_area);
    if(data->row && data->row->header.w != width) {
        lv_draw_buf_destroy(data->row);
        data->row = nullptr;
    }
    if(!data->row) {
        data->row = lv_draw_buf_create(width, 1, indexed ? LV_COLOR_FORMAT_ARGB8888 : (lv_color_format_t)cf, 0);
        if(!data->row) return LV_RESULT_INVALID;
    }
    const uint32_t bpp = bits_of(cf), x = (uint32_t)full_area->x1, y = (uint32_t)decoded_area->y1;
    const uint32_t palette_bytes = indexed ? (1u << bpp) * 4 : 0;
    const uint32_t first = x * bpp / 8;
    const uint32_t len = ((x + width) * bpp + 7) / 8 - first;
    uint8_t *in = indexed ? data->row_indices : data->row->data;
    if(indexed && !in) in = data->row_indices = static_cast<uint8_t *>(lv_malloc(h.stride));
    uint32_t got;
    lv_fs_res_t res = read_at(data->f, HEADER_SIZE + palette_bytes + y * h.stride + first, in, len, &got);
    if(res != LV_FS_RES_OK || got != len) return LV_RESULT_INVALID;
    if(cf == LV_COLOR_FORMAT_RGB565A8) {
        const uint32_t alpha_at = HEADER_SIZE + h.h * h.stride + y * (h.stride / 2) + x;
        res = read_at(data->f, alpha_at, data->row->data + data->row->header.stride, width, &got);
        if(res != LV_FS_RES_OK || got != width) return LV_RESULT_INVALID;
    }
    if(indexed)
        decode_indexed_line(bpp, data->palette, (int32_t)(x - first * 8 / bpp), (int32_t)width, in,
                            reinterpret_cast<lv_color32_t *>(data->row->data));
    dsc->decoded = data->row;
    return LV_RESULT_OK;
}

void lv_bin_decoder_close(lv_image_decoder_t *decoder, lv_image_decoder_dsc_t *dsc) {
    (void)decoder;
    free_data(static_cast<decoder_data_t *>(dsc->user_data));
    dsc->user_data = nullptr;
}

void lv_bin_decoder_init(void) {
    lv_image_decoder_t *decoder = lv_image_decoder_create();
    LV_ASSERT_MALLOC(decoder);
    decoder->name = "BIN";
    lv_image_decoder_set_info_cb(decoder, lv_bin_decoder_info);
    lv_image_decoder_set_open_cb(decoder, lv_bin_decoder_open);
    lv_image_decoder_set_get_area_cb(decoder, lv_bin_decoder_get_area);
    lv_image_decoder_set_close_cb(decoder, lv_bin_decoder_close);
}

} // extern "C"
