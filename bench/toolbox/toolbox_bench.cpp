// Cost of the toolbox's byte crunchers, each next to a baseline run on the
// same bytes: CRC-32 of 4 MiB against zlib's crc32, and heatshrink and gzip
// decoding of the same 4 MiB (see run.sh for gzip -d).
//
//   toolbox_bench --data=DIR   writes plain, plain.gz and plain.hs into DIR,
//                              then runs each workload once, one callgrind
//                              dump per workload
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/callgrind.h"
#include <zlib.h>

#include "lib/toolbox/compress/compress.h"
#include "lib/toolbox/crc32/crc32.h"
#include "lib/toolbox/tar/tar_compress_stream.h"
#include "tests/toolbox/host_support.h"
#include "tests/toolbox/memory_stream.h"
#include "tools/heatshrink/heatshrink_encoder.h"

namespace {

constexpr size_t kSize = 4u << 20;
// As the archive reader configures the decoder and reads a tar entry.
constexpr size_t kReadPiece = 16384;
const heatshrink_tool::Parameters kHeatshrink = {13, 6};

// Resource-like bytes: text that repeats with small changes, and noise.
std::vector<uint8_t> make_plain() {
    std::vector<uint8_t> bytes;
    bytes.reserve(kSize);
    uint32_t state = 12345;
    while(bytes.size() < kSize) {
        state = state * 1103515245u + 12345u;
        if((state >> 16) % 4 == 0) {
            for(int index = 0; index < 64; index++) {
                state = state * 1103515245u + 12345u;
                bytes.push_back(static_cast<uint8_t>(state >> 24));
            }
        } else {
            const std::string line = "F:" + std::to_string(state % 1000) + ":apps_assets/shared/font_" +
                                     std::to_string((state >> 8) % 40) + ".font\n";
            bytes.insert(bytes.end(), line.begin(), line.end());
        }
    }
    bytes.resize(kSize);
    return bytes;
}

void write(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Decodes all of `compressed`; the plain bytes delivered.
size_t decode(CompressType type, const std::vector<uint8_t> &compressed, std::vector<uint8_t> &out) {
    toolbox_test::MemoryStream source;
    source.data = compressed;
    const CompressConfigHeatshrink config = {kHeatshrink.window_sz2, kHeatshrink.lookahead_sz2,
                                             TAR_HEATSHRINK_INPUT_BUFFER_SIZE};
    CompressStreamDecoder *decoder =
        compress_stream_decoder_alloc(type, &config, toolbox_test::memory_stream_read, &source);
    size_t done = 0;
    while(done < out.size()) {
        const size_t piece = out.size() - done < kReadPiece ? out.size() - done : kReadPiece;
        const int32_t count = compress_stream_decoder_read(decoder, out.data() + done, piece);
        if(count <= 0) break;
        done += static_cast<size_t>(count);
    }
    compress_stream_decoder_free(decoder);
    return done;
}

} // namespace

int main(int argc, char **argv) {
    std::string dir;
    for(int index = 1; index < argc; index++) {
        if(std::strncmp(argv[index], "--data=", 7) == 0) dir = argv[index] + 7;
    }
    if(dir.empty()) {
        std::fprintf(stderr, "usage: toolbox_bench --data=DIR\n");
        return 2;
    }
    const std::vector<uint8_t> plain = make_plain();
    const std::vector<uint8_t> gz = toolbox_test::gzip_bytes(plain);
    const std::vector<uint8_t> hs = heatshrink_tool::compress(plain, kHeatshrink);
    write(dir + "/plain", plain);
    write(dir + "/plain.gz", gz);
    write(dir + "/plain.hs", heatshrink_tool::compress_file(plain, kHeatshrink));
    std::printf("bytes %zu\ncompressed gzip %zu\ncompressed heatshrink %zu\n", plain.size(), gz.size(), hs.size());

    std::vector<uint8_t> out(plain.size());
    uint32_t ours = 0;
    uint32_t theirs = 0;
    size_t heatshrink_done = 0;
    size_t gzip_done = 0;
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
    ours = crc32_calc_buffer(0, plain.data(), plain.size());
    CALLGRIND_DUMP_STATS_AT("crc32_calc_buffer");
    theirs = static_cast<uint32_t>(crc32(0, plain.data(), static_cast<uInt>(plain.size())));
    CALLGRIND_DUMP_STATS_AT("zlib_crc32");
    heatshrink_done = decode(CompressTypeHeatshrink, hs, out);
    CALLGRIND_DUMP_STATS_AT("heatshrink_decode");
    const bool heatshrink_ok = out == plain;
    gzip_done = decode(CompressTypeGzip, gz, out);
    CALLGRIND_DUMP_STATS_AT("gzip_decode");
    const bool gzip_ok = out == plain;

    std::printf("check crc32 %s\n", ours == theirs ? "equal" : "DIFFERENT");
    std::printf("check heatshrink %s\n", heatshrink_ok && heatshrink_done == plain.size() ? "equal" : "DIFFERENT");
    std::printf("check gzip %s\n", gzip_ok && gzip_done == plain.size() ? "equal" : "DIFFERENT");
    return 0;
}
