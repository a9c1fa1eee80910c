#include "lib/toolbox/tar/tar_archive.h"

#include <stdlib.h>
#include <string.h>

#include "fat/fat_names.h"
#include "lib/toolbox/compress/compress_file.h"
#include "lib/toolbox/path/path.h"
#include "lib/toolbox/tar/tar_compress_stream.h"
#include "lib/toolbox/tar/tar_entry_name.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"
#include "quor/core/thread/thread.h"
#include "tar/microtar.h"

struct TarArchive {
    Storage *storage;
    File *stream;
    mtar_t tar;
    tar_unpack_file_cb unpack_cb;
    void *unpack_cb_context;
    // The archive's own path (as card_form spells it), which no entry may name.
    QuorString *path;
};

namespace {

constexpr const char *kTag = "TarArch";
constexpr size_t kCopyBufferSize = 16384;
constexpr int kOpenAttempts = 10;
constexpr uint32_t kOpenRetryDelayMs = 25;
// The visitor's result for an entry that failed (and was logged).
constexpr int kEntryFailed = 1;

constexpr char kHeatshrinkMagic[] = "HSDS";
constexpr uint8_t kGzipMagic[] = {0x1F, 0x8B, 0x08};
constexpr size_t kUstarMagicOffset = 257;
constexpr char kUstarMagic[] = "ustar\0" "00";
constexpr size_t kUstarMagicSize = sizeof kUstarMagic - 1;

// ---- The archive file under the tar reader ----

File *file_of(void *stream) {
    return static_cast<File *>(stream);
}

bool seek_file(File *file, uint64_t position) {
    return position <= UINT32_MAX && storage_file_seek(file, static_cast<uint32_t>(position), true);
}

int plain_read(void *stream, void *data, unsigned size) {
    return storage_file_read(file_of(stream), data, size) == size ? MTAR_ESUCCESS : MTAR_EREADFAIL;
}

int plain_seek(void *stream, uint64_t position) {
    return seek_file(file_of(stream), position) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

int plain_close(void *stream) {
    return storage_file_close(file_of(stream)) ? MTAR_ESUCCESS : MTAR_EFAILURE;
}

const mtar_ops_t kPlainOps = {plain_read, plain_seek, plain_close};

bool source_seek(void *file, size_t position) {
    return seek_file(file_of(file), position);
}

void source_close(void *file) {
    storage_file_close(file_of(file));
}

const TarCompressSource kFileSource = {compress_file_read, source_seek, source_close};

// ---- Opening ----

bool detect_format(Storage *storage, const char *path, TarOpenMode *mode) {
    File *file = storage_file_alloc(storage);
    uint8_t head[kUstarMagicOffset + kUstarMagicSize] = {};
    size_t got = 0;
    const bool opened = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(opened) got = storage_file_read(file, head, sizeof head);
    storage_file_free(file);
    if(!opened) {
        QUOR_LOG_E(kTag, "Cannot open file: %s", path);
        return false;
    }
    if(got >= sizeof kHeatshrinkMagic - 1 && memcmp(head, kHeatshrinkMagic, sizeof kHeatshrinkMagic - 1) == 0) {
        QUOR_LOG_D(kTag, "Heatshrink detected");
        *mode = TarOpenModeReadHeatshrink;
    } else if(got >= sizeof kGzipMagic && memcmp(head, kGzipMagic, sizeof kGzipMagic) == 0) {
        QUOR_LOG_D(kTag, "Gzip detected");
        *mode = TarOpenModeReadGzip;
    } else if(got == sizeof head && memcmp(head + kUstarMagicOffset, kUstarMagic, kUstarMagicSize) == 0) {
        QUOR_LOG_D(kTag, "Tarball detected");
        *mode = TarOpenModeRead;
    } else {
        QUOR_LOG_W(kTag, "File format cannot be recognized, assuming TAR");
        *mode = TarOpenModeRead;
    }
    return true;
}

// Puts the open archive file under the tar reader in `mode`.
bool attach(TarArchive *archive, const char *path, TarOpenMode mode) {
    File *file = archive->stream;
    if(mode == TarOpenModeRead) {
        quor_check(mtar_init(&archive->tar, 'r', &kPlainOps, file) == MTAR_ESUCCESS);
        return true;
    }
    CompressConfigHeatshrink config;
    CompressStream *glue = nullptr;
    if(mode == TarOpenModeReadHeatshrink) {
        uint8_t header[HEATSHRINK_STREAM_HEADER_SIZE];
        if(storage_file_read(file, header, sizeof header) != sizeof header ||
           !tar_compress_heatshrink_config(header, &config)) {
            QUOR_LOG_E(kTag, "Not a heatshrink file: %s", path);
            return false;
        }
        glue = tar_compress_stream_alloc(CompressTypeHeatshrink, &config, &kFileSource, file, sizeof header);
    } else {
        glue = tar_compress_stream_alloc(CompressTypeGzip, nullptr, &kFileSource, file, 0);
    }
    if(glue == nullptr) return false;
    quor_check(mtar_init(&archive->tar, 'r', &tar_compress_stream_ops, glue) == MTAR_ESUCCESS);
    return true;
}

// ---- Unpacking ----

// What one walk over the entries needs; allocated once per unpack.
struct Unpack {
    TarArchive *archive;
    const char *destination;
    TarArchiveNameConverter converter;
    QuorString *name;
    QuorString *path;
    QuorString *parent;
    QuorString *compared;
    File *output;
    uint8_t *buffer;
};

// A path in the one spelling the card resolves it to: empty and "."
// elements dropped, and the trailing dots and spaces of each element, which
// the file system ignores. Letter case is left to fat_names_equal.
void card_form(const char *path, QuorString *form) {
    quor_string_set_str(form, "");
    for(const char *element = path; *element != '\0';) {
        const char *end = strchr(element, '/');
        size_t length = end != nullptr ? static_cast<size_t>(end - element) : strlen(element);
        const char *next = element + length + (end != nullptr ? 1 : 0);
        while(length > 0 && (element[length - 1] == '.' || element[length - 1] == ' ')) length--;
        if(length > 0) {
            quor_string_push_back(form, '/');
            for(size_t index = 0; index < length; index++) quor_string_push_back(form, element[index]);
        }
        element = next;
    }
}

// Checked before the open: the storage service's own conflict check ignores
// letter case but not the other spellings, so an entry spelling the
// archive's name with a trailing dot could open it for writing while it is
// being read.
bool names_the_archive(Unpack *unpack) {
    card_form(quor_string_get_cstr(unpack->path), unpack->compared);
    return fat_names_equal(quor_string_get_cstr(unpack->compared), quor_string_get_cstr(unpack->archive->path));
}

bool make_folder(Unpack *unpack, const char *relative_name) {
    path_concat(unpack->destination, relative_name, unpack->path);
    if(storage_simply_mkpath(unpack->archive->storage, quor_string_get_cstr(unpack->path))) return true;
    QUOR_LOG_E(kTag, "Failed to create folder '%s'", quor_string_get_cstr(unpack->path));
    return false;
}

// Opens the output without waiting for other handles: an entry that names a
// file held open (the archive itself under another name, say) must not
// block the walk for ever.
bool open_output(Unpack *unpack) {
    Storage *storage = unpack->archive->storage;
    const char *path = quor_string_get_cstr(unpack->path);
    path_extract_dirname(path, unpack->parent);
    for(int attempt = 1; attempt <= kOpenAttempts; attempt++) {
        const int retries = kOpenAttempts - attempt;
        if(!storage_simply_mkpath(storage, quor_string_get_cstr(unpack->parent))) {
            QUOR_LOG_W(kTag, "Failed to create parent path '%s', retries: %d", quor_string_get_cstr(unpack->parent),
                       retries);
            continue;
        }
        const FS_OpenMode mode = FS_OpenMode(FSOM_CREATE_ALWAYS | FSOM_NONBLOCKING);
        if(storage_file_open(unpack->output, path, FSAM_WRITE, mode)) return true;
        QUOR_LOG_W(kTag, "Failed to open '%s', retries: %d", path, retries);
        storage_file_close(unpack->output);
        if(retries > 0) quor_delay_ms(kOpenRetryDelayMs);
    }
    return false;
}

bool copy_data(Unpack *unpack, mtar_t *tar) {
    while(!mtar_eof_data(tar)) {
        const int got = mtar_read_data(tar, unpack->buffer, kCopyBufferSize);
        if(got <= 0) return false;
        // A short write (a full volume) must not pass for a whole file.
        if(storage_file_write(unpack->output, unpack->buffer, static_cast<size_t>(got)) != static_cast<size_t>(got)) {
            return false;
        }
    }
    return true;
}

bool extract_file(Unpack *unpack, mtar_t *tar, const mtar_header_t *header, const char *relative_name) {
    QUOR_LOG_D(kTag, "Extracting %llu bytes to '%s'", static_cast<unsigned long long>(header->size), header->name);
    quor_string_set_str(unpack->name, relative_name);
    if(unpack->converter != nullptr) unpack->converter(unpack->name);
    path_concat(unpack->destination, quor_string_get_cstr(unpack->name), unpack->path);
    const char *path = quor_string_get_cstr(unpack->path);
    if(names_the_archive(unpack)) {
        QUOR_LOG_E(kTag, "Refusing entry \"%s\": it names the archive being read", header->name);
        return false;
    }
    bool extracted = open_output(unpack);
    if(extracted) {
        extracted = copy_data(unpack, tar);
        // The close writes out what the file system still holds.
        extracted = storage_file_close(unpack->output) && extracted;
    }
    if(!extracted) QUOR_LOG_E(kTag, "Failed to extract '%s'", path);
    return extracted;
}

int unpack_entry(mtar_t *tar, const mtar_header_t *header, void *param) {
    auto *unpack = static_cast<Unpack *>(param);
    TarArchive *archive = unpack->archive;
    const char *relative_name = nullptr;
    const TarEntryKind kind = tar_entry_classify(header, &relative_name);
    if(kind == TarEntryKindRefused) {
        QUOR_LOG_E(kTag, "Refusing entry \"%s%s%s\": its name may not be unpacked", header->prefix,
                   header->prefix[0] != '\0' ? "/" : "", header->name);
        return kEntryFailed;
    }
    if(archive->unpack_cb != nullptr &&
       !archive->unpack_cb(header->name, header->type == MTAR_TDIR, archive->unpack_cb_context)) {
        QUOR_LOG_W(kTag, "filter: skipping entry \"%s\"", header->name);
        return 0;
    }
    switch(kind) {
    case TarEntryKindDirectory: return make_folder(unpack, relative_name) ? 0 : kEntryFailed;
    case TarEntryKindFile: return extract_file(unpack, tar, header, relative_name) ? 0 : kEntryFailed;
    case TarEntryKindUnsupported: QUOR_LOG_W(kTag, "not extracting unsupported type \"%s\"", header->name); return 0;
    default: return 0; // the destination itself
    }
}

bool is_open_for_reading(TarArchive *archive) {
    return mtar_is_open(&archive->tar) && mtar_access_mode(&archive->tar) == 'r';
}

} // namespace

extern "C" {

TarArchive *tar_archive_alloc(Storage *storage) {
    quor_check(storage != nullptr);
    auto *archive = static_cast<TarArchive *>(calloc(1, sizeof(TarArchive)));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    archive->path = quor_string_alloc();
    return archive;
}

bool tar_archive_open(TarArchive *archive, const char *path, TarOpenMode mode) {
    quor_check(archive != nullptr && path != nullptr);
    quor_check(!mtar_is_open(&archive->tar));
    if(mode == TarOpenModeReadAuto && !detect_format(archive->storage, path, &mode)) return false;
    if(mode == TarOpenModeWrite) {
        QUOR_LOG_E(kTag, "Writing archives is not supported");
        return false;
    }
    if(mode != TarOpenModeRead && mode != TarOpenModeReadHeatshrink && mode != TarOpenModeReadGzip) return false;
    if(!storage_file_open(archive->stream, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        QUOR_LOG_E(kTag, "Cannot open file: %s", path);
        storage_file_close(archive->stream);
        return false;
    }
    if(!attach(archive, path, mode)) {
        storage_file_close(archive->stream);
        return false;
    }
    card_form(path, archive->path);
    return true;
}

void tar_archive_set_file_callback(TarArchive *archive, tar_unpack_file_cb callback, void *context) {
    quor_check(archive != nullptr);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

bool tar_archive_unpack_to(TarArchive *archive, const char *destination, TarArchiveNameConverter converter) {
    quor_check(archive != nullptr && destination != nullptr);
    quor_check(is_open_for_reading(archive));
    QUOR_LOG_I(kTag, "Restoring '%s'", destination);
    Unpack unpack = {archive,
                     destination,
                     converter,
                     quor_string_alloc(),
                     quor_string_alloc(),
                     quor_string_alloc(),
                     quor_string_alloc(),
                     storage_file_alloc(archive->storage),
                     static_cast<uint8_t *>(malloc(kCopyBufferSize))};
    const int result = mtar_foreach(&archive->tar, unpack_entry, &unpack);
    if(result < 0) QUOR_LOG_E(kTag, "Unpacking stopped: %s", mtar_strerror(result));
    free(unpack.buffer);
    storage_file_free(unpack.output);
    quor_string_free(unpack.compared);
    quor_string_free(unpack.parent);
    quor_string_free(unpack.path);
    quor_string_free(unpack.name);
    return result == MTAR_ESUCCESS;
}

bool tar_archive_get_read_progress(TarArchive *archive, uint64_t *processed, uint64_t *total) {
    quor_check(archive != nullptr);
    if(!is_open_for_reading(archive)) return false;
    if(processed != nullptr) *processed = storage_file_tell(archive->stream);
    if(total != nullptr) *total = storage_file_size(archive->stream);
    return true;
}

void tar_archive_free(TarArchive *archive) {
    quor_check(archive != nullptr);
    if(mtar_is_open(&archive->tar)) mtar_close(&archive->tar);
    storage_file_free(archive->stream);
    quor_string_free(archive->path);
    free(archive);
}

} // extern "C"
