// The card driver over the command layer: bring-up of an eMMC device or an
// SD card, and block transfers by the internal DMA with completion from the
// SDMMC1 interrupt.
#include "hal/sdmmc/sdmmc.h"

#include <string.h>

#include "hal/clock/clock.h"
#include "hal/gpio/gpio.h"
#include "hal/sdmmc/internal/sdmmc_commands.h"
#include "mcu/mcu.h"
#include "mcu/regs/sdmmc.h"
#include "lib/toolbox/precise_timer/precise_timer.h"
#include "quor/core/check/check.h"
#include "quor/core/event_flag/event_flag.h"
#include "quor/core/log/log.h"
#include "quor/core/thread/thread.h"

using namespace sdmmc_commands;

namespace {

constexpr const char *kTag = "QuorHalSDMMC";

// PLL1's P output, which the clock tree runs at the core's clock.
constexpr uint32_t kKernelClockHz = QUOR_HAL_CLOCK_CORE_HZ;
// The card clock is the kernel clock divided by twice the divider. A 160 MHz kernel clock, for
// example, gives 200 and so 160 MHz / 400 = 400 kHz.
constexpr uint32_t kIdentificationDivider = kKernelClockHz / 800'000;  // about 400 kHz
// SD cards stay at default speed (nothing here switches them higher), where
// they take at most 25 MHz whatever their speed class says.
constexpr uint32_t kSdDefaultSpeedHz = 25'000'000;
// Rounded up, so that the card clock never lands above the limit; zero means the kernel clock goes
// through undivided. With 160 MHz the sum gives 4, hence 160 / 8 = 20 MHz, where a divider of 3
// would give 26.7 MHz.
constexpr uint32_t kSdDivider =
    kKernelClockHz <= kSdDefaultSpeedHz ? 0 : (kKernelClockHz + 2 * kSdDefaultSpeedHz - 1) / (2 * kSdDefaultSpeedHz);
constexpr uint32_t kMmcHighSpeedHz = 52'000'000;
// Twice the limit is 104 MHz, so the quotient plus one keeps the card at or below 52 MHz: 160 MHz
// gives 1 + 1 = 2, hence 40 MHz. A zero here also makes mmc_config_speed leave out the dual data
// rate.
constexpr uint32_t kMmcHighSpeedDivider = kKernelClockHz > kMmcHighSpeedHz ? kKernelClockHz / 104'000'000 + 1 : 0;
static_assert(kIdentificationDivider > 0 && kIdentificationDivider <= SDMMC_CLKCR_CLKDIV_MASK);

constexpr uint32_t kMmcOperatingConditions = 0xC0FF8000u;  // sector mode, 2.7 V to 3.6 V
constexpr uint32_t kSdOperatingConditions = 0xC1100000u;   // high capacity, 3.2 V to 3.4 V
constexpr uint32_t kOcrPowerUpDone = 1u << 31;
constexpr uint32_t kOcrCardCapacity = 1u << 30;
constexpr uint32_t kMaxPolls = 0xFFFF;
constexpr uint16_t kMmcRelativeAddress = 2;
constexpr uint32_t kBlockSize = 512;
constexpr uint32_t kSetUpTimeoutUs = 5'000'000;
constexpr uint32_t kTransferState = 4;
// Timeouts are multiplied by 1000 into 32-bit microseconds before they reach the precise timer;
// the largest one allowed becomes 26,000,000, which fits.
constexpr size_t kMaxTimeoutMs = 26'000;

// EXT_CSD bytes.
constexpr size_t kExtBusWidth = 183;
constexpr size_t kExtHsTiming = 185;
constexpr size_t kExtPowerClass = 187;
constexpr size_t kExtRevision = 192;
constexpr size_t kExtDeviceType = 196;
constexpr size_t kExtPowerClassHighSpeed = 200;
constexpr size_t kExtPowerClassNormal = 201;
constexpr size_t kExtSectorCount = 212;
constexpr size_t kExtPowerClassDdr = 238;
constexpr uint8_t kDeviceTypeHighSpeed = 1u << 1;
constexpr uint8_t kDeviceTypeDdr = 1u << 2;

constexpr uint8_t kPinAlternateFunction = 12;
const QuorHalGpio kPins[] = {
    {QuorHalGpioPortC, 12},  // clock
    {QuorHalGpioPortD, 2},   // command
    {QuorHalGpioPortC, 8},  {QuorHalGpioPortC, 9}, {QuorHalGpioPortC, 10}, {QuorHalGpioPortC, 11},  // data 0-3
};

constexpr uint32_t kIrqPriority = 6;
// Both directions together, for masking everything off. dma_transfer unmasks only the FIFO error
// that belongs to its own direction.
constexpr uint32_t kDataInterrupts =
    SDMMC_STAR_DCRCFAIL | SDMMC_STAR_DTIMEOUT | SDMMC_STAR_TXUNDERR | SDMMC_STAR_RXOVERR | SDMMC_STAR_DATAEND;
constexpr uint32_t kDataErrorFlags = SDMMC_STAR_DCRCFAIL | SDMMC_STAR_DTIMEOUT | SDMMC_STAR_TXUNDERR | SDMMC_STAR_RXOVERR;

struct CardCSDInfo {
    uint8_t csd_structure;
    uint8_t spec_version;  // eMMC only
    uint8_t taac;
    uint8_t nsac;
    uint8_t max_bus_clock;
    uint16_t card_command_classes;
    uint8_t read_block_length;
    uint32_t device_size;
    uint8_t device_size_multiplier;
    bool permanent_write_protect;
    bool temporary_write_protect;
};

struct CardStatus {
    uint8_t data_bus_width;
    bool secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
};

// What bring-up learned about the one card. The raw registers are read first and decoded into
// `csd` and `info` afterwards. `ext_csd_reg` is a cached copy from the last read_ext_csd:
// mmc_switch does not refresh it, so a byte just written there still shows its old value.
// `bus_width` follows the controller's data width and is used to pick power classes and switch
// values.
struct SdMmc {
    CardCSDInfo csd;
    CardStatus status;
    QuorHalSdInfo info;
    uint32_t card_rca;
    bool card_alive;
    alignas(4) uint8_t ext_csd_reg[512];
    uint32_t cid_words[4];
    uint32_t csd_words[4];
    unsigned bus_width;
};

// The state is the enabled bit plus one bit for direction and size, or zero when no transfer runs.
// The interrupt handler reads from it whether a stop command is due, and clears it to mark the end
// of the transfer.
enum : uint32_t {
    SdMmcDmaStateEnabled = 1,
    SdMmcDmaStateRxMulti = 2,
    SdMmcDmaStateRxSingle = 4,
    SdMmcDmaStateTxMulti = 8,
    SdMmcDmaStateTxSingle = 16,
};

enum : uint32_t {
    SdMmcDmaEventComplete = 1,
    SdMmcDmaEventError = 2,
};
constexpr uint32_t kDmaEvents = SdMmcDmaEventComplete | SdMmcDmaEventError;

// Shared by a transfer and the interrupt handler.
struct SdMmcDmaContext {
    volatile uint32_t state;
    volatile uint32_t hal_error;
    QuorEventFlag *event;           // with the scheduler
    volatile uint32_t event_flags;  // without it
};

SdMmc sd;
SdMmcDmaContext dma;
// Chooses how the end of a transfer is signalled: through the kernel's event flag, or through an
// atomic word that the waiting code polls.
bool have_scheduler;
// Holds the vector found by begin_transfers until end_transfers puts it back. The two must come
// strictly in pairs: a second begin would save this driver's own handler and lose the earlier one.
McuVectorHandler previous_vector;

uint16_t rca() { return static_cast<uint16_t>(sd.card_rca); }
bool is_mmc() { return sd.info.type == QuorHalSdTypeMMCLowCapacity || sd.info.type == QuorHalSdTypeMMCHighCapacity; }
// These two types take a byte address in read and write commands, while the high-capacity types
// take a block number. dma_transfer converts accordingly.
bool byte_addressed() { return sd.info.type == QuorHalSdTypeSC || sd.info.type == QuorHalSdTypeMMCLowCapacity; }

// Bits `high` to `low` of a 128-bit register given as four words, most
// significant first.
uint32_t field(const uint32_t (&words)[4], unsigned high, unsigned low) {
    uint32_t value = 0;
    // Counting from high + 1 and decrementing in the test lets the loop reach bit 0 without the
    // unsigned counter wrapping. A field may cross words: bits 73 to 62 take ten bits from
    // words[1] and then two from words[2]. The result holds at most 32 bits.
    for(unsigned bit = high + 1; bit-- > low;) value = value << 1 | ((words[3 - bit / 32] >> (bit % 32)) & 1u);
    return value;
}

// The same for a register sent as bytes, most significant first.
template <size_t N>
uint32_t byte_field(const uint8_t (&bytes)[N], unsigned high, unsigned low) {
    uint32_t value = 0;
    // Bit 0 is the lowest bit of the last byte. In an 8-byte register, bit 50 has 50 / 8 = 6, so
    // it is bit 2 of bytes[1].
    for(unsigned bit = high + 1; bit-- > low;) value = value << 1 | ((bytes[N - 1 - bit / 8] >> (bit % 8)) & 1u);
    return value;
}

// The largest 22-bit device size reaches this limit: (0x3FFFFF + 1) * 1024 is 2^32, one more than
// 32 bits hold, and would otherwise become zero.
uint32_t clamped_blocks(uint64_t blocks) { return blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks); }

// ---- Identification ----

void set_up_pins_and_clock() {
    for(const QuorHalGpio &pin : kPins) {
        quor_hal_gpio_init_ex(&pin, QuorHalGpioModeAltFunctionPushPull, QuorHalGpioPullNo, QuorHalGpioSpeedMedium,
                              kPinAlternateFunction);
    }
    // The clock registers are shared with every other driver.
    QUOR_CRITICAL_ENTER();
    mcu_set_bits(RCC_CCIPR2, RCC_CCIPR2_SDMMCSEL);
    mcu_set_bits(RCC_AHB2ENR1, RCC_AHB2ENR1_SDMMC1EN);
    QUOR_CRITICAL_EXIT();
}

// Both the eMMC and the SD attempt start here, because identification needs the slow clock and a
// single data line, whatever an earlier attempt left in the controller. Interrupts are masked and
// old flags cleared first, so nothing from before is taken for a result of the new commands.
void start_identification_clock() {
    mcu_write32(MCU_SDMMC1_BASE + SDMMC_MASKR, 0);
    mcu_write32(MCU_SDMMC1_BASE + SDMMC_ICR, SDMMC_ICR_STATIC_FLAGS);
    controller_init(ClockConfig{kIdentificationDivider, 1, false, false});
    sd.bus_width = 1;
    controller_power_on();
    // A card needs 74 clocks after power-up before its first command.
    constexpr uint32_t kCardClockHz = kKernelClockHz / (2 * kIdentificationDivider);
    // 74 clocks in microseconds: at 400 kHz this is 74,000,000 / 400,000 = 185.
    quor_delay_us(74'000'000u / kCardClockHz);
}

// Needs the card type to be known already, since the two layouts differ, and for eMMC also a
// loaded EXT_CSD, whose revision decides the base year. A year field of 10 means 2023 with
// revision 8, but 2007 with revision 4.
void decode_cid() {
    const uint32_t(&cid)[4] = sd.cid_words;
    QuorHalSdInfo &info = sd.info;
    info.manufacturer_id = static_cast<uint8_t>(field(cid, 127, 120));
    uint32_t revision = 0;
    if(is_mmc()) {
        // An eMMC device has a one-byte OEM id and six characters of name.
        info.oem_id[0] = static_cast<char>(field(cid, 111, 104));
        revision = field(cid, 55, 48);
        info.product_serial_number = field(cid, 47, 16);
        info.manufacturing_month = static_cast<uint8_t>(field(cid, 15, 12));
        // Counted from 2013 by devices of EXT_CSD revision 5 and later.
        info.manufacturing_year =
            static_cast<uint16_t>(field(cid, 11, 8) + (sd.ext_csd_reg[kExtRevision] > 4 ? 2013 : 1997));
    } else {
        info.oem_id[0] = static_cast<char>(field(cid, 119, 112));
        info.oem_id[1] = static_cast<char>(field(cid, 111, 104));
        revision = field(cid, 63, 56);
        info.product_serial_number = field(cid, 55, 24);
        info.manufacturing_month = static_cast<uint8_t>(field(cid, 11, 8));
        // SD cards have an eight-bit year counted from 2000, so a field of 23 gives 2023.
        info.manufacturing_year = static_cast<uint16_t>(field(cid, 19, 12) + 2000);
    }
    // The five characters run downwards from bits 103-96 to bits 71-64, at the same place in both
    // layouts.
    for(unsigned i = 0; i < 5; i++) info.product_name[i] = static_cast<char>(field(cid, 103 - 8 * i, 96 - 8 * i));
    // One nibble each: a revision byte of 0x12 reads as 1.2.
    info.product_revision_major = static_cast<uint8_t>(revision >> 4);
    info.product_revision_minor = static_cast<uint8_t>(revision & 0xFu);
}

// Capacity in blocks of 512 bytes, which transfer() uses as its upper bound. Each type keeps its
// size in a different form, so the type and the registers it relies on must be filled in before
// the call.
uint32_t block_count() {
    const CardCSDInfo &csd = sd.csd;
    switch(sd.info.type) {
    case QuorHalSdTypeSC:
    case QuorHalSdTypeMMCLowCapacity:
        // The shift turns the size into bytes and the final >> 9 into blocks. A device size of
        // 3751, multiplier 7 and block length 10 give 3752 << 19 >> 9 = 3,842,048 blocks. The
        // 64-bit start is needed: 4096 << 20 already overflows 32 bits.
        return clamped_blocks((uint64_t{csd.device_size} + 1) << (csd.device_size_multiplier + 2 + csd.read_block_length) >> 9);
    case QuorHalSdTypeHCXC:
        // The size field counts units of 512 KiB, which are 1024 blocks each.
        return clamped_blocks((uint64_t{csd.device_size} + 1) * 1024);
    case QuorHalSdTypeMMCHighCapacity: {
        uint32_t sectors = 0;
        // The count is stored least significant byte first, so it is gathered from byte 215 down
        // to 212. Bytes 00 00 E9 00 give 0x00E90000, or 15,269,888 sectors.
        for(unsigned i = 4; i-- > 0;) sectors = sectors << 8 | sd.ext_csd_reg[kExtSectorCount + i];
        return sectors;
    }
    }
    quor_crash("Unknown SD/MMC type");
}

void decode_csd_and_info() {
    const uint32_t(&words)[4] = sd.csd_words;
    CardCSDInfo &csd = sd.csd;
    csd.csd_structure = static_cast<uint8_t>(field(words, 127, 126));
    csd.spec_version = static_cast<uint8_t>(field(words, 125, 122));
    csd.taac = static_cast<uint8_t>(field(words, 119, 112));
    csd.nsac = static_cast<uint8_t>(field(words, 111, 104));
    csd.max_bus_clock = static_cast<uint8_t>(field(words, 103, 96));
    csd.card_command_classes = static_cast<uint16_t>(field(words, 95, 84));
    csd.read_block_length = static_cast<uint8_t>(field(words, 83, 80));
    // High-capacity SD cards use a wider 22-bit size field. It overlaps the bits where the other
    // types keep the multiplier, so for them the multiplier decoded next means nothing, and
    // block_count does not use it.
    csd.device_size = sd.info.type == QuorHalSdTypeHCXC ? field(words, 69, 48) : field(words, 73, 62);
    csd.device_size_multiplier = static_cast<uint8_t>(field(words, 49, 47));
    csd.permanent_write_protect = field(words, 13, 13) != 0;
    csd.temporary_write_protect = field(words, 12, 12) != 0;
    // The CID comes before the block count only by convention, but both need sd.info.type, which
    // the power-on step has set.
    decode_cid();
    sd.info.logical_block_count = block_count();
    sd.info.logical_block_size = kBlockSize;
}

// Polls the card status until the card is ready for data, collecting the
// switch error that the first status after a CMD6 carries.
Error wait_ready_for_data(bool *switch_error) {
    uint32_t seen = 0;
    for(uint32_t poll = 0; poll < kMaxPolls; poll++) {
        uint32_t status = 0;
        const Error error = send_status(rca(), &status);
        if(error != kNone) return error;
        // The card clears the switch error once it has reported it, so a later poll would no
        // longer show it. Gathering the bits of every status keeps an error that came before the
        // card was ready.
        seen |= status;
        if(status & kStatusReadyForData) {
            if(switch_error != nullptr) *switch_error = (seen & kStatusSwitchError) != 0;
            return kNone;
        }
    }
    return bit(QuorHalSdErrorTimeout);
}

// Reads the status at least once before looking at the deadline, so a card that is already in the
// transfer state succeeds even with a timeout of zero. A failed status command ends the wait at
// once and is returned as it is.
Error wait_for_transfer_state(uint32_t timeout_us) {
    const PreciseTimer deadline = precise_timer_create(timeout_us);
    for(;;) {
        uint32_t status = 0;
        const Error error = send_status(rca(), &status);
        if(error != kNone) return error;
        if(card_state(status) == kTransferState) return kNone;
        if(precise_timer_is_expired(deadline)) {
            quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_get_card_state failed");
            return bit(QuorHalSdErrorTimeout);
        }
    }
}

// ---- eMMC ----

Error mmc_power_on() {
    Error error = go_idle_state();
    if(error != kNone) return error;
    uint32_t ocr = 0;
    // The device keeps the power-up bit clear while it is still starting, so the command is
    // repeated, at most 65,535 times. A command that gets no proper answer ends the attempt
    // immediately, which is how an SD card in the slot is told apart.
    for(uint32_t poll = 0;; poll++) {
        if(poll == kMaxPolls) return bit(QuorHalSdErrorInvalidVoltRange);
        error = send_op_cond(kMmcOperatingConditions, &ocr);
        if(error != kNone) return error;
        if(ocr & kOcrPowerUpDone) break;
    }
    // The whole top byte is compared: power-up done plus sector mode. An answer of 0xC0FF8080 is
    // high capacity, 0x80FF8080 is low capacity and will be addressed in bytes.
    if((ocr >> 24) == 0xC0u) {
        quor_log_print_format(QuorLogLevelDebug, kTag, "Found high capacity MMC");
        sd.info.type = QuorHalSdTypeMMCHighCapacity;
    } else {
        quor_log_print_format(QuorLogLevelDebug, kTag, "Found low capacity MMC");
        sd.info.type = QuorHalSdTypeMMCLowCapacity;
    }
    return kNone;
}

// The order follows the device's states. The CID is asked for before an address exists, the CSD
// can only be read before the device is selected, and the EXT_CSD, which comes as a data block,
// only after. Decoding waits until all three registers are in, and the first error skips the
// remaining steps.
Error mmc_identify() {
    uint32_t status = 0;
    Error error = all_send_cid(sd.cid_words);
    if(error == kNone) error = set_relative_address(kMmcRelativeAddress);
    if(error == kNone) {
        // For eMMC the host picks the address, so it is recorded once the device has accepted it;
        // the commands that follow take it from rca().
        sd.card_rca = kMmcRelativeAddress;
        error = send_csd(rca(), sd.csd_words);
    }
    if(error == kNone) error = select_card(rca());
    if(error == kNone) error = send_status(rca(), &status);
    if(error == kNone) error = read_ext_csd(sd.ext_csd_reg);
    if(error != kNone) return error;
    decode_csd_and_info();
    return send_status(rca(), &status);
}

Error init_mmc() {
    start_identification_clock();
    Error error = mmc_power_on();
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_mmc_power_on failed with error 0x%08x", static_cast<unsigned>(error));
        return error;
    }
    error = mmc_identify();
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_mmc_init_card failed with error 0x%08x", static_cast<unsigned>(error));
        return error;
    }
    error = set_block_length(kBlockSize);
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "SDMMC_CmdBlockLength failed with error 0x%08x", static_cast<unsigned>(error));
    }
    return error;
}

enum class PowerMode { Normal, HighSpeed, DualDataRate };

// Every change of bus width, speed or data rate first takes the power class
// that the new mode needs.
Error update_power_class(unsigned width, PowerMode mode) {
    // The table asks for nothing extra on a single data line.
    if(width == 1) return kNone;
    const size_t source = mode == PowerMode::Normal      ? kExtPowerClassNormal
                          : mode == PowerMode::HighSpeed ? kExtPowerClassHighSpeed
                                                         : kExtPowerClassDdr;
    const uint8_t classes = sd.ext_csd_reg[source];
    // Each table byte holds two classes, the high nibble for eight lines and the low one for four.
    // A byte of 0x21 means class 2 at width 8 and class 1 at width 4.
    const uint8_t wanted = width == 8 ? classes >> 4 : classes & 0x0Fu;
    if(wanted == (sd.ext_csd_reg[kExtPowerClass] & 0x0Fu)) return kNone;
    Error error = switch_ext_csd(kExtPowerClass, wanted);
    if(error == kNone) error = wait_ready_for_data(nullptr);
    // Reloads the cached registers, so that the comparison above sees the class now in force when
    // the next mode change asks.
    if(error == kNone) error = read_ext_csd(sd.ext_csd_reg);
    return error;
}

// Writes an EXT_CSD byte and waits for the device to take it.
Error mmc_switch(uint8_t index, uint8_t value, Error refused) {
    Error error = switch_ext_csd(index, value);
    bool switch_error = false;
    if(error == kNone) error = wait_ready_for_data(&switch_error);
    // CMD6 itself is answered before the device has judged the value; a refusal only shows in the
    // status afterwards. The caller chooses which error stands for it, while a failed command or a
    // timeout keeps its own.
    if(error == kNone && switch_error) error = refused;
    return error;
}

// The device changes its width first and the controller follows only once that succeeded, as data
// sent at differing widths could not be received. An unsupported width is refused before any
// command goes out.
Error mmc_wide_bus(unsigned width) {
    uint8_t value = 0;
    switch(width) {
    case 8:
        value = 2;
        break;
    case 4:
        value = 1;
        break;
    case 1:
        value = 0;
        break;
    default:
        return bit(QuorHalSdErrorParam);
    }
    Error error = update_power_class(width, PowerMode::Normal);
    if(error == kNone) error = mmc_switch(kExtBusWidth, value, bit(QuorHalSdErrorGeneralUnknownErr));
    if(error != kNone) return error;
    set_bus_width(width);
    sd.bus_width = width;
    return kNone;
}

Error mmc_high_speed() {
    if(sd.ext_csd_reg[kExtHsTiming] == 1) return kNone;
    Error error = update_power_class(sd.bus_width, PowerMode::HighSpeed);
    if(error == kNone) error = mmc_switch(kExtHsTiming, 1, bit(QuorHalSdErrorUnsupportedFeature));
    if(error != kNone) return error;
    // The clock is raised only after the device has confirmed the new timing. controller_init
    // takes a complete configuration, so the bus width in use has to be handed over again.
    controller_init(ClockConfig{kMmcHighSpeedDivider, sd.bus_width, false, true});
    sd.info.speed = QuorHalSdSpeedHigh;
    return kNone;
}

// Runs after mmc_high_speed, on a bus of four or eight lines. The same EXT_CSD byte that holds the
// width also holds the data rate: 5 is four lines and 6 is eight lines, both at dual rate. The
// controller switches over last, once the device has agreed.
Error mmc_dual_data_rate() {
    const uint8_t value = sd.bus_width == 8 ? 6 : 5;
    if(sd.ext_csd_reg[kExtBusWidth] == value) return kNone;
    Error error = update_power_class(sd.bus_width, PowerMode::DualDataRate);
    if(error == kNone) error = mmc_switch(kExtBusWidth, value, bit(QuorHalSdErrorUnsupportedFeature));
    if(error != kNone) return error;
    set_dual_data_rate();
    return kNone;
}

// Picks the fastest mode both sides manage. A device type of 0x57 has the dual-rate bit and takes
// the first branch on a wide bus; 0x03 has only the high-speed bit and takes the second. With
// neither bit the timing is left alone. In each case the device must then return to the transfer
// state.
Error mmc_config_speed() {
    const uint8_t device_type = sd.ext_csd_reg[kExtDeviceType];
    Error error = kNone;
    if(sd.bus_width != 1 && (device_type & kDeviceTypeDdr)) {
        error = mmc_high_speed();
        // High-speed timing must be in place before the data rate is doubled, and the doubling is
        // left out when the controller passes its clock undivided.
        if(error == kNone && clock_divider() != 0) error = mmc_dual_data_rate();
    } else if(device_type & kDeviceTypeHighSpeed) {
        error = mmc_high_speed();
    }
    return error != kNone ? error : wait_for_transfer_state(kSetUpTimeoutUs);
}

Error mmc_path() {
    Error error = init_mmc();
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_init_mmc failed");
        return error;
    }
    error = mmc_wide_bus(4);
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_mmc_wide_bus_mode failed");
        return error;
    }
    error = mmc_config_speed();
    if(error != kNone) quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_mmc_config_speed_bus_mode failed");
    return error;
}

// ---- SD cards ----

Error sd_power_on() {
    Error error = go_idle_state();
    if(error != kNone) return error;
    error = send_interface_condition();
    if(error == kCommandTimeout) {
        quor_log_print_format(QuorLogLevelDebug, kTag, "No response to CMD8, assume SD card v1.x");
        sd.info.version = QuorHalSdVersion1;
        // A card that ignores CMD8 predates it and is put back to idle before the power-up loop
        // begins, so the unanswered command leaves nothing behind.
        error = go_idle_state();
    } else if(error == kNone) {
        quor_log_print_format(QuorLogLevelDebug, kTag, "Response to CMD8, assume SD card v2.x");
        sd.info.version = QuorHalSdVersion2;
        error = app_command(0);
    } else {
        quor_log_print_format(QuorLogLevelError, kTag, "Error sending CMD8");
    }
    if(error != kNone) return error;
    uint32_t ocr = 0;
    for(uint32_t poll = 0;; poll++) {
        if(poll == kMaxPolls) return bit(QuorHalSdErrorInvalidVoltRange);
        // The operating-condition command is an application command, so the prefix has to be sent
        // again on every round. Its address is zero because the card has none yet.
        error = app_command(0);
        if(error == kNone) error = sd_send_op_cond(kSdOperatingConditions, &ocr);
        if(error != kNone) return error;
        if(ocr & kOcrPowerUpDone) break;
    }
    // The capacity bit is valid only once power-up is done, so it is read after the loop:
    // 0xC0FF8000 is a high-capacity card, 0x80FF8000 a standard one.
    sd.info.type = (ocr & kOcrCardCapacity) ? QuorHalSdTypeHCXC : QuorHalSdTypeSC;
    return kNone;
}

// Unlike eMMC, an SD card proposes its own address. The CSD is read before select_card because the
// card answers that request only while it is not selected.
Error sd_identify() {
    Error error = all_send_cid(sd.cid_words);
    if(error != kNone) return error;
    uint16_t address = 0;
    const PreciseTimer deadline = precise_timer_create(kSetUpTimeoutUs);
    // Address zero is no use, since selecting it deselects every card. The card is asked again
    // until it offers another one, within five seconds.
    while(address == 0) {
        if(precise_timer_is_expired(deadline)) return bit(QuorHalSdErrorTimeout);
        error = send_relative_address(&address);
        if(error != kNone) return error;
    }
    sd.card_rca = address;
    error = send_csd(rca(), sd.csd_words);
    if(error != kNone) return error;
    decode_csd_and_info();
    return select_card(rca());
}

Error init_sd_card() {
    start_identification_clock();
    Error error = sd_power_on();
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_power_on failed with error 0x%08x", static_cast<unsigned>(error));
        return error;
    }
    error = sd_identify();
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_init_card failed with error 0x%08x", static_cast<unsigned>(error));
        return error;
    }
    error = set_block_length(kBlockSize);
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "SDMMC_CmdBlockLength failed with error 0x%08lx",
                              static_cast<unsigned long>(error));
    }
    return error;
}

// Reads the 512-bit SD status, bit 511 being the top bit of raw[0], and derives the speed reported
// in the card info. That speed tells what the card is rated for; the bus clock is not changed by
// it.
Error read_card_status() {
    alignas(4) uint8_t raw[64];
    const Error error = read_sd_status(rca(), raw);
    if(error != kNone) return error;
    CardStatus &status = sd.status;
    status.data_bus_width = static_cast<uint8_t>(byte_field(raw, 511, 510));
    status.secured_mode = byte_field(raw, 509, 509) != 0;
    status.card_type = static_cast<uint16_t>(byte_field(raw, 495, 480));
    status.protected_area_size = byte_field(raw, 479, 448);
    status.speed_class = static_cast<uint8_t>(byte_field(raw, 447, 440));
    status.performance_move = static_cast<uint8_t>(byte_field(raw, 439, 432));
    status.allocation_unit_size = static_cast<uint8_t>(byte_field(raw, 431, 428));
    status.erase_size = static_cast<uint16_t>(byte_field(raw, 423, 408));
    status.erase_timeout = static_cast<uint8_t>(byte_field(raw, 407, 402));
    status.erase_offset = static_cast<uint8_t>(byte_field(raw, 401, 400));
    status.uhs_speed_grade = static_cast<uint8_t>(byte_field(raw, 399, 396));
    status.uhs_allocation_unit_size = static_cast<uint8_t>(byte_field(raw, 395, 392));
    if(sd.info.type != QuorHalSdTypeHCXC) {
        sd.info.speed = QuorHalSdSpeedNormal;
    } else if(status.uhs_speed_grade != 0 || status.uhs_allocation_unit_size != 0) {
        sd.info.speed = QuorHalSdSpeedUltraHigh;
    } else {
        sd.info.speed = QuorHalSdSpeedHigh;
    }
    return kNone;
}

// Checks in turn that the card is not locked and that its SCR lists four-line support, and only
// then tells it to change width. The controller is left for config_wide_bus to change.
Error wide_bus_enable() {
    if(last_card_status() & kStatusCardLocked) {
        quor_log_print_format(QuorLogLevelError, kTag, "SD Card unlock failed");
        return bit(QuorHalSdErrorLockUnlockFailed);
    }
    alignas(4) uint8_t scr[8];
    const Error error = read_scr(rca(), scr);
    if(error != kNone) return error;
    // Bit 50 is bit 2 of scr[1] and stands for a four-line bus; a value of 0x35 there has it set.
    if(byte_field(scr, 50, 50) == 0) return bit(QuorHalSdErrorRequestNotApplicable);
    return sd_set_bus_width_4(rca());
}

Error config_wide_bus() {
    const Error error = wide_bus_enable();
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_wide_bus_enable failed with error 0x%08x",
                              static_cast<unsigned>(error));
        set_bus_width(4);
        return error;
    }
    // The card has switched to four lines by now, so the controller follows. This is also where
    // the clock leaves the identification rate for default speed.
    controller_init(ClockConfig{kSdDivider, 4, true, false});
    sd.bus_width = 4;
    return set_block_length(kBlockSize);
}

Error sd_path() {
    Error error = init_sd_card();
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_init_card failed");
        return error;
    }
    error = read_card_status();
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "sd_mmc_get_card_status failed");
        return error;
    }
    error = config_wide_bus();
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_config_wide_bus_operation failed");
        return error;
    }
    error = wait_for_transfer_state(kSetUpTimeoutUs);
    if(error != kNone) quor_log_print_format(QuorLogLevelError, kTag, "sdmmc_wait_for_transfer_state failed");
    return error;
}

// ---- Transfers ----

void raise_events(uint32_t events) {
    // Called from the interrupt handler. Without a scheduler the bits are added atomically,
    // because wait_events takes them out of the same word.
    if(have_scheduler) {
        quor_event_flag_set(dma.event, events);
    } else {
        __atomic_fetch_or(&dma.event_flags, events, __ATOMIC_SEQ_CST);
    }
}

void clear_events() {
    if(have_scheduler) {
        quor_event_flag_clear(dma.event, kDmaEvents);
    } else {
        dma.event_flags = 0;
    }
}

// Either event, or QuorFlagErrorTimeout.
uint32_t wait_events(size_t timeout_ms) {
    if(have_scheduler) {
        return quor_event_flag_wait(dma.event, kDmaEvents, QuorFlagWaitAny, static_cast<uint32_t>(timeout_ms));
    }
    const PreciseTimer deadline = precise_timer_create(static_cast<uint32_t>(timeout_ms) * 1000u);
    for(;;) {
        // Takes and clears the events in one step, so that an event raised between a separate read
        // and write could not be lost.
        const uint32_t taken = __atomic_fetch_and(&dma.event_flags, ~kDmaEvents, __ATOMIC_SEQ_CST) & kDmaEvents;
        if(taken != 0) return taken;
        if(precise_timer_is_expired(deadline)) return QuorFlagErrorTimeout;
    }
}

// Until the interrupt handler has ended this transfer, or QuorFlagErrorTimeout.
// With the scheduler an event is set on the kernel's timer task, so one from
// an earlier transfer can arrive late: it wakes the wait but ends nothing.
uint32_t wait_for_transfer_end(size_t timeout_ms) {
    const PreciseTimer deadline = precise_timer_create(static_cast<uint32_t>(timeout_ms) * 1000u);
    for(;;) {
        const uint32_t events = wait_events(timeout_ms);
        // A cleared enabled bit is the real sign of the end; the event only says that it is worth
        // looking. The returned event may therefore be a late one from an earlier transfer, and
        // the caller judges success by hal_error. Since each round waits the full time again, a
        // late event can stretch the whole wait to nearly twice the timeout.
        if((events & QuorFlagError) || (dma.state & SdMmcDmaStateEnabled) == 0) return events;
        if(precise_timer_is_expired(deadline)) return QuorFlagErrorTimeout;
    }
}

// Ends a transfer in one of two ways, by data end or by a data error. The status is read once, so
// both parts judge the same moment. The state is cleared before the event is raised, because
// wait_for_transfer_end ignores an event while the enabled bit is set.
void sdmmc_irq_handler() {
    const uint32_t status = mcu_read32(MCU_SDMMC1_BASE + SDMMC_STAR);
    if(status & SDMMC_STAR_DATAEND) {
        mcu_write32(MCU_SDMMC1_BASE + SDMMC_ICR, SDMMC_STAR_DATAEND);
        if(dma.state & SdMmcDmaStateEnabled) {
            const bool multiple = (dma.state & (SdMmcDmaStateRxMulti | SdMmcDmaStateTxMulti)) != 0;
            dma.state = 0;
            data_path_stop();
            // The card goes on sending or taking blocks until told to stop.
            const Error error = multiple ? stop_transmission() : kNone;
            dma.hal_error = dma.hal_error | error;
            mcu_write32(MCU_SDMMC1_BASE + SDMMC_ICR, SDMMC_ICR_STATIC_FLAGS);
            // One event per transfer: a second one would still be on its way
            // when the next transfer starts.
            raise_events(error != kNone ? SdMmcDmaEventError : SdMmcDmaEventComplete);
        }
    }
    // Both kinds of flag can stand in one status. The part above has then cleared the state, so no
    // second event is raised here, but the error is still added to hal_error, where dma_transfer
    // finds it when the wait returns.
    const uint32_t errors = status & kDataErrorFlags;
    if(errors != 0) {
        dma.hal_error = dma.hal_error | data_errors(status);
        mcu_write32(MCU_SDMMC1_BASE + SDMMC_ICR, errors);
        mcu_set_bits(MCU_SDMMC1_BASE + SDMMC_DCTRL, SDMMC_DCTRL_FIFORST);
        stop_transmission();
        if(dma.state & SdMmcDmaStateEnabled) {
            dma.state = 0;
            raise_events(SdMmcDmaEventError);
        }
    }
}

// Old flags are cleared and the data interrupts masked before the vector is enabled, so the
// handler cannot run for something left over from the set-up commands, which use the same
// controller. Each dma_transfer unmasks what it needs later.
void begin_transfers() {
    mcu_clear_bits(MCU_SDMMC1_BASE + SDMMC_MASKR, kDataInterrupts);
    mcu_write32(MCU_SDMMC1_BASE + SDMMC_ICR, SDMMC_ICR_STATIC_FLAGS);
    QUOR_CRITICAL_ENTER();
    previous_vector = mcu_get_vector(McuExceptionIrq0 + MCU_IRQ_SDMMC1);
    mcu_set_vector(McuExceptionIrq0 + MCU_IRQ_SDMMC1, sdmmc_irq_handler);
    mcu_nvic_set_priority(MCU_IRQ_SDMMC1, kIrqPriority);
    mcu_nvic_enable(MCU_IRQ_SDMMC1);
    QUOR_CRITICAL_EXIT();
}

// Leaves the controller idle, with no interrupt that could still come.
void quiesce() {
    // Masked first, so that the handler cannot be entered on a data flag while the state and the
    // data path are being taken down.
    mcu_clear_bits(MCU_SDMMC1_BASE + SDMMC_MASKR, kDataInterrupts);
    dma.state = 0;
    data_path_stop();
}

void end_transfers() {
    quiesce();
    mcu_write32(MCU_SDMMC1_BASE + SDMMC_ICR, SDMMC_ICR_STATIC_FLAGS);
    QUOR_CRITICAL_ENTER();
    // Disabled and cleared of anything pending before the old vector returns; otherwise the
    // previous handler could be entered for this driver's interrupt.
    mcu_nvic_disable(MCU_IRQ_SDMMC1);
    mcu_nvic_clear_pending(MCU_IRQ_SDMMC1);
    mcu_set_vector(McuExceptionIrq0 + MCU_IRQ_SDMMC1, previous_vector);
    QUOR_CRITICAL_EXIT();
}

// One transfer of `blocks` blocks straight to or from `buffer`.
Error dma_transfer(bool write, const void *buffer, uint32_t address, uint32_t blocks, size_t timeout_ms) {
    // Takes only word-aligned buffers and stops the system on others; transfer() copies through
    // its own aligned block to keep to this.
    if((reinterpret_cast<uintptr_t>(buffer) & 3u) != 0) {
        quor_crash(write ? "sdmmc_write_blocks_dma: data pointer is not aligned"
                         : "sdmmc_read_blocks_dma: data pointer is not aligned");
    }
    const bool multiple = blocks > 1;
    const auto count = static_cast<unsigned long>(blocks);
    const auto at = static_cast<unsigned long>(address);
    // The events, the error bits and the state are all reset before the command goes out, since
    // the handler adds to hal_error and would otherwise mix in what an earlier transfer left.
    clear_events();
    dma.hal_error = 0;
    dma.state = SdMmcDmaStateEnabled | (write ? (multiple ? SdMmcDmaStateTxMulti : SdMmcDmaStateTxSingle)
                                              : (multiple ? SdMmcDmaStateRxMulti : SdMmcDmaStateRxSingle));
    data_path_prepare(buffer, blocks, !write);
    // Block 100 becomes byte address 51,200 on a byte-addressed card and stays 100 on the others.
    const uint32_t card_address = byte_addressed() ? address * kBlockSize : address;
    Error error = write ? (multiple ? write_multiple_blocks(card_address) : write_single_block(card_address))
                        : (multiple ? read_multiple_blocks(card_address) : read_single_block(card_address));
    if(error != kNone) {
        quiesce();
        quor_log_print_format(QuorLogLevelError, kTag,
                              write ? "SDMMC_CmdWriteSingle/MultiBlock failed with error 0x%08lx"
                                    : "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08lx",
                              static_cast<unsigned long>(error));
        quor_log_print_format(QuorLogLevelError, kTag,
                              write ? "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx"
                                    : "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx",
                              count, at);
        return error;
    }
    // Unmasked only once the card has accepted the command, so a refused command ends above
    // without the handler. Flags stay set in the status register until cleared, so data that ended
    // in the meantime still raises the interrupt here.
    mcu_set_bits(MCU_SDMMC1_BASE + SDMMC_MASKR, SDMMC_STAR_DCRCFAIL | SDMMC_STAR_DTIMEOUT | SDMMC_STAR_DATAEND |
                                                    (write ? SDMMC_STAR_TXUNDERR : SDMMC_STAR_RXOVERR));
    if(wait_for_transfer_end(timeout_ms) & QuorFlagError) {
        // The interrupt may still be on its way when the wait gives up. Masking it and clearing
        // the state keeps it from touching the next transfer.
        quiesce();
        quor_log_print_format(QuorLogLevelError, kTag, "DMA operation timeout for %lu blocks at 0x%08lx", count, at);
        return bit(QuorHalSdErrorTimeout);
    }
    // The handler's error bits tell the events apart, whichever woke the wait.
    if(dma.hal_error != kNone) {
        quiesce();
        quor_log_print_format(QuorLogLevelError, kTag, "DMA operation error 0x%08lx for %lu blocks at 0x%08lx",
                              static_cast<unsigned long>(dma.hal_error), count, at);
        return dma.hal_error;
    }
    // Counted in milliseconds, as the transfer's own wait: a card may take
    // many of them to program what it took.
    error = wait_for_transfer_state(static_cast<uint32_t>(timeout_ms) * 1000u);
    if(error == kNone) return kNone;
    if(write) {
        // A card that does not come back has not confirmed the write.
        quor_log_print_format(QuorLogLevelError, kTag,
                              "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx", count, at);
        return error;
    }
    // For a read the data has already arrived in full, so a card slow to return to the transfer
    // state is logged but does not spoil the result.
    quor_log_print_format(QuorLogLevelError, kTag,
                          "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx: %u", count, at,
                          static_cast<unsigned>(translate(error)));
    return kNone;
}

// Checks the request, then lends the interrupt vector to the transfers for as long as they run.
// The timeout applies to each dma_transfer, and there separately to the data and to the card's
// return to the transfer state, so a request split into blocks can take many times as long.
QuorHalSdError transfer(bool write, uint8_t *read_to, const uint8_t *write_from, uint32_t address, uint32_t count,
                        size_t timeout_ms) {
    if(count == 0) return QuorHalSdErrorNone;
    quor_check(write ? write_from != nullptr : read_to != nullptr);
    quor_check(timeout_ms <= kMaxTimeoutMs);
    // Zero before the first bring-up, so any request for one block or more is refused then. With
    // 1000 blocks and a count of 8, address 992 passes and 993 is refused.
    const uint32_t total = sd.info.logical_block_count;
    // Written so that no sum can wrap round.
    if(count > total || address > total - count) {
        quor_log_print_format(QuorLogLevelError, kTag, "Address out of range");
        return QuorHalSdErrorParam;
    }
    begin_transfers();
    alignas(4) uint8_t bounce[kBlockSize];
    Error error = kNone;
    for(uint32_t done = 0; done < count && error == kNone;) {
        const void *at = write ? static_cast<const void *>(write_from + done * kBlockSize) : read_to + done * kBlockSize;
        // A block is a multiple of four bytes, so the alignment of the first one holds for all. An
        // aligned buffer goes out in one transfer of the whole count, while an unaligned one, say
        // at an address ending in 1, moves block by block through `bounce`.
        if((reinterpret_cast<uintptr_t>(at) & 3u) == 0) {
            error = dma_transfer(write, at, address + done, count - done, timeout_ms);
            done = count;
            continue;
        }
        if(write) memcpy(bounce, write_from + done * kBlockSize, kBlockSize);
        error = dma_transfer(write, bounce, address + done, 1, timeout_ms);
        // Copied only after success, so a failed block leaves its part of the caller's buffer as
        // it was; blocks read earlier stay there.
        if(error == kNone && !write) memcpy(read_to + done * kBlockSize, bounce, kBlockSize);
        done++;
    }
    end_transfers();
    // One failed transfer marks the card as gone, until quor_hal_sdmmc_init_card succeeds again. A
    // request refused above for its range does not.
    if(error != kNone) sd.card_alive = false;
    return translate(error);
}

} // namespace

void quor_hal_sdmmc_init(bool have_rtos) {
    have_scheduler = have_rtos;
    // Allocated once and kept, so a repeated init reuses the same flag. With a scheduler this call
    // must come before any transfer, which waits on the flag.
    if(have_rtos && dma.event == nullptr) dma.event = quor_event_flag_alloc();
    sd.card_alive = false;
    quor_log_print_format(QuorLogLevelInfo, kTag, "Init OK");
}

// Tries eMMC first and falls back to SD, since an SD card does not answer the eMMC power-up
// command. The card counts as alive only after one path has run to its end, and when both fail the
// caller gets the error of the SD attempt.
QuorHalSdError quor_hal_sdmmc_init_card(void) {
    sd.card_alive = false;
    sd.info = QuorHalSdInfo{};
    set_up_pins_and_clock();
    Error error = mmc_path();
    if(error != kNone) {
        quor_log_print_format(QuorLogLevelInfo, kTag, "MMC init failed, trying SD card");
        // Wipes whatever the eMMC attempt filled in, so that its type and identification cannot
        // show up in the details of an SD card.
        sd.info = QuorHalSdInfo{};
        error = sd_path();
        if(error != kNone) quor_log_print_format(QuorLogLevelError, kTag, "SD card init failed");
    }
    sd.card_alive = error == kNone;
    return translate(error);
}

// `address` and `count` are in blocks of 512 bytes, so the buffer needs room for count * 512
// bytes. It may have any alignment, though a word-aligned one is read in a single transfer.
QuorHalSdError quor_hal_sdmmc_read_blocks(uint8_t *buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    return transfer(false, buffer, nullptr, address, count, timeout_ms);
}

QuorHalSdError quor_hal_sdmmc_write_blocks(const uint8_t *buffer, uint32_t address, uint32_t count,
                                           size_t timeout_ms) {
    return transfer(true, nullptr, buffer, address, count, timeout_ms);
}

QuorHalSdError quor_hal_sdmmc_get_card_info(QuorHalSdInfo *info) {
    quor_check(info != nullptr);
    if(!sd.card_alive) return QuorHalSdErrorCardAbsent;
    *info = sd.info;
    return QuorHalSdErrorNone;
}

// Reports the outcome of the last bring-up or transfer without asking the card, so a card pulled
// out since then still counts as alive until an access fails.
bool quor_hal_sd_alive(void) { return sd.card_alive; }
