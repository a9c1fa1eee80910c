#include "applications/services/power/bat_cal/bat_cal.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/power/bat_cal/bat_cal_file.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"

namespace {

constexpr const char *kTag = "PowerSoc";
constexpr char kSignature[] = {'m', 'v', 'q', 'l', 'c', 'a', 'l'};
constexpr uint8_t kVersion = 0;
constexpr size_t kHeaderSize = 16;
static_assert(sizeof(PowerBatCalHeader) == kHeaderSize, "the header is 16 bytes on the card");

// What the estimate can work with, and what a cell can show. Beyond these a
// file is damaged, and sizes derived from it must not reach an allocation.
constexpr uint16_t kMinPercentPoints = 4;
constexpr uint16_t kMaxPercentPoints = 101;
constexpr uint16_t kMaxCurrentPoints = 101;
constexpr uint16_t kMaxCurrentRange = 32767;
constexpr uint16_t kMaxTolerance = 100;
constexpr int32_t kMinCurveMv = 1;
constexpr int32_t kMaxCurveMv = 6000;

constexpr int32_t kChargingAboveMa = 1;
constexpr int32_t kChargingOffsetMv = 10;

uint16_t little_endian_16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

size_t record_size(uint16_t percent_points) { return percent_points + 4u; }

// Decodes one curve record point by point: two absolute values, the signed
// steps, two absolute values.
class CurveReader {
public:
    CurveReader(const uint8_t *record, uint16_t points) : record_(record), points_(points) {}

    int32_t point(uint16_t index) {
        if(index < 2) {
            value_ = little_endian_16(record_ + 2 * index);
        } else if(index >= points_ - 2) {
            value_ = little_endian_16(record_ + points_ + 2 * (index - (points_ - 2)));
        } else {
            value_ += static_cast<int8_t>(record_[4 + (index - 2)]);
        }
        return value_;
    }

private:
    const uint8_t *record_;
    uint16_t points_;
    int32_t value_ = 0;
};

// Where the file's bytes come from: the storage seam, or memory.
struct Source {
    uint32_t size;
    size_t (*read)(void *context, void *buffer, size_t count);
    void *context;
};

bool header_acceptable(const uint8_t *bytes, uint32_t file_size, const char *name, PowerBatCalHeader *header) {
    memcpy(header->signature, bytes, sizeof header->signature);
    header->version = bytes[7];
    header->tolerance = little_endian_16(bytes + 8);
    header->current_range = little_endian_16(bytes + 10);
    header->percent_points = little_endian_16(bytes + 12);
    header->current_points = little_endian_16(bytes + 14);
    if(memcmp(header->signature, kSignature, sizeof kSignature) != 0) {
        QUOR_LOG_E(kTag, "Signature mismatch: %s", name);
        return false;
    }
    if(header->version != kVersion) {
        QUOR_LOG_E(kTag, "Unsupported version: %s declares %hhu, we only support %d", name, header->version, kVersion);
        return false;
    }
    if(header->percent_points < kMinPercentPoints || header->percent_points > kMaxPercentPoints ||
       header->current_points < 1 || header->current_points > kMaxCurrentPoints || header->current_range < 1 ||
       header->current_range > kMaxCurrentRange || header->tolerance > kMaxTolerance) {
        QUOR_LOG_E(kTag, "Bad table shape: %s has %hu points, %hu buckets, +/-%humA, tol %hu%%", name,
                   header->percent_points, header->current_points, header->current_range, header->tolerance);
        return false;
    }
    if(file_size - kHeaderSize < record_size(header->percent_points) * header->current_points) {
        QUOR_LOG_E(kTag, "Incomplete curves: %s", name);
        return false;
    }
    return true;
}

bool curves_acceptable(const uint8_t *curves, const PowerBatCalHeader &header, const char *name) {
    for(uint16_t bucket = 0; bucket < header.current_points; bucket++) {
        CurveReader reader(curves + bucket * record_size(header.percent_points), header.percent_points);
        for(uint16_t index = 0; index < header.percent_points; index++) {
            const int32_t mv = reader.point(index);
            if(mv < kMinCurveMv || mv > kMaxCurveMv) {
                QUOR_LOG_E(kTag, "Curve out of range: %s bucket %hu point %hu is %ldmV", name, bucket, index,
                           static_cast<long>(mv));
                return false;
            }
        }
    }
    return true;
}

PowerBatCalibration *load(Source source, const char *name) {
    uint8_t bytes[kHeaderSize];
    if(source.size < kHeaderSize || source.read(source.context, bytes, kHeaderSize) != kHeaderSize) {
        QUOR_LOG_E(kTag, "Incomplete header: %s", name);
        return nullptr;
    }
    PowerBatCalHeader header;
    if(!header_acceptable(bytes, source.size, name, &header)) return nullptr;
    const size_t curves_size = record_size(header.percent_points) * header.current_points;
    uint8_t *curves = static_cast<uint8_t *>(malloc(curves_size));
    if(source.read(source.context, curves, curves_size) != curves_size) {
        QUOR_LOG_E(kTag, "Incomplete curves: %s", name);
        free(curves);
        return nullptr;
    }
    if(!curves_acceptable(curves, header, name)) {
        free(curves);
        return nullptr;
    }
    QUOR_LOG_I(kTag, "Loaded cal: -%hdmA<=I<=%hdmA, Istep=%hdmA, %%step=%hd%%, tol=+/-%hd%%",
               static_cast<short>(header.current_range), static_cast<short>(header.current_range),
               static_cast<short>(2 * header.current_range / header.current_points),
               static_cast<short>(100 / header.percent_points), static_cast<short>(header.tolerance));
    PowerBatCalibration *cal = static_cast<PowerBatCalibration *>(malloc(sizeof(PowerBatCalibration)));
    cal->curves = curves;
    cal->percent_points = header.percent_points;
    cal->current_points = header.current_points;
    cal->current_range = header.current_range;
    cal->tolerance = header.tolerance;
    cal->is_in_flash = false;
    return cal;
}

struct Memory {
    const uint8_t *data;
    size_t size;
    size_t offset;
};

size_t read_memory(void *context, void *buffer, size_t count) {
    Memory *memory = static_cast<Memory *>(context);
    const size_t left = memory->size - memory->offset;
    const size_t taken = count < left ? count : left;
    memcpy(buffer, memory->data + memory->offset, taken);
    memory->offset += taken;
    return taken;
}

size_t read_file(void *context, void *buffer, size_t count) {
    return power_bat_cal_file_read(static_cast<PowerBatCalFile *>(context), buffer, count);
}

// Rounds n / d to the nearest integer, halves away from zero; d > 0 and
// |n| far from the limits of the type.
int64_t divide_rounded(int64_t n, int64_t d) {
    const int64_t magnitude = ((n < 0 ? -n : n) * 2 + d) / (2 * d);
    return n < 0 ? -magnitude : magnitude;
}

} // namespace

PowerBatCalibration *power_load_bat_calibration(const char *path) {
    quor_check(path != nullptr);
    PowerBatCalFile *file = power_bat_cal_file_open(path);
    if(file == nullptr) {
        QUOR_LOG_E(kTag, "Failed to open file: %s", path);
        return nullptr;
    }
    PowerBatCalibration *cal = load(Source{power_bat_cal_file_size(file), read_file, file}, path);
    power_bat_cal_file_close(file);
    return cal;
}

PowerBatCalibration *power_parse_bat_calibration(const uint8_t *data, size_t size, const char *name) {
    quor_check(data != nullptr || size == 0);
    quor_check(name != nullptr);
    Memory memory{data, size, 0};
    const uint32_t clamped = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    return load(Source{clamped, read_memory, &memory}, name);
}

void power_free_bat_calibration(PowerBatCalibration *cal) {
    if(cal == nullptr || cal->is_in_flash) return;
    free(const_cast<uint8_t *>(cal->curves));
    free(cal);
}

uint8_t power_get_battery_charge(const PowerBatCalibration *cal, int32_t voltage_mv, int32_t current_ma) {
    quor_check(cal != nullptr);
    quor_check(cal->percent_points >= kMinPercentPoints && cal->current_points >= 1 && cal->current_range >= 1);
    // The terminal voltage rises above the cell's while current flows in.
    const int64_t voltage = current_ma > kChargingAboveMa ? int64_t{voltage_mv} - kChargingOffsetMv : voltage_mv;
    const int64_t per_sign = cal->current_points / 2;
    // The bucket as a whole is rounded, not its offset from the middle: half
    // a bucket below the middle is the middle bucket.
    int64_t bucket = divide_rounded(per_sign * cal->current_range + per_sign * current_ma, cal->current_range);
    const bool out_of_range = bucket < 0 || bucket >= cal->current_points;
    if(bucket < 0) bucket = 0;
    if(bucket >= cal->current_points) bucket = cal->current_points - 1;

    CurveReader reader(cal->curves + bucket * record_size(cal->percent_points), cal->percent_points);
    int64_t best_distance = INT64_MAX;
    int32_t result = 0;
    for(uint16_t index = 0; index < cal->percent_points; index++) {
        const int64_t difference = reader.point(index) - voltage;
        const int64_t distance = difference < 0 ? -difference : difference;
        // Strictly closer only: a tie keeps the lower charge.
        if(distance < best_distance) {
            best_distance = distance;
            result = index * 100 / (cal->percent_points - 1);
        }
    }
    const int32_t lower = result * (100 - cal->tolerance) / 100;
    const int32_t upper = result * (100 + cal->tolerance) / 100;
    QUOR_LOG_T(kTag, "%ldmV, %ldmA => %ld%% (%ld%%..%ld%%), Ibkt=%ld%s, \xCE\x94mV=%ld", static_cast<long>(voltage),
               static_cast<long>(current_ma), static_cast<long>(result), static_cast<long>(lower),
               static_cast<long>(upper), static_cast<long>(bucket), out_of_range ? " (out of range)" : "",
               static_cast<long>(best_distance));
    return static_cast<uint8_t>(result);
}
