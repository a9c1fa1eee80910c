#include "tests/update/testing/update_scenario.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "tools/pack/package.h"
#include "tools/pack/resource_archive.h"

namespace fs = std::filesystem;

namespace update_scenario {
namespace {

constexpr std::int64_t kTimestamp = 1700000000;
constexpr std::size_t kFlashBytes = 4u << 20;
constexpr const char *kHash = "00112233445566778899aabbccddeeff";

Bytes random_bytes(std::mt19937 &generator, std::size_t size) {
    Bytes bytes(size);
    for(auto &byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

void write(const fs::path &path, const Bytes &data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

Bytes read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every folder on the way to each path, below /ext.
void add_folders(const std::string &relative, std::set<std::string> *folders) {
    for(std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        folders->insert("/ext/" + relative.substr(0, slash));
    }
}

std::string old_manifest(const Scenario &scenario) {
    std::string text = "V:0\nT:1600000000\n";
    for(const std::string &folder : scenario.old_folders) text += "D:" + folder + "\n";
    for(const auto &[path, data] : scenario.old_resources) {
        text += "F:" + std::string(kHash) + ":" + std::to_string(data.size()) + ":" + path + "\n";
    }
    return text;
}

// The earlier set: some files the new set brings again, some it drops, and
// a folder that also holds a file of the user's (so it stays).
void add_earlier_set(Scenario &scenario, std::mt19937 &generator) {
    const std::string again = scenario.resources.begin()->first;
    scenario.old_resources[again] = random_bytes(generator, 300);
    scenario.old_resources["old/dropped.bin"] = random_bytes(generator, 2000);
    scenario.old_resources["old/deeper/dropped.txt"] = random_bytes(generator, 100);
    scenario.old_resources["gone/only.bin"] = random_bytes(generator, 700);
    scenario.old_folders = {"old", "old/deeper", "gone"};
    add_folders(again, &scenario.old_folders);
    scenario.user_files["/ext/old/mine.txt"] = update_device::bytes("the user's, in a folder of the old set\n");
    scenario.user_files["/ext/user/notes.txt"] = update_device::bytes("the user's own\n");
}

} // namespace

Scenario small() {
    std::mt19937 generator(1);
    Scenario scenario;
    scenario.firmware = random_bytes(generator, 6000);
    scenario.resources = {{"apps_assets/shared/fonts/demo.font", random_bytes(generator, 900)},
                          {"apps_assets/shared/images/a.image", random_bytes(generator, 1500)},
                          {"apps_assets/shared/images/b.image", random_bytes(generator, 40)},
                          {"README.txt", update_device::bytes("resources\n")},
                          {"apps_data/empty.txt", {}}};
    add_earlier_set(scenario, generator);
    return scenario;
}

Scenario realistic() {
    std::mt19937 generator(2);
    Scenario scenario;
    scenario.firmware = random_bytes(generator, 1u << 20);
    constexpr std::size_t kFiles = 600, kTotal = 8u << 20;
    std::size_t left = kTotal;
    for(std::size_t i = 0; i < kFiles; i++) {
        // Sizes from a few bytes to tens of KiB, 8 MiB in all.
        const std::size_t size = i + 1 == kFiles ? left : std::min(left, std::size_t(generator() % (2 * kTotal / kFiles)));
        left -= size;
        const std::string path = "apps_assets/set" + std::to_string(i % 30) + "/file" + std::to_string(i) + ".bin";
        scenario.resources[path] = random_bytes(generator, size);
    }
    add_earlier_set(scenario, generator);
    return scenario;
}

Expected stage(const Scenario &scenario, const update_device::Device &device, const fs::path &work) {
    const fs::path resources = work / "resources";
    fs::remove_all(work);
    for(const auto &[path, data] : scenario.resources) write(resources / path, data);
    write(work / "firmware.bin", scenario.firmware);
    write(work / "stage.bin", update_device::bytes("stage image\n"));

    package::BuildOptions options;
    options.firmware = work / "firmware.bin";
    options.resources = resources;
    options.stage = work / "stage.bin";
    options.name = "test update";
    options.timestamp = kTimestamp;
    options.target = KELMORA_HARDWARE_TARGET;
    package::build(work / "pkg", options);

    for(const auto &[path, data] : scenario.old_resources) device.put("/ext/" + path, data);
    device.put("/ext/Manifest", update_device::bytes(old_manifest(scenario)));
    for(const auto &[path, data] : scenario.user_files) device.put(path, data);
    package::put(device.card(), work / "pkg", package::PutOptions{kPackage, std::nullopt});

    Expected expected;
    expected.flash = scenario.firmware;
    expected.flash.resize(kFlashBytes, 0xFF);
    for(const auto &[path, data] : scenario.resources) {
        expected.files["/ext/" + path] = data;
        add_folders(path, &expected.folders);
    }
    expected.files["/ext/Manifest"] = update_device::bytes(
        resource_archive::pack(resources, kTimestamp, resource_archive::Compression::None).manifest);
    for(const auto &[path, data] : scenario.user_files) {
        expected.files[path] = data;
        add_folders(path.substr(5), &expected.folders);
    }
    for(const auto &entry : fs::directory_iterator(work / "pkg")) {
        expected.files[std::string(kPackage) + "/" + entry.path().filename().string()] = read(entry.path());
    }
    expected.files["/ext/.sys_update.txt"] = update_device::bytes(std::string(kPackage) + "/update.json");
    expected.folders.insert({"/ext/update", kPackage});
    return expected;
}

std::string compare(const update_device::Device &device, const Expected &expected) {
    std::string differences;
    if(device.flash() != expected.flash) {
        const Bytes flash = device.flash();
        const auto at = std::mismatch(flash.begin(), flash.end(), expected.flash.begin()).first - flash.begin();
        differences += "flash differs from byte " + std::to_string(at) + "\n";
    }
    const std::map<std::string, Bytes> files = device.files("/ext");
    for(const auto &[path, data] : expected.files) {
        const auto found = files.find(path);
        if(found == files.end()) {
            differences += "missing " + path + "\n";
        } else if(found->second != data) {
            differences += "differs " + path + " (" + std::to_string(found->second.size()) + " bytes, not " +
                           std::to_string(data.size()) + ")\n";
        }
    }
    for(const auto &[path, data] : files) {
        if(expected.files.count(path) == 0) differences += "extra " + path + "\n";
    }
    const std::set<std::string> folders = device.folders("/ext");
    for(const std::string &folder : expected.folders) {
        if(folders.count(folder) == 0) differences += "missing folder " + folder + "\n";
    }
    for(const std::string &folder : folders) {
        if(expected.folders.count(folder) == 0) differences += "extra folder " + folder + "\n";
    }
    return differences;
}

} // namespace update_scenario
