#include "lib/toolbox/update_lib/resource_manifest/resource_manifest.h"

#include <stdlib.h>
#include <string.h>

#include "lib/toolbox/hex/hex.h"
#include "lib/toolbox/strint/strint.h"
#include "lib/toolbox/update_lib/package_path/package_path.h"
#include "lib/toolbox/update_lib/resource_manifest/internal/resource_manifest_owned.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

#define TAG "ResManifest"

struct ResourceManifestReader {
    Storage *storage;
    const char *text;
    size_t size;
    char *file_text; // text the reader owns (resource_manifest_reader_open_owned)
    // The line of the entry last returned: [start, end), end past its line
    // break. Both equal where a walk stopped without an entry.
    size_t start;
    size_t end;
    QuorString *line;
    ResourceManifestEntry entry;
};

namespace {

constexpr size_t kHashDigits = 32;
constexpr const char *kBlanks = " \t\r\n";

enum class Line { Entry, Ignored, End };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool parse_hash(const char *digits, uint8_t hash[16]) {
    for(size_t byte = 0; byte < kHashDigits / 2; byte++) {
        if(!hex_char_to_uint8(digits[2 * byte], digits[2 * byte + 1], &hash[byte])) return false;
    }
    return true;
}

// `value` is what follows "F:"; `entry` is cleared.
Line parse_file(const char *value, size_t length, ResourceManifestEntry *entry) {
    if(length <= kHashDigits || value[kHashDigits] != ':' || !parse_hash(value, entry->hash)) return Line::Ignored;
    const char *size_text = value + kHashDigits + 1;
    if(!is_digit(*size_text)) return Line::End;
    char *after = nullptr;
    if(strint_to_uint32(size_text, &after, &entry->size, 10) != StrintParseNoError || *after != ':') {
        return Line::Ignored;
    }
    quor_string_set_str(entry->name, after + 1);
    return Line::Entry;
}

Line parse_line(ResourceManifestReader *reader, size_t start, size_t end) {
    ResourceManifestEntry *entry = &reader->entry;
    if(end - start > RESOURCE_MANIFEST_LINE_MAX) {
        QUOR_LOG_W(TAG, "Line of %lu bytes skipped: longer than %u", static_cast<unsigned long>(end - start),
                   RESOURCE_MANIFEST_LINE_MAX);
        return Line::Ignored;
    }
    quor_string_set_strn(reader->line, reader->text + start, end - start);
    quor_string_trim(reader->line, kBlanks);
    const char *line = quor_string_get_cstr(reader->line);
    const size_t length = quor_string_size(reader->line);
    entry->type = ResourceManifestEntryTypeUnknown;
    entry->size = 0;
    memset(entry->hash, 0, sizeof entry->hash);
    quor_string_reset(entry->name);
    if(length == 0) return Line::Ignored;
    const char *value = length >= 2 ? line + 2 : line + length;
    const size_t value_length = length >= 2 ? length - 2 : 0;
    Line result = Line::Entry;
    switch(line[0]) {
    case 'V': entry->type = ResourceManifestEntryTypeVersion; break;
    case 'T': entry->type = ResourceManifestEntryTypeTimestamp; break;
    case 'D': entry->type = ResourceManifestEntryTypeDirectory; break;
    case 'F':
        entry->type = ResourceManifestEntryTypeFile;
        result = parse_file(value, value_length, entry);
        break;
    default: return Line::Ignored;
    }
    if(result != Line::Entry) return result;
    if(entry->type != ResourceManifestEntryTypeFile) quor_string_set_str(entry->name, value);
    const bool is_path = entry->type == ResourceManifestEntryTypeDirectory || entry->type == ResourceManifestEntryTypeFile;
    if(is_path && !package_path_is_contained(quor_string_get_cstr(entry->name))) {
        QUOR_LOG_W(TAG, "Entry '%s' skipped: not a path inside /ext", line);
        return Line::Ignored;
    }
    return Line::Entry;
}

size_t line_end_after(const ResourceManifestReader *reader, size_t start) {
    const void *newline = memchr(reader->text + start, '\n', reader->size - start);
    return newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - reader->text) : reader->size;
}

void stop_at(ResourceManifestReader *reader, size_t position) { reader->start = reader->end = position; }

void set_text(ResourceManifestReader *reader, const char *text, size_t size) {
    free(reader->file_text);
    reader->file_text = nullptr;
    reader->text = text;
    reader->size = size;
    stop_at(reader, 0);
}

} // namespace

extern "C" {

ResourceManifestReader *resource_manifest_reader_alloc(Storage *storage) {
    ResourceManifestReader *reader = static_cast<ResourceManifestReader *>(calloc(1, sizeof(ResourceManifestReader)));
    reader->storage = storage;
    reader->line = quor_string_alloc();
    reader->entry.name = quor_string_alloc();
    return reader;
}

void resource_manifest_reader_free(ResourceManifestReader *reader) {
    quor_check(reader != nullptr);
    free(reader->file_text);
    quor_string_free(reader->line);
    quor_string_free(reader->entry.name);
    free(reader);
}

void resource_manifest_reader_open_memory(ResourceManifestReader *reader, const char *text, size_t size) {
    quor_check(reader != nullptr && (text != nullptr || size == 0));
    set_text(reader, text, size);
}

void resource_manifest_reader_open_owned(ResourceManifestReader *reader, char *text, size_t size) {
    quor_check(reader != nullptr && text != nullptr);
    set_text(reader, text, size);
    reader->file_text = text;
}

Storage *resource_manifest_reader_get_storage(const ResourceManifestReader *reader) {
    quor_check(reader != nullptr);
    return reader->storage;
}

ResourceManifestEntry *resource_manifest_reader_next(ResourceManifestReader *reader) {
    quor_check(reader != nullptr);
    for(size_t start = reader->end; start < reader->size;) {
        const size_t end = line_end_after(reader, start);
        const size_t next = end < reader->size ? end + 1 : end;
        switch(parse_line(reader, start, end)) {
        case Line::Entry:
            reader->start = start;
            reader->end = next;
            return &reader->entry;
        case Line::End: stop_at(reader, start); return nullptr;
        case Line::Ignored: start = next; break;
        }
    }
    stop_at(reader, reader->size);
    return nullptr;
}

ResourceManifestEntry *resource_manifest_reader_previous(ResourceManifestReader *reader) {
    quor_check(reader != nullptr);
    for(size_t position = reader->start; position > 0;) {
        // `position` starts a line, or is the end of a text without a final break.
        const size_t end = reader->text[position - 1] == '\n' ? position - 1 : position;
        size_t start = end;
        while(start > 0 && reader->text[start - 1] != '\n') start--;
        if(parse_line(reader, start, end) == Line::Entry) {
            reader->start = start;
            reader->end = end < reader->size ? end + 1 : end;
            return &reader->entry;
        }
        position = start;
    }
    stop_at(reader, 0);
    return nullptr;
}

void resource_manifest_rewind(ResourceManifestReader *reader) {
    quor_check(reader != nullptr);
    stop_at(reader, 0);
}

} // extern "C"
