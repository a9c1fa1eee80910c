#include "applications/system/updater/helpers/dfu_storage_source.h"

#include <stddef.h>

#include "quor/core/check/check.h"

namespace {

// The walk reads forward almost always; a seek is a request of its own, so
// it is made only when the file does not already stand at the offset.
bool storage_read(const DfuFileSource *source, uint32_t offset, void *buffer, uint32_t size) {
    DfuStorageSource *self = static_cast<DfuStorageSource *>(source->context);
    const bool placed = self->position == offset || storage_file_seek(self->file, offset, true);
    const bool read = placed && storage_file_read(self->file, buffer, size) == size;
    self->position = read ? uint64_t(offset) + size : UINT64_MAX;
    if(!read) self->read_failed = true;
    return read;
}

} // namespace

extern "C" {

bool dfu_storage_source_init(DfuStorageSource *source, File *file) {
    quor_check(source != nullptr && file != nullptr && storage_file_is_open(file));
    const uint64_t size = storage_file_size(file);
    if(size > UINT32_MAX) return false;
    source->source = DfuFileSource{storage_read, source, static_cast<uint32_t>(size)};
    source->file = file;
    source->position = storage_file_tell(file);
    source->read_failed = false;
    return true;
}

} // extern "C"
