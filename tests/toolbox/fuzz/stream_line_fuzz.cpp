// Lines and character searches over a file of any bytes on an exFAT volume
// in memory, through the file stream and the buffered file stream: both
// must give the same lines, which put together are the file without its
// carriage returns, none longer than the limit; a too-long line is an error
// that keeps its first STREAM_LINE_MAX bytes. Backward searches for the
// first byte's value from the end must find every earlier occurrence.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/toolbox/stream/buffered_file_stream.h"
#include "lib/toolbox/stream/file_stream.h"
#include "tests/toolbox/fuzz/fuzz_storage.h"

namespace {

const char *const kPath = "/ext/text.txt";

struct Reading {
    std::vector<std::string> lines;
    bool too_long = false;
};

Reading read_lines(Stream *stream) {
    Reading reading;
    QuorString *line = quor_string_alloc();
    for(;;) {
        const bool got = stream_read_line(stream, line);
        const std::string text(quor_string_get_cstr(line), quor_string_size(line));
        if(!got) {
            // False with bytes: the line went past the limit.
            if(!text.empty()) {
                if(text.size() != STREAM_LINE_MAX) std::abort();
                reading.too_long = true;
                reading.lines.push_back(text);
            }
            break;
        }
        if(text.empty() || text.size() > STREAM_LINE_MAX + 1) std::abort();
        if(text.find('\r') != std::string::npos || text.find('\n') < text.size() - 1) std::abort();
        reading.lines.push_back(text);
    }
    quor_string_free(line);
    return reading;
}

void search_backward(Stream *stream, const std::vector<uint8_t> &bytes) {
    const char c = char(bytes[0]);
    if(!stream_seek(stream, 0, StreamOffsetFromEnd)) std::abort();
    size_t expected = bytes.size();
    for(;;) {
        while(expected > 0 && bytes[expected - 1] != uint8_t(c)) expected--;
        const size_t before = stream_tell(stream);
        const bool found = stream_seek_to_char(stream, c, StreamDirectionBackward);
        if(found != (expected > 0)) std::abort();
        if(!found) {
            if(stream_tell(stream) != before) std::abort();
            return;
        }
        if(stream_tell(stream) != --expected) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Storage *storage = fuzz_storage::reset();
    const std::vector<uint8_t> bytes(data, data + size);
    fuzz_storage::put(kPath, bytes);

    std::string without_returns;
    for(uint8_t byte : bytes) {
        if(byte != '\r') without_returns.push_back(char(byte));
    }
    Reading readings[2];
    for(int kind = 0; kind < 2; kind++) {
        Stream *stream = kind == 0 ? file_stream_alloc(storage) : buffered_file_stream_alloc(storage);
        const bool opened = kind == 0 ? file_stream_open(stream, kPath, FSAM_READ, FSOM_OPEN_EXISTING)
                                      : buffered_file_stream_open(stream, kPath, FSAM_READ, FSOM_OPEN_EXISTING);
        if(!opened) std::abort();
        readings[kind] = read_lines(stream);
        std::string joined;
        for(const std::string &line : readings[kind].lines) joined += line;
        if(readings[kind].too_long ? without_returns.rfind(joined, 0) != 0 : joined != without_returns) std::abort();
        if(!bytes.empty()) search_backward(stream, bytes);
        stream_free(stream);
    }
    if(readings[0].lines != readings[1].lines) std::abort();
    return 0;
}
