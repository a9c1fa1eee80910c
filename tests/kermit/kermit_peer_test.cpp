// The Kermit sender on the simulated device, over USART2 and a
// pseudo-terminal, against the real receivers gkermit and C-Kermit. The run
// is paced to the wall clock, as it must be with a program at the other end;
// the verdict does not depend on the timing: the file arrives whole or not.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "applications/system/updater/sl_updater/kermit/kermit.h"
#include "hal/serial/serial.h"
#include "hal/serial_control/serial_control.h"
#include "quor/core/stream_buffer/stream_buffer.h"
#include "quor/core/thread/thread.h"
#include "sim/host/pty_line.h"
#include "sim/machine/cpu.h"
#include "sim/models/coprocessor/coprocessor_model.h"
#include "applications/system/updater/sl_updater/testing/test_bytes.h"
#include "sim/testing/firmware_test.h"

extern char **environ;

namespace {

using sl_updater_testing::Bytes;
using sl_updater_testing::random_bytes;

constexpr std::uint32_t kLineRate = 921600;

Bytes every_byte_value() {
    Bytes bytes;
    for(int round = 0; round < 4; ++round)
        for(int value = 0; value < 256; ++value) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

bool on_path(const char *tool) {
    const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The sender's ends on the device, and what the receiver announced.
struct Line {
    QuorHalSerialHandle *handle = nullptr;
    QuorStreamBuffer *received = nullptr;
    const Bytes *file = nullptr;
    std::size_t position = 0;
    std::vector<Bytes> packets;  // as sent
    Bytes answers;               // every byte the receiver sent

    static size_t read(void *context, uint8_t *buffer, size_t size) {
        Line &line = *static_cast<Line *>(context);
        const std::size_t count = std::min(size, line.file->size() - line.position);
        if(count != 0) std::memcpy(buffer, line.file->data() + line.position, count);
        line.position += count;
        return count;
    }
    static size_t send(void *context, const uint8_t *buffer, size_t size) {
        Line &line = *static_cast<Line *>(context);
        line.packets.emplace_back(buffer, buffer + size);
        return quor_hal_serial_tx(line.handle, buffer, size, QuorWaitForever);
    }
};

const KermitIo kIo = {Line::read, Line::send};

// The maximum lengths in the receiver's acknowledgement of the Send-Init.
void announced_limits(const Bytes &answers, std::uint32_t *normal, std::uint32_t *extended) {
    for(std::size_t at = 0; at + 4 < answers.size(); ++at) {
        if(answers[at] != 0x01 || answers[at + 3] != 'Y' || answers[at + 2] != ' ') continue;
        const std::size_t data = answers[at + 1] - 32 - 3;
        const std::uint8_t *fields = &answers[at + 4];
        *normal = fields[0] - 32u;
        *extended = data >= 13 ? (fields[11] - 32u) * 95 + (fields[12] - 32u) : 0;
        return;
    }
}

struct Peer {
    const char *name;
    const char *tool;
};

struct PeerCase {
    Peer peer;
    const char *file_name;
    Bytes file;
};

void PrintTo(const PeerCase &c, std::ostream *os) { *os << c.peer.name << "_" << c.file_name; }

pid_t start_receiver(const Peer &peer, const std::filesystem::path &dir, const std::string &tty) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir / "peer.log").string();
    std::vector<std::string> args;
    if(std::string(peer.tool) == "gkermit") {
        // gkermit talks on its standard input and output.
        posix_spawn_file_actions_addopen(&actions, 0, tty.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_addopen(&actions, 1, tty.c_str(), O_RDWR, 0);
        args = {"gkermit", "-r", "-i", "-w", "-q", "-a", "received.bin"};
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        args = {"kermit", "-Y", "-q", "-C", "set carrier-watch off, set line " + tty + ", set speed 921600, set file type binary, set file collision overwrite, receive received.bin, exit"};
    }
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char *> argv;
    for(std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    std::filesystem::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

class KermitPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(KermitPeer, the_received_file_is_identical_and_no_packet_exceeds_the_receivers_maximum) {
    const PeerCase c = GetParam();
    if(!on_path(c.peer.tool)) GTEST_SKIP() << c.peer.tool << " is not installed (Debian package " << c.peer.name << ")";
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kermit-peer-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    machine::cpu::RunOptions options;
    options.realtime = true;
    machine::cpu::configure(options);
    Line line;
    bool refused = false;
    bool done = false;
    int peer_status = -1;
    firmware_test::run(
        [&] {
            coprocessor_model::detach_from_line();
            std::string error;
            std::unique_ptr<host_pty::PtyLine> pty = host_pty::PtyLine::open(QuorHalSerialIdUsart2, &error);
            ASSERT_NE(nullptr, pty) << error;
            const pid_t peer = start_receiver(c.peer, dir, pty->path());
            ASSERT_GT(peer, 0);

            quor_hal_serial_control_init();
            line.handle = quor_hal_serial_control_acquire(QuorHalSerialIdUsart2);
            quor_hal_serial_init(line.handle, kLineRate);
            line.received = quor_stream_buffer_alloc(512, 1);
            quor_hal_serial_set_rx_callback(
                line.handle,
                [](QuorHalSerialHandle *handle, QuorHalSerialRxEvent, void *context) {
                    while(quor_hal_serial_rx_available(handle)) {
                        const std::uint8_t byte = quor_hal_serial_rx(handle);
                        quor_stream_buffer_send(static_cast<QuorStreamBuffer *>(context), &byte, 1, 0);
                    }
                },
                line.received);
            quor_hal_serial_async_rx_start(line.handle, false);

            line.file = &c.file;
            Kermit *kermit = kermit_alloc(&kIo, &line);
            kermit_start(kermit, 5);
            while(kermit_is_active(kermit) && !refused && firmware_test::virtual_ms() < 50'000) {
                std::uint8_t bytes[64];
                const size_t count = quor_stream_buffer_receive(line.received, bytes, sizeof bytes, 100);
                line.answers.insert(line.answers.end(), bytes, bytes + count);
                if(count != 0) refused = !kermit_feed_serial_data(kermit, bytes, count);
            }
            done = !kermit_is_active(kermit);
            kermit_free(kermit);
            // The receiver ends after the break; give it the time a person would.
            for(int waited = 0; waited < 500 && waitpid(peer, &peer_status, WNOHANG) == 0; ++waited) quor_delay_ms(10);
            if(peer_status == -1) {
                kill(peer, SIGKILL);
                waitpid(peer, &peer_status, 0);
            }
        },
        {.virtual_time_budget_ms = 60'000});

    std::ifstream log_file(dir / "peer.log");
    const std::string peer_log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(refused) << peer_log;
    EXPECT_TRUE(done) << peer_log;
    EXPECT_TRUE(WIFEXITED(peer_status) && WEXITSTATUS(peer_status) == 0) << peer_log;
    std::ifstream received(dir / "received.bin", std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(received)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(received.is_open());
    EXPECT_EQ(c.file, bytes);

    std::uint32_t normal = 0;
    std::uint32_t extended = 0;
    announced_limits(line.answers, &normal, &extended);
    ASSERT_GT(normal, 0u);
    for(const Bytes &packet : line.packets) {
        if(packet[1] != ' ') {
            EXPECT_LE(packet[1] - 32u, std::max(normal, 94u));  // the Send-Init goes before the limits are known
        } else {
            EXPECT_LE((packet[4] - 32u) * 95 + (packet[5] - 32u), extended);
        }
    }
    std::filesystem::remove_all(dir);
}

const Peer kGkermit{"gkermit", "gkermit"};
const Peer kCkermit{"ckermit", "kermit"};

INSTANTIATE_TEST_SUITE_P(
    Files, KermitPeer,
    testing::Values(PeerCase{kGkermit, "empty", {}}, PeerCase{kGkermit, "one_byte", {0x5A}},
                    PeerCase{kGkermit, "zeros_4608", Bytes(4608, 0)}, PeerCase{kGkermit, "random_300_kib", random_bytes(300 * 1024, 1)},
                    PeerCase{kGkermit, "every_byte_value", every_byte_value()},
                    PeerCase{kCkermit, "empty", {}}, PeerCase{kCkermit, "one_byte", {0x5A}},
                    PeerCase{kCkermit, "zeros_4608", Bytes(4608, 0)}, PeerCase{kCkermit, "random_300_kib", random_bytes(300 * 1024, 1)},
                    PeerCase{kCkermit, "every_byte_value", every_byte_value()}),
    [](const testing::TestParamInfo<PeerCase> &info) {
        return std::string(info.param.peer.name) + "_" + info.param.file_name;
    });

}  // namespace
