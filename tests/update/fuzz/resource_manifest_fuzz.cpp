// A hostile resource Manifest walked forward and back: every folder or file
// it yields stays inside /ext, and the way back yields what the way forward
// did, in reverse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/toolbox/update_lib/package_path/package_path.h"
#include "lib/toolbox/update_lib/resource_manifest/resource_manifest.h"

namespace {

std::string key(const ResourceManifestEntry *entry) {
    const bool path = entry->type == ResourceManifestEntryTypeDirectory || entry->type == ResourceManifestEntryTypeFile;
    if(path && !package_path_is_contained(quor_string_get_cstr(entry->name))) std::abort();
    return std::to_string(entry->type) + quor_string_get_cstr(entry->name) + ":" + std::to_string(entry->size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ResourceManifestReader *reader = resource_manifest_reader_alloc(nullptr);
    resource_manifest_reader_open_memory(reader, reinterpret_cast<const char *>(data), size);
    std::vector<std::string> forward, backward;
    while(const ResourceManifestEntry *entry = resource_manifest_reader_next(reader)) forward.push_back(key(entry));
    while(const ResourceManifestEntry *entry = resource_manifest_reader_previous(reader)) backward.push_back(key(entry));
    if(std::vector<std::string>(forward.rbegin(), forward.rend()) != backward) std::abort();
    resource_manifest_reader_free(reader);
    return 0;
}
