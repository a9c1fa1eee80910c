/* The toolbox faces used from C, so that they stay C-compatible. */
#include "lib/toolbox/bit_queue/bit_queue.h"
#include "lib/toolbox/compress/compress.h"
#include "lib/toolbox/compress/compress_file.h"
#include "lib/toolbox/crc32/crc32.h"
#include "lib/toolbox/datetime/datetime.h"
#include "lib/toolbox/dsp/dsp.h"
#include "lib/toolbox/hex/hex.h"
#include "lib/toolbox/json_config/json_config.h"
#include "lib/toolbox/path/path.h"
#include "lib/toolbox/precise_timer/precise_timer.h"
#include "lib/toolbox/rle/rle.h"
#include "lib/toolbox/stream/buffered_file_stream.h"
#include "lib/toolbox/stream/file_stream.h"
#include "lib/toolbox/stream/stream.h"
#include "lib/toolbox/stream/stream_cache.h"
#include "lib/toolbox/strint/strint.h"
#include "lib/toolbox/tar/tar_archive.h"
#include "lib/toolbox/tar/tar_compress_stream.h"
#include "lib/toolbox/tar/tar_entry_name.h"

/* A few calls across the faces; the CRC of "123456789" if all went well. */
uint32_t toolbox_c_faces(void) {
    uint32_t value = 0;
    if(strint_to_uint32("0x1F", NULL, &value, 0) != StrintParseNoError || value != 31) return 0;
    uint8_t byte = 0;
    if(!hex_char_to_uint8('a', '5', &byte) || byte != 0xA5) return 0;
    if(utz_dayofweek(2024, 1, 1) != 1) return 0;
    mtar_header_t header = {0};
    header.type = MTAR_TREG;
    header.name[0] = 'a';
    const char *relative = NULL;
    if(tar_entry_classify(&header, &relative) != TarEntryKindFile) return 0;
    /* The file parts' types, as C sees them. */
    StreamVTable table = {0};
    Stream stream = {&table};
    if(stream.vtable != &table || STREAM_CACHE_SIZE != 1024 || TarOpenModeReadAuto != 'a') return 0;
    return crc32_calc_buffer(0, "123456789", 9);
}
