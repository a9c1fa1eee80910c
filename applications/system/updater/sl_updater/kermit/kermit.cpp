#include "kermit.h"

#include <stdlib.h>
#include <string.h>

#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

namespace {

constexpr const char *kTag = "Kermit";

constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEnd = 0x0D;
constexpr uint8_t kControlPrefix = '#';
constexpr const char kFileName[] = "FIRMWA.RPS";
constexpr size_t kFileNameLength = sizeof kFileName - 1;
constexpr uint8_t kSequenceModulo = 64;

// The packets' fields, in line order. A normal packet is a header, the data
// and a footer; an extended one has its length after the type, with a check
// of its own.
struct KermitPacketHeader {
    uint8_t mark;
    uint8_t length;  // counts seq, type, data and check
    uint8_t seq;
    uint8_t type;
};

struct KermitPacketExtHeader {
    uint8_t mark;
    uint8_t blank;
    uint8_t seq;
    uint8_t type;
    uint8_t length1;
    uint8_t length2;
    uint8_t header_checksum;
};

struct KermitPacketFooter {
    uint8_t checksum;
    uint8_t end;
};

// The Send-Init data, ours and the receiver's.
struct KermitInitPacket {
    uint8_t maxl;
    uint8_t timo;
    uint8_t npad;
    uint8_t padc;
    uint8_t eol;
    uint8_t qctl;
    uint8_t ebq;
    uint8_t bct;
    uint8_t rpt;
    uint8_t capas;
    uint8_t wslots;
    uint8_t maxlx1;
    uint8_t maxlx2;
};

static_assert(sizeof(KermitPacketHeader) == 4 && sizeof(KermitPacketExtHeader) == 7 &&
              sizeof(KermitPacketFooter) == 2 && sizeof(KermitInitPacket) == 13);

constexpr size_t kNormalOverhead = sizeof(KermitPacketHeader) + sizeof(KermitPacketFooter);
constexpr size_t kNormalLengthBase = 3;
constexpr size_t kExtHeaderLength = sizeof(KermitPacketExtHeader);
constexpr size_t kExtOverhead = kExtHeaderLength + sizeof(KermitPacketFooter);
constexpr size_t kExtLengthBase = 95;
constexpr size_t kPacketCapacity = KERMIT_MAX_EXT_PACKET_LENGTH + kExtOverhead;

constexpr size_t kInitDataLength = sizeof(KermitInitPacket);
// A data packet must hold at least one byte even when that byte needs a
// prefix, with room left for the check.
constexpr uint32_t kMinExtPacketLength = 3;
// The file-name packet is the longest normal packet after the Send-Init.
constexpr uint32_t kMinPacketLength = kFileNameLength + kNormalLengthBase;
// Every file byte may need a prefix, and the extended length counts the check.
constexpr size_t file_bytes_per_packet(uint32_t max_ext_packet_length) {
    return (max_ext_packet_length - 1) / 2;
}
constexpr size_t kReadCapacity = file_bytes_per_packet(KERMIT_MAX_EXT_PACKET_LENGTH);

constexpr uint8_t tochar(uint32_t value) { return static_cast<uint8_t>(value + 32); }
constexpr uint32_t unchar(uint8_t character) { return static_cast<uint8_t>(character - 32); }
constexpr uint8_t ctl(uint8_t character) { return character ^ 64; }

constexpr uint8_t block_check(uint32_t sum) { return tochar((sum + ((sum & 0xC0) >> 6)) & 0x3F); }

uint32_t sum_of(const uint8_t *bytes, size_t count) {
    uint32_t sum = 0;
    for(size_t i = 0; i < count; i++) sum += bytes[i];
    return sum;
}

// Bits 5 and 6 both clear is a control character with or without the eighth
// bit; DEL is the other one a line may eat.
constexpr bool needs_prefix(uint8_t byte) { return (byte & 0x60) == 0 || byte == 0x7F; }

struct KermitPacket {
    uint8_t *data;
    int32_t sz;  // 0: none held
};

struct KermitRx {
    uint8_t contents[KERMIT_MAX_PACKET_LENGTH];
    size_t received;
    uint8_t type;
    KermitPacketState state;
    uint8_t seq;
    size_t len;  // data bytes still expected
    uint32_t sum;
    uint8_t checksum;
};

}  // namespace

struct Kermit {
    uint32_t max_packet_length;
    uint32_t max_ext_packet_length;
    uint8_t seq_counter;
    const KermitIo *io;
    void *io_context;
    KermitRx rx;
    KermitPacket last_packet;
    uint8_t *read_buffer;
    KermitFileTransferState file_transfer_state;
};

namespace {

bool kermit_send_held_packet(Kermit *kermit) {
    const size_t size = static_cast<size_t>(kermit->last_packet.sz);
    const size_t written = kermit->io->comms_send(kermit->io_context, kermit->last_packet.data, size);
    if(written == size) return true;
    kermit->last_packet.sz = 0;
    return false;
}

uint8_t kermit_next_seq(Kermit *kermit) {
    const uint8_t seq = kermit->seq_counter;
    kermit->seq_counter = static_cast<uint8_t>((seq + 1) % kSequenceModulo);
    return seq;
}

// `data` is already encoded.
bool kermit_send_packet(Kermit *kermit, KermitPacketType type, const uint8_t *data, size_t length) {
    quor_check(length + kNormalLengthBase <= kermit->max_packet_length);
    const KermitPacketHeader header{kMark, tochar(static_cast<uint32_t>(length + kNormalLengthBase)),
                                    tochar(kermit_next_seq(kermit)), static_cast<uint8_t>(type)};
    // The check covers everything after the mark.
    const uint32_t sum = header.length + header.seq + header.type + sum_of(data, length);
    const KermitPacketFooter footer{block_check(sum), kEnd};
    uint8_t *packet = kermit->last_packet.data;
    memcpy(packet, &header, sizeof header);
    if(length != 0) memcpy(packet + sizeof header, data, length);
    memcpy(packet + sizeof header + length, &footer, sizeof footer);
    kermit->last_packet.sz = static_cast<int32_t>(length + kNormalOverhead);
    return kermit_send_held_packet(kermit);
}

// The caller has encoded the data into the held packet's buffer, after the
// header's place.
bool kermit_send_ext_packet(Kermit *kermit, KermitPacketType type, size_t length) {
    quor_check(length + 1 <= kermit->max_ext_packet_length);
    const size_t extended_length = length + 1;
    KermitPacketExtHeader header{kMark,
                                 tochar(0),
                                 tochar(kermit_next_seq(kermit)),
                                 static_cast<uint8_t>(type),
                                 tochar(static_cast<uint32_t>(extended_length / kExtLengthBase)),
                                 tochar(static_cast<uint32_t>(extended_length % kExtLengthBase)),
                                 0};
    const uint32_t header_sum = header.blank + header.seq + header.type + header.length1 + header.length2;
    header.header_checksum = block_check(header_sum);
    uint8_t *packet = kermit->last_packet.data;
    const uint32_t sum = header_sum + header.header_checksum + sum_of(packet + kExtHeaderLength, length);
    const KermitPacketFooter footer{block_check(sum), kEnd};
    memcpy(packet, &header, sizeof header);
    memcpy(packet + kExtHeaderLength + length, &footer, sizeof footer);
    kermit->last_packet.sz = static_cast<int32_t>(length + kExtOverhead);
    return kermit_send_held_packet(kermit);
}

size_t kermit_encode(const uint8_t *bytes, size_t count, uint8_t *out) {
    size_t length = 0;
    for(size_t i = 0; i < count; i++) {
        const uint8_t byte = bytes[i];
        if(needs_prefix(byte)) {
            out[length++] = kControlPrefix;
            out[length++] = ctl(byte);
        } else if(byte == kControlPrefix) {
            out[length++] = kControlPrefix;
            out[length++] = kControlPrefix;
        } else {
            out[length++] = byte;
        }
    }
    return length;
}

bool kermit_send_init(Kermit *kermit, uint8_t timeout_seconds) {
    const KermitInitPacket init{
        .maxl = tochar(KERMIT_MAX_PACKET_LENGTH),
        .timo = tochar(timeout_seconds),
        .npad = tochar(0),
        .padc = ctl(0),
        .eol = tochar(kEnd),
        .qctl = kControlPrefix,
        .ebq = 'N',  // no eighth-bit prefixing
        .bct = '1',
        .rpt = ' ',  // no repeat counts
        .capas = tochar(2),  // long packets
        .wslots = tochar(0),
        .maxlx1 = tochar(KERMIT_MAX_EXT_PACKET_LENGTH / kExtLengthBase),
        .maxlx2 = tochar(KERMIT_MAX_EXT_PACKET_LENGTH % kExtLengthBase),
    };
    return kermit_send_packet(kermit, KermitPacketTypeInit, reinterpret_cast<const uint8_t *>(&init), sizeof init);
}

bool kermit_send_next_data(Kermit *kermit) {
    const size_t wanted = file_bytes_per_packet(kermit->max_ext_packet_length);
    const size_t count = kermit->io->src_file_read(kermit->io_context, kermit->read_buffer, wanted);
    if(count == KERMIT_IO_READ_ERROR || count > wanted) {
        QUOR_LOG_E(kTag, "File read error");
        return false;
    }
    if(count == 0) {
        QUOR_LOG_I(kTag, "EOF packet");
        kermit->file_transfer_state = KermitFileTransferStateSendFileEof;
        return kermit_send_packet(kermit, KermitPacketTypeEof, nullptr, 0);
    }
    const size_t length = kermit_encode(kermit->read_buffer, count, kermit->last_packet.data + kExtHeaderLength);
    return kermit_send_ext_packet(kermit, KermitPacketTypeData, length);
}

// The receiver's parameters: the first 13 fields are the ones this sender
// knows; a receiver that announces more (attributes, locking shifts, ...) is
// still a receiver it can talk to.
bool kermit_accept_params(Kermit *kermit, const uint8_t *data, size_t length) {
    if(length < kInitDataLength) {
        QUOR_LOG_E(kTag, "Invalid ACK packet size: %ld", static_cast<long>(length));
        return false;
    }
    KermitInitPacket params;
    memcpy(&params, data, sizeof params);
    uint32_t max_length = unchar(params.maxl);
    uint32_t max_ext_length = unchar(params.maxlx1) * kExtLengthBase + unchar(params.maxlx2);
    if(max_length > KERMIT_MAX_PACKET_LENGTH) max_length = KERMIT_MAX_PACKET_LENGTH;
    if(max_ext_length > KERMIT_MAX_EXT_PACKET_LENGTH) max_ext_length = KERMIT_MAX_EXT_PACKET_LENGTH;
    if(max_length < kMinPacketLength || max_ext_length < kMinExtPacketLength) {
        QUOR_LOG_E(kTag, "Receiver's packets too short: max len %ld, max ext len %ld",
                   static_cast<long>(max_length), static_cast<long>(max_ext_length));
        return false;
    }
    kermit->max_packet_length = max_length;
    kermit->max_ext_packet_length = max_ext_length;
    QUOR_LOG_I(kTag, "Established max len: %ld, max ext len: %ld", static_cast<long>(max_length),
               static_cast<long>(max_ext_length));
    return true;
}

bool kermit_process_ack(Kermit *kermit, const uint8_t *data, size_t length) {
    kermit->last_packet.sz = 0;
    switch(kermit->file_transfer_state) {
    case KermitFileTransferStateSyncParams:
        if(!kermit_accept_params(kermit, data, length)) return false;
        kermit->file_transfer_state = KermitFileTransferStateSendFileData;
        return kermit_send_packet(kermit, KermitPacketTypeFile, reinterpret_cast<const uint8_t *>(kFileName),
                                  kFileNameLength);
    case KermitFileTransferStateSendFileData:
        return kermit_send_next_data(kermit);
    case KermitFileTransferStateSendFileEof:
        kermit->file_transfer_state = KermitFileTransferStateSendBreak;
        return kermit_send_packet(kermit, KermitPacketTypeBreak, nullptr, 0);
    case KermitFileTransferStateSendBreak:
        kermit->file_transfer_state = KermitFileTransferStateDone;
        QUOR_LOG_I(kTag, "File transfer done");
        return true;
    default:
        QUOR_LOG_E(kTag, "Invalid state for ACK packet: %d", kermit->file_transfer_state);
        return false;
    }
}

bool kermit_process_packet(Kermit *kermit) {
    KermitRx &rx = kermit->rx;
    if((rx.seq + 1) % kSequenceModulo != kermit->seq_counter) {
        QUOR_LOG_E(kTag, "Broken sequencing");
        return false;
    }
    switch(rx.type) {
    case KermitPacketTypeNak:
        if(kermit->last_packet.sz == 0) {
            QUOR_LOG_E(kTag, "NAK received with no packet to retransmit");
            return false;
        }
        QUOR_LOG_W(kTag, "NAK received, retransmitting last packet");
        return kermit_send_held_packet(kermit);
    case KermitPacketTypeAck:
        return kermit_process_ack(kermit, rx.contents, rx.received);
    default:
        QUOR_LOG_E(kTag, "Unsupported packet type: '%c' (%02xh)", rx.type, rx.type);
        return false;
    }
}

bool kermit_rx_fail(KermitRx &rx) {
    rx.state = KermitPacketStateError;
    return false;
}

bool kermit_feed_byte(Kermit *kermit, uint8_t byte) {
    KermitRx &rx = kermit->rx;
    switch(rx.state) {
    case KermitPacketStateWaitMark:
        if(byte == kMark) rx.state = KermitPacketStateWaitLen;
        return true;
    case KermitPacketStateWaitLen: {
        const uint32_t length = unchar(byte);
        if(length > kermit->max_packet_length) {
            QUOR_LOG_E(kTag, "Invalid packet length: %u > %lu", static_cast<unsigned>(length),
                       static_cast<unsigned long>(kermit->max_packet_length));
            return kermit_rx_fail(rx);
        }
        if(length < kNormalLengthBase) {
            QUOR_LOG_E(kTag, "Invalid packet length: %u < 3", static_cast<unsigned>(length));
            return kermit_rx_fail(rx);
        }
        rx.len = length - kNormalLengthBase;
        rx.received = 0;
        rx.sum = byte;
        rx.state = KermitPacketStateWaitSeq;
        return true;
    }
    case KermitPacketStateWaitSeq:
        rx.seq = static_cast<uint8_t>(unchar(byte));
        rx.sum += byte;
        rx.state = KermitPacketStateWaitType;
        return true;
    case KermitPacketStateWaitType:
        rx.type = byte;
        rx.sum += byte;
        rx.state = rx.len != 0 ? KermitPacketStateWaitContents : KermitPacketStateWaitChecksum;
        return true;
    case KermitPacketStateWaitContents:
        if(byte == kEnd) {
            QUOR_LOG_E(kTag, "Invalid end of packet");
            return kermit_rx_fail(rx);
        }
        rx.contents[rx.received++] = byte;
        rx.sum += byte;
        if(--rx.len == 0) rx.state = KermitPacketStateWaitChecksum;
        return true;
    case KermitPacketStateWaitChecksum:
        rx.checksum = byte;
        rx.state = KermitPacketStateWaitEnd;
        return true;
    case KermitPacketStateWaitEnd: {
        if(byte != kEnd) {
            QUOR_LOG_E(kTag, "Invalid end of packet");
            return kermit_rx_fail(rx);
        }
        rx.state = KermitPacketStateWaitMark;
        if(block_check(rx.sum) != rx.checksum) {
            // The peer's retransmission, or the caller's time-out, takes over.
            QUOR_LOG_E(kTag, "Checksum mismatch");
            return true;
        }
        return kermit_process_packet(kermit);
    }
    case KermitPacketStateError:
    default:
        QUOR_LOG_E(kTag, "Error state");
        QUOR_LOG_E(kTag, "Invalid state: %d", rx.state);
        return false;
    }
}

}  // namespace

Kermit *kermit_alloc(const KermitIo *io, void *context) {
    quor_check(io != nullptr);
    Kermit *kermit = static_cast<Kermit *>(malloc(sizeof(Kermit)));
    kermit->io = io;
    kermit->io_context = context;
    kermit->last_packet.data = static_cast<uint8_t *>(malloc(kPacketCapacity));
    kermit->read_buffer = static_cast<uint8_t *>(malloc(kReadCapacity));
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(Kermit *kermit) {
    quor_check(kermit != nullptr);
    free(kermit->read_buffer);
    free(kermit->last_packet.data);
    free(kermit);
}

bool kermit_start(Kermit *kermit, uint8_t timeout_seconds) {
    quor_check(kermit != nullptr);
    quor_check(kermit->file_transfer_state == KermitFileTransferStateIdle);
    kermit->file_transfer_state = KermitFileTransferStateSyncParams;
    return kermit_send_init(kermit, timeout_seconds);
}

bool kermit_feed_serial_data(Kermit *kermit, const uint8_t *data, size_t length) {
    quor_check(kermit != nullptr);
    quor_check(data != nullptr);
    quor_check(length != 0);
    for(size_t i = 0; i < length; i++) {
        if(!kermit_feed_byte(kermit, data[i])) return false;
    }
    return true;
}

bool kermit_is_active(const Kermit *kermit) {
    quor_check(kermit != nullptr);
    return kermit->file_transfer_state != KermitFileTransferStateDone;
}

void kermit_reset_state(Kermit *kermit) {
    quor_check(kermit != nullptr);
    kermit->max_packet_length = KERMIT_MAX_PACKET_LENGTH;
    kermit->max_ext_packet_length = KERMIT_MAX_EXT_PACKET_LENGTH;
    kermit->seq_counter = 0;
    kermit->last_packet.sz = 0;
    memset(&kermit->rx, 0, sizeof kermit->rx);
    kermit->rx.state = KermitPacketStateWaitMark;
    kermit->file_transfer_state = KermitFileTransferStateIdle;
}
