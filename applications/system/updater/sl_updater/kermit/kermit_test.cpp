// The Kermit sender against the packets it writes, hand-made answers, and the
// co-processor model's own receiver.
#include "applications/system/updater/sl_updater/kermit/kermit.h"

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "sim/models/coprocessor/kermit_receiver.h"
#include "applications/system/updater/sl_updater/testing/test_bytes.h"
#include "sim/testing/firmware_test.h"

namespace {

using sl_updater_testing::Bytes;
using sl_updater_testing::random_bytes;
using sl_updater_testing::contains;

// The sender's two ends: a file in memory and a line that keeps every packet.
struct Ends {
    Bytes file;
    std::size_t position = 0;
    std::size_t fail_read_at = SIZE_MAX;  // a read from this offset fails
    std::size_t short_write_of_packet = SIZE_MAX;
    std::vector<Bytes> packets;
    std::vector<std::size_t> read_sizes;

    static size_t read(void *context, uint8_t *buffer, size_t size) {
        Ends &ends = *static_cast<Ends *>(context);
        ends.read_sizes.push_back(size);
        if(ends.position >= ends.fail_read_at) return KERMIT_IO_READ_ERROR;
        const std::size_t count = std::min(size, ends.file.size() - ends.position);
        if(count != 0) std::memcpy(buffer, ends.file.data() + ends.position, count);
        ends.position += count;
        return count;
    }
    static size_t send(void *context, const uint8_t *buffer, size_t size) {
        Ends &ends = *static_cast<Ends *>(context);
        const bool cut = ends.packets.size() == ends.short_write_of_packet;
        ends.packets.emplace_back(buffer, buffer + size);
        return cut ? size - 1 : size;
    }
};

const KermitIo kIo = {Ends::read, Ends::send};

std::uint8_t check_of(const Bytes &bytes, std::size_t from, std::size_t to) {
    std::uint32_t sum = 0;
    for(std::size_t i = from; i < to; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>(((sum + ((sum & 0xC0) >> 6)) & 0x3F) + 32);
}

// A normal packet as a receiver would send it.
Bytes packet(std::uint8_t seq, char type, const std::string &data = "") {
    Bytes bytes{0x01, static_cast<std::uint8_t>(data.size() + 3 + 32), static_cast<std::uint8_t>(seq + 32),
                static_cast<std::uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.push_back(check_of(bytes, 1, bytes.size()));
    bytes.push_back('\r');
    return bytes;
}

// A receiver's Send-Init acknowledgement: maximum lengths, then `fields` of
// the standard parameter list.
std::string init_params(std::uint32_t max_length, std::uint32_t max_ext_length, std::size_t fields = 13) {
    std::string params;
    params += static_cast<char>(max_length + 32);
    params += "* @-#N1 \"";
    params += static_cast<char>(0 + 32);
    params += static_cast<char>(max_ext_length / 95 + 32);
    params += static_cast<char>(max_ext_length % 95 + 32);
    while(params.size() < fields) params += ' ';
    params.resize(fields);
    return params;
}

bool feed(Kermit *kermit, const Bytes &bytes) { return kermit_feed_serial_data(kermit, bytes.data(), bytes.size()); }

char type_of(const Bytes &packet) { return static_cast<char>(packet[3]); }
// Data of an extended packet.
Bytes ext_data(const Bytes &packet) { return Bytes(packet.begin() + 7, packet.end() - 2); }

TEST(Kermit, send_init_announces_the_senders_parameters) {
    firmware_test::run([] {
        Ends ends;
        Kermit *kermit = kermit_alloc(&kIo, &ends);
        ASSERT_TRUE(kermit_start(kermit, 2));
        ASSERT_EQ(1u, ends.packets.size());
        const Bytes &init = ends.packets[0];
        // SOH, LEN = 13 + 3, seq 0, 'S', the 13 fields, check, CR.
        const Bytes head{0x01, 16 + 32, 32, 'S'};
        EXPECT_EQ(head, Bytes(init.begin(), init.begin() + 4));
        EXPECT_EQ(std::string("~\" @-#N1 \" ") + static_cast<char>(9024 / 95 + 32) + static_cast<char>(9024 % 95 + 32),
                  std::string(init.begin() + 4, init.end() - 2));
        EXPECT_EQ(check_of(init, 1, init.size() - 2), init[init.size() - 2]);
        EXPECT_EQ('\r', init.back());
        EXPECT_TRUE(kermit_is_active(kermit));
        kermit_free(kermit);
    });
}

TEST(Kermit, data_is_prefixed_and_goes_in_one_extended_packet) {
    firmware_test::run([] {
        Ends ends;
        ends.file.resize(300, 'a');
        const Bytes start{0x00, 0x01, 0x02, '#', 0x7F, 0xFF, 0x80, 0x9F, 0xA0, 0xA3, ' ', '~'};
        std::copy(start.begin(), start.end(), ends.file.begin());
        Kermit *kermit = kermit_alloc(&kIo, &ends);
        kermit_start(kermit, 2);
        ASSERT_TRUE(feed(kermit, packet(0, 'Y', init_params(94, 9024))));
        ASSERT_EQ('F', type_of(ends.packets.back()));
        EXPECT_EQ("FIRMWA.RPS", std::string(ends.packets.back().begin() + 4, ends.packets.back().end() - 2));
        ASSERT_TRUE(feed(kermit, packet(1, 'Y')));

        ASSERT_EQ(3u, ends.packets.size());
        const Bytes &data = ends.packets.back();
        EXPECT_EQ('D', type_of(data));
        EXPECT_EQ(' ', data[1]);  // the blank of an extended packet
        EXPECT_EQ(check_of(data, 1, 6), data[6]);
        EXPECT_EQ(check_of(data, 1, data.size() - 2), data[data.size() - 2]);
        const Bytes encoded_start{0x23, 0x40, 0x23, 0x41, 0x23, 0x42, '#', '#', '#', '?', 0xFF,
                                  '#', 0xC0, '#', 0xDF, 0xA0, 0xA3, ' ', '~'};
        const Bytes body = ext_data(data);
        EXPECT_EQ(encoded_start, Bytes(body.begin(), body.begin() + encoded_start.size()));
        EXPECT_EQ(300u + 7, body.size());
        const std::size_t extended_length = (data[4] - 32) * 95 + (data[5] - 32);
        EXPECT_EQ(body.size() + 1, extended_length);

        ASSERT_TRUE(feed(kermit, packet(2, 'Y')));
        EXPECT_EQ('Z', type_of(ends.packets.back()));
        kermit_free(kermit);
    });
}

TEST(Kermit, the_check_of_an_empty_acknowledgement_with_sequence_0_is_a_greater_than_sign) {
    EXPECT_EQ((Bytes{0x01, '#', ' ', 'Y', '>', '\r'}), packet(0, 'Y'));
    firmware_test::run([] {
        Ends ends;
        Kermit *kermit = kermit_alloc(&kIo, &ends);
        kermit_start(kermit, 2);
        // Taken as a well-formed packet: refused for its size, not its check.
        EXPECT_FALSE(feed(kermit, Bytes{0x01, '#', ' ', 'Y', '>', '\r'}));
        EXPECT_TRUE(contains(firmware_test::log_output(), "Invalid ACK packet size: 0"));
        EXPECT_FALSE(contains(firmware_test::log_output(), "Checksum mismatch"));
        kermit_free(kermit);
    });
}

struct InitAckCase {
    const char *name;
    std::size_t fields;
    std::uint32_t max_length;
    std::uint32_t max_ext_length;
    bool accepted;
    const char *log;
};

void PrintTo(const InitAckCase &c, std::ostream *os) { *os << c.name; }

class KermitInitAck : public testing::TestWithParam<InitAckCase> {};

TEST_P(KermitInitAck, parameters_of_the_receiver) {
    const InitAckCase c = GetParam();
    firmware_test::run([&c] {
        Ends ends;
        Kermit *kermit = kermit_alloc(&kIo, &ends);
        kermit_start(kermit, 2);
        EXPECT_EQ(c.accepted, feed(kermit, packet(0, 'Y', init_params(c.max_length, c.max_ext_length, c.fields))));
        EXPECT_TRUE(contains(firmware_test::log_output(), c.log)) << firmware_test::log_output();
        // Accepted parameters are answered by the file name, refused ones by nothing.
        EXPECT_EQ(c.accepted ? 2u : 1u, ends.packets.size());
        kermit_free(kermit);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KermitInitAck,
    testing::Values(InitAckCase{"nine_fields_are_too_few", 9, 94, 9024, false, "Invalid ACK packet size: 9"},
                    InitAckCase{"twelve_fields_are_too_few", 12, 94, 9024, false, "Invalid ACK packet size: 12"},
                    InitAckCase{"thirteen_fields", 13, 80, 4000, true, "Established max len: 80, max ext len: 4000"},
                    InitAckCase{"fields_beyond_thirteen_are_ignored", 20, 94, 2000, true,
                                "Established max len: 94, max ext len: 2000"},
                    InitAckCase{"lengths_above_ours_are_clamped", 13, 94, 9500, true,
                                "Established max len: 94, max ext len: 9024"},
                    InitAckCase{"an_extended_maximum_without_room_for_a_byte", 13, 94, 2, false,
                                "Receiver's packets too short"},
                    InitAckCase{"a_normal_maximum_without_room_for_the_file_name", 13, 12, 9024, false,
                                "Receiver's packets too short"}),
    [](const testing::TestParamInfo<InitAckCase> &info) { return std::string(info.param.name); });

TEST(Kermit, a_nak_right_after_the_start_resends_the_send_init_unchanged) {
    firmware_test::run([] {
        Ends ends;
        Kermit *kermit = kermit_alloc(&kIo, &ends);
        kermit_start(kermit, 2);
        ASSERT_TRUE(feed(kermit, packet(0, 'N')));
        ASSERT_EQ(2u, ends.packets.size());
        EXPECT_EQ(ends.packets[0], ends.packets[1]);
        EXPECT_TRUE(contains(firmware_test::log_output(), "NAK received, retransmitting last packet"));
        kermit_free(kermit);
    });
}

TEST(Kermit, an_acknowledgement_of_an_older_packet_is_broken_sequencing) {
    firmware_test::run([] {
        Ends ends;
        Kermit *kermit = kermit_alloc(&kIo, &ends);
        kermit_start(kermit, 2);
        ASSERT_TRUE(feed(kermit, packet(0, 'Y', init_params(94, 9024))));
        EXPECT_FALSE(feed(kermit, packet(0, 'Y')));
        EXPECT_TRUE(contains(firmware_test::log_output(), "Broken sequencing"));
        EXPECT_EQ(2u, ends.packets.size());
        kermit_free(kermit);
    });
}

TEST(Kermit, a_damaged_answer_is_dropped_and_the_next_good_one_is_taken) {
    firmware_test::run([] {
        Ends ends;
        Kermit *kermit = kermit_alloc(&kIo, &ends);
        kermit_start(kermit, 2);
        Bytes damaged = packet(0, 'Y', init_params(94, 9024));
        damaged[damaged.size() - 2] ^= 1;
        EXPECT_TRUE(feed(kermit, damaged));
        EXPECT_TRUE(contains(firmware_test::log_output(), "Checksum mismatch"));
        EXPECT_EQ(1u, ends.packets.size());
        // Line noise between packets is skipped while waiting for a mark.
        EXPECT_TRUE(feed(kermit, Bytes{'x', '\r', '\n'}));
        EXPECT_TRUE(feed(kermit, packet(0, 'Y', init_params(94, 9024))));
        EXPECT_EQ(2u, ends.packets.size());
        kermit_free(kermit);
    });
}

struct RefusalCase {
    const char *name;
    Bytes bytes;
    const char *log;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class KermitRefusal : public testing::TestWithParam<RefusalCase> {};

// Each refusal leaves the receiver refusing until it is reset.
TEST_P(KermitRefusal, refused_until_reset) {
    const RefusalCase c = GetParam();
    firmware_test::run([&c] {
        Ends ends;
        Kermit *kermit = kermit_alloc(&kIo, &ends);
        kermit_start(kermit, 2);
        EXPECT_FALSE(feed(kermit, c.bytes));
        EXPECT_TRUE(contains(firmware_test::log_output(), c.log)) << firmware_test::log_output();
        if(!contains(c.log, "Unsupported")) {
            EXPECT_FALSE(feed(kermit, packet(0, 'Y', init_params(94, 9024))));
            EXPECT_TRUE(contains(firmware_test::log_output(), "Error state"));
        }
        kermit_reset_state(kermit);
        ASSERT_TRUE(kermit_start(kermit, 2));
        EXPECT_TRUE(feed(kermit, packet(0, 'Y', init_params(94, 9024))));
        kermit_free(kermit);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KermitRefusal,
    testing::Values(RefusalCase{"length_above_the_maximum", {0x01, 95 + 32}, "Invalid packet length: 95 > 94"},
                    RefusalCase{"length_below_three", {0x01, 2 + 32}, "Invalid packet length: 2 < 3"},
                    RefusalCase{"extended_packets_from_the_receiver", {0x01, ' '}, "Invalid packet length: 0 < 3"},
                    RefusalCase{"no_end_of_packet", {0x01, '#', ' ', 'Y', '>', 'x'}, "Invalid end of packet"},
                    RefusalCase{"end_of_line_inside_the_data", {0x01, '$', ' ', 'Y', '\r'}, "Invalid end of packet"},
                    RefusalCase{"an_error_packet", packet(0, 'E', "no"), "Unsupported packet type: 'E' (45h)"}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// Drives the sender against the model's receiver until neither has more to say.
struct Session {
    Ends ends;
    std::deque<std::uint8_t> answers;
    coprocessor_model::KermitReceiver receiver;
    Kermit *kermit;
    bool refused = false;

    explicit Session(coprocessor_model::KermitReceiver::Settings settings)
        : receiver(settings, [this](std::span<const std::uint8_t> bytes) { answers.insert(answers.end(), bytes.begin(), bytes.end()); }) {
        kermit = kermit_alloc(&kIo_session, this);
    }
    ~Session() { kermit_free(kermit); }

    static size_t read(void *context, uint8_t *buffer, size_t size) {
        return Ends::read(&static_cast<Session *>(context)->ends, buffer, size);
    }
    static size_t send(void *context, const uint8_t *buffer, size_t size) {
        Session &session = *static_cast<Session *>(context);
        const size_t written = Ends::send(&session.ends, buffer, size);
        for(size_t i = 0; i < size; ++i) session.receiver.feed(buffer[i]);
        return written;
    }
    static constexpr KermitIo kIo_session = {read, send};

    void run() {
        ASSERT_TRUE(kermit_start(kermit, 2));
        while(!answers.empty() && !refused) {
            const std::uint8_t byte = answers.front();
            answers.pop_front();
            refused = !kermit_feed_serial_data(kermit, &byte, 1);
        }
    }
};

struct TransferCase {
    const char *name;
    Bytes file;
    std::uint32_t max_ext_length;
};

void PrintTo(const TransferCase &c, std::ostream *os) { *os << c.name; }

class KermitTransfer : public testing::TestWithParam<TransferCase> {};

TEST_P(KermitTransfer, the_receiver_gets_the_file_within_its_limits) {
    const TransferCase c = GetParam();
    firmware_test::run([&c] {
        Session session({.max_length = 94, .max_ext_length = c.max_ext_length});
        session.ends.file = c.file;
        session.run();
        EXPECT_FALSE(session.refused);
        EXPECT_FALSE(kermit_is_active(session.kermit));
        EXPECT_EQ(coprocessor_model::KermitReceiver::Phase::Done, session.receiver.phase());
        EXPECT_TRUE(session.receiver.file_complete());
        EXPECT_EQ("FIRMWA.RPS", session.receiver.file_name());
        EXPECT_EQ(c.file, session.receiver.file());
        EXPECT_TRUE(session.receiver.violations().empty()) << session.receiver.violations().front();
        EXPECT_TRUE(contains(firmware_test::log_output(), "File transfer done"));
    });
}

Bytes every_byte_value() {
    Bytes bytes;
    for(int round = 0; round < 3; ++round)
        for(int value = 0; value < 256; ++value) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Files, KermitTransfer,
    testing::Values(TransferCase{"empty", {}, 9024}, TransferCase{"one_byte", {0x42}, 9024},
                    TransferCase{"zeros_every_byte_prefixed", Bytes(4608, 0), 9024},
                    TransferCase{"zeros_at_a_small_extended_maximum", Bytes(4608, 0), 100},
                    TransferCase{"odd_extended_maximum", Bytes(1000, 0x1F), 101},
                    TransferCase{"the_smallest_extended_maximum", Bytes(10, 0x01), 3},
                    TransferCase{"every_byte_value", every_byte_value(), 9024},
                    TransferCase{"random_100_kib", random_bytes(100 * 1024, 7), 9024}),
    [](const testing::TestParamInfo<TransferCase> &info) { return std::string(info.param.name); });

TEST(Kermit, an_empty_file_sends_init_name_end_of_file_and_break) {
    firmware_test::run([] {
        Session session({});
        session.run();
        std::string types;
        for(const Bytes &p : session.ends.packets) types += type_of(p);
        EXPECT_EQ("SFZB", types);
        EXPECT_TRUE(contains(firmware_test::log_output(), "EOF packet"));
    });
}

TEST(Kermit, naks_of_the_receiver_are_answered_with_the_same_packet) {
    firmware_test::run([] {
        Session session({});
        session.ends.file = random_bytes(40000, 3);
        int packet_number = 0;
        session.receiver.set_damage([&packet_number] { return ++packet_number % 3 == 0; });
        session.run();
        EXPECT_EQ(session.ends.file, session.receiver.file());
        EXPECT_GT(session.receiver.naks_sent(), 2u);
        // Every NAK caused one resend of the packet before it.
        std::size_t resends = 0;
        for(std::size_t i = 1; i < session.ends.packets.size(); ++i)
            resends += session.ends.packets[i] == session.ends.packets[i - 1];
        EXPECT_EQ(session.receiver.naks_sent(), resends);
    });
}

TEST(Kermit, a_read_error_fails_the_transfer_instead_of_ending_the_file) {
    firmware_test::run([] {
        Session session({});
        session.ends.file = random_bytes(20000, 5);
        session.ends.fail_read_at = 4511;
        session.run();
        EXPECT_TRUE(session.refused);
        EXPECT_TRUE(kermit_is_active(session.kermit));
        EXPECT_TRUE(contains(firmware_test::log_output(), "File read error"));
        for(const Bytes &p : session.ends.packets) EXPECT_NE('Z', type_of(p));
    });
}

TEST(Kermit, reads_ask_for_what_fits_a_packet_when_every_byte_is_prefixed) {
    firmware_test::run([] {
        Session session({.max_length = 94, .max_ext_length = 9024});
        session.ends.file = Bytes(10000, 0);
        session.run();
        ASSERT_FALSE(session.ends.read_sizes.empty());
        EXPECT_EQ((9024u - 1) / 2, session.ends.read_sizes.front());
        // 4511 doubled bytes and the check.
        EXPECT_EQ(2u * 4511 + 1, session.receiver.longest_extended());
    });
}

TEST(Kermit, a_short_write_fails_the_step) {
    firmware_test::run([] {
        Ends ends;
        ends.short_write_of_packet = 1;  // the file-name packet
        Kermit *kermit = kermit_alloc(&kIo, &ends);
        ASSERT_TRUE(kermit_start(kermit, 2));
        EXPECT_FALSE(feed(kermit, packet(0, 'Y', init_params(94, 9024))));
        // The packet was dropped: a NAK now has nothing to resend.
        EXPECT_FALSE(feed(kermit, packet(1, 'N')));
        EXPECT_TRUE(contains(firmware_test::log_output(), "NAK received with no packet to retransmit"));
        kermit_free(kermit);
    });
}

TEST(Kermit, misuse_stops_the_system) {
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] { kermit_alloc(nullptr, nullptr); }), "quor_check failed");
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] {
                              Ends ends;
                              Kermit *kermit = kermit_alloc(&kIo, &ends);
                              kermit_start(kermit, 2);
                              kermit_start(kermit, 2);
                          }),
                          "quor_check failed");
    EXPECT_FIRMWARE_CRASH(firmware_test::run([] {
                              Ends ends;
                              Kermit *kermit = kermit_alloc(&kIo, &ends);
                              const std::uint8_t byte = 0;
                              kermit_feed_serial_data(kermit, &byte, 0);
                          }),
                          "quor_check failed");
}

}  // namespace
