// The tar archive reader unpacking a hostile archive, in the form that
// TAR_UNPACK_FORM names (the open mode), onto an exFAT volume in memory.
// Whatever the archive holds, nothing may be written outside the
// destination (the storage stand-in aborts on such a write), the archive
// must be left as it was, and the volume may hold nothing else afterwards.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/toolbox/tar/tar_archive.h"
#include "tests/toolbox/fuzz/fuzz_storage.h"

namespace {

const char *const kArchive = "/ext/pkg/a.tar";
const std::string kDestination = "/ext/dest";

bool count_entry(const char *, bool, void *context) {
    ++*static_cast<int *>(context);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Storage *storage = fuzz_storage::reset();
    const std::vector<uint8_t> bytes(data, data + size);
    fuzz_storage::put(kArchive, bytes);
    fuzz_storage::set_write_root(kDestination);

    TarArchive *archive = tar_archive_alloc(storage);
    int entries = 0;
    tar_archive_set_file_callback(archive, count_entry, &entries);
    if(tar_archive_open(archive, kArchive, TarOpenMode(TAR_UNPACK_FORM))) {
        tar_archive_unpack_to(archive, kDestination.c_str(), nullptr);
        uint64_t position = 0, total = 0;
        const bool progress = tar_archive_get_read_progress(archive, &position, &total);
        if(!progress || position > total || total != size) std::abort();
    }
    tar_archive_free(archive);

    // A plain walk cannot see more entries than the archive has records.
    if(TAR_UNPACK_FORM == TarOpenModeRead && size_t(entries) > size / 512) std::abort();
    if(fuzz_storage::get(kArchive) != bytes) std::abort();
    for(const std::string &path : fuzz_storage::tree()) {
        if(path == "/ext/pkg/" || path == kArchive || path.rfind(kDestination + "/", 0) == 0) continue;
        std::abort();
    }
    return 0;
}
