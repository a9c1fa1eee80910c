/* The "BIN" image decoder: ".image" files in LVGL 9's binary image layout
 * and compiled-in image descriptors, loaded whole when opened (indexed
 * pictures as ARGB8888, A1/A2/A4 as A8). lv_init registers it (lv_conf.h's
 * LV_BIN_DECODER_INIT). Files are outside input: a header, stride or body
 * that does not fit the file is refused with a log line. */
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the decoder; called once by lv_init. */
void lv_bin_decoder_init(void);

lv_result_t lv_bin_decoder_info(lv_image_decoder_t *decoder, lv_image_decoder_dsc_t *dsc, lv_image_header_t *header);
lv_result_t lv_bin_decoder_open(lv_image_decoder_t *decoder, lv_image_decoder_dsc_t *dsc);
/* The next row of `full_area` of an opened file (indexed ones as ARGB8888,
 * the RGB family as it is) in dsc->decoded; `decoded_area` starts with y1 at
 * LV_COORD_MIN and says the row. Invalid when the rows are done. */
lv_result_t lv_bin_decoder_get_area(lv_image_decoder_t *decoder, lv_image_decoder_dsc_t *dsc, const lv_area_t *full_area,
                                    lv_area_t *decoded_area);
void lv_bin_decoder_close(lv_image_decoder_t *decoder, lv_image_decoder_dsc_t *dsc);

/* Indexed row conversion: `len` pixels from pixel `x` of `in` (n bits each)
 * to ARGB8888 through the 4-byte palette entries. */
void decode_indexed_line(uint32_t bpp, const lv_color32_t *palette, int32_t x, int32_t len, const uint8_t *in,
                         lv_color32_t *out);

#ifdef __cplusplus
}
#endif
