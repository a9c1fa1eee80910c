// The power thread: start-up, the charger interrupt, the once-a-second
// update, the battery state and the requests.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "applications/services/power/internal/power_internal.h"
#include "hal/cortex/cortex.h"
#include "hal/gpio/gpio.h"
#include "hal/i2c/i2c.h"
#include "hal/init/init.h"
#include "hal/power/power.h"
#include "lib/drivers/bq25798/bq25798.h"
#include "lib/toolbox/dsp/dsp.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"
#include "quor/core/record/record.h"

namespace {

constexpr const char *kTag = "Power";

constexpr uint32_t kQueueSlots = 4;
constexpr uint32_t kUpdateIntervalMs = 1000;
constexpr uint32_t kStartInputCurrentMa = 500;
constexpr uint32_t kStartChargeCurrentMa = 1500;
constexpr uint32_t kChargeVoltageLimitMv = 4200;
constexpr uint32_t kPdHigherVoltageMv = 9000;
constexpr uint32_t kPdBaseVoltageMv = 5000;
constexpr int kChargeLimitOff = 100;
// Below this the stored battery voltage is no reading yet.
constexpr float kFilterFromMv = 2500.0f;
constexpr float kVoltageFilter = 0.9f;
constexpr float kChargeFilter = 0.95f;
constexpr uint32_t kRebootSettleMs = 100;

const QuorHalGpio charger_interrupt_pin = {QuorHalGpioPortC, 6};
QuorHalI2cBusHandle *const bus = &quor_hal_i2c_handle_1;

const char *const kFlagLines[32] = {
    "\tVbus present",       "\tAC1 present",       "\tAC2 present",     "\tPower good",
    "\tPoor source",        "\tWatchdog",          "\tVindpm Votg",     "\tIindpm Iotg",
    "\tBC1.2 done",         "\tVbat present",      "\tThermal regulation", nullptr,
    "\tVbus status",        nullptr,               "\tICO status",      "\tCharge status",
    "\tTop off timer",      "\tPre charge timer",  "\tTrickle charge timer", "\tFast charge timer",
    "\tVsys min regulation", "\tADC done",         "\tDP DM done",      nullptr,
    "\tThermal shutdown",   "\tThermal warm",      "\tThermal cool",    "\tThermal cold",
    "\tVbat OTG low",       nullptr,               nullptr,             nullptr,
};

const char *battery_state_name(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateNormal: return "Normal";
    case PowerBatteryStateLow: return "Low";
    case PowerBatteryStateCritical: return "Critical";
    }
    return "Unknown";
}

void publish(Power *power, PowerEventType type) {
    const PowerEvent event = {type};
    quor_pubsub_publish(power->event_pubsub, &event);
}

bool charging(uint8_t chg_stat) {
    switch(chg_stat) {
    case Bq25798ChargerStatusChargeStatTrickle:
    case Bq25798ChargerStatusChargeStatPre:
    case Bq25798ChargerStatusChargeStatFast:
    case Bq25798ChargerStatusChargeStatTaper:
    case Bq25798ChargerStatusChargeStatTopOff: return true;
    default: return false;
    }
}

// The phases in which the input carries the battery: time to ask for power.
bool main_charge_phase(uint8_t chg_stat) {
    return chg_stat == Bq25798ChargerStatusChargeStatFast || chg_stat == Bq25798ChargerStatusChargeStatTaper ||
           chg_stat == Bq25798ChargerStatusChargeStatTopOff || chg_stat == Bq25798ChargerStatusChargeStatTermination;
}

// Whichever of the interrupt and the poll sees VBUS change first tells the
// others (the caller publishes, once it has let the bus go: a subscriber may
// call back into the service).
bool vbus_changed(Power *power, bool present) {
    if(present == power->state.usb_connected) return false;
    power->state.usb_connected = present;
    return true;
}

void write_input_limit(Power *power) {
    quor_hal_i2c_acquire(bus);
    bq25798_set_input_current_limit(bus, power->input_current_limit);
    quor_hal_i2c_release(bus);
}

void set_battery_state(Power *power, PowerBatteryState next) {
    const PowerBatteryState previous = power->battery_state;
    if(next == previous) return;
    QUOR_LOG_D(kTag, "Battery state transition: %s -> %s", battery_state_name(previous), battery_state_name(next));
    static constexpr PowerEventType kStops[] = {PowerEventBatteryNormalStop, PowerEventBatteryLowStop,
                                                PowerEventBatteryCriticalStop};
    static constexpr PowerEventType kStarts[] = {PowerEventBatteryNormalStart, PowerEventBatteryLowStart,
                                                 PowerEventBatteryCriticalStart};
    publish(power, kStops[previous]);
    power->battery_state = next;
    publish(power, kStarts[next]);
}

void enable_charging(Power *power, bool enable) {
    QUOR_LOG_D(kTag, "Charger enable: %s", enable ? "true" : "false");
    power->charger_enabled = enable;
    quor_hal_i2c_acquire(bus);
    bq25798_charge_enable(bus, enable);
    quor_hal_i2c_release(bus);
}

void apply_charge_limit(Power *power) {
    const int limit = power->settings.charge_limit;
    if(limit == kChargeLimitOff || limit <= 10) return;
    if(power->info.charge >= limit) {
        QUOR_LOG_D(kTag, "Charge limit exceeded");
        enable_charging(power, false);
    } else if(power->info.charge <= limit - 10) {
        QUOR_LOG_D(kTag, "Discharge limit exceeded");
        enable_charging(power, true);
    }
}

void follow_charge(Power *power, uint8_t estimate, int32_t battery_ma) {
    power->charge_last = power_charge_follow(power->charge_last, estimate, battery_ma);
    const uint8_t charge = static_cast<uint8_t>(lroundf(power->charge_last));
    if(charge != power->info.charge) {
        power->info.charge = charge;
        publish(power, PowerEventChargeAmountUpdate);
        apply_charge_limit(power);
    }
}

void periodic_update(void *context) {
    Power *power = static_cast<Power *>(context);
    Bq25798ChargerStatus status{};
    Bq25798ChargerFault fault{};
    Bq25798AdcValues adc{};
    quor_hal_i2c_acquire(bus);
    const bool read = bq25798_get_charger_status(bus, &status) && bq25798_get_charger_fault(bus, &fault) &&
                      bq25798_get_adc_values(bus, &adc);
    quor_hal_i2c_release(bus);
    // A charger that does not answer leaves the last readings standing; the
    // next second tries again.
    if(!read) {
        QUOR_LOG_D(kTag, "Charger readings failed");
        return;
    }
    static_assert(sizeof power->info.debug.status == sizeof status, "the raw status");
    static_assert(sizeof power->info.debug.fault == sizeof fault, "the raw fault");
    memcpy(power->info.debug.status, &status, sizeof status);
    memcpy(power->info.debug.fault, &fault, sizeof fault);

    if(!power->state.battery_ready && status.vbat_present_stat) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        QUOR_LOG_I(kTag, "Battery is ready");
    } else if(power->state.battery_ready && !status.vbat_present_stat) {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        QUOR_LOG_I(kTag, "Battery is not present");
    }

    // Input the interrupt did not report yet gets its limit here.
    if(status.vbus_present && !power->state.usb_connected) write_input_limit(power);
    if(vbus_changed(power, status.vbus_present)) publish(power, PowerEventUsbConnectionStateUpdate);

    const float voltage = adc.bat_v;
    power->info.voltage_battery = power->info.voltage_battery < kFilterFromMv
                                      ? voltage
                                      : dsp_low_pass(voltage, power->info.voltage_battery, kVoltageFilter);

    const bool is_charging = charging(status.chg_stat);
    if(is_charging != power->info.is_charging) {
        power->info.is_charging = is_charging;
        publish(power, PowerEventChargingStateUpdate);
    }

    follow_charge(power, power_get_battery_charge(power->bat_cal, adc.bat_v, adc.bat_i), adc.bat_i);

    power->info.is_full_charged = status.chg_stat == Bq25798ChargerStatusChargeStatTermination;
    power->info.current_battery = adc.bat_i;
    power->info.current_usb = adc.usb_i;
    power->info.voltage_usb = adc.usb_v;
    power->info.temperature_charger = adc.temp_charger;
    power->info.temperature_battery = adc.temp_bat_pct;
    power->info.charge_ilim_usb = power->input_current_limit;
    power->info.charge_ilim_battery = power->charger_current_limit;
    power->info.charge_enabled = power->charger_enabled;
    power->info.charge_level_limit = static_cast<uint32_t>(power->settings.charge_limit);

    if(main_charge_phase(status.chg_stat) && !power->state.pd_initialized) {
        QUOR_LOG_I(kTag, "Initializing USB PD");
        power->state.pd_initialized = true;
        power_usb_pd_start(power->usb_pd);
    }

    set_battery_state(power, power_battery_state_next(power->battery_state, power->info.charge, power->info.is_charging));
}

void log_interrupt_flags(uint32_t flags) {
    QUOR_LOG_D(kTag, "Charger Interrupt flags: %08lX", static_cast<unsigned long>(flags));
    for(unsigned bit = 0; bit < 32; bit++) {
        if((flags & (1u << bit)) != 0 && kFlagLines[bit] != nullptr) QUOR_LOG_D(kTag, "%s", kFlagLines[bit]);
    }
}

void charger_interrupt(void *object, void *context) {
    Power *power = static_cast<Power *>(context);
    quor_check(quor_semaphore_acquire(static_cast<QuorSemaphore *>(object), 0) == QuorStatusOk);
    quor_hal_i2c_acquire(bus);
    uint32_t flags = 0;
    Bq25798ChargerStatus status{};
    bq25798_get_charger_irq_flags(bus, &flags);
    log_interrupt_flags(flags);
    const bool vbus_flag = bq25798_get_charger_status(bus, &status) && (flags & (1u << Bq25798ChargerFlagVbusPresent)) != 0;
    if(vbus_flag && status.vbus_present) bq25798_set_input_current_limit(bus, power->input_current_limit);
    bq25798_adc_enable(bus, true);
    quor_hal_i2c_release(bus);
    if(vbus_flag && vbus_changed(power, status.vbus_present)) publish(power, PowerEventUsbConnectionStateUpdate);
}

// Runs in interrupt context, on the charger line's falling edge.
void charger_line_fell(void *context) {
    quor_semaphore_release(static_cast<QuorSemaphore *>(context));
}

void pd_update(Power *power, uint32_t voltage, uint32_t current) {
    QUOR_LOG_I(kTag, "USB PD Mode: %.3fV %.3fA", voltage / 1000.0, current / 1000.0);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    QUOR_LOG_I(kTag, "PD Capabilities: %u (default %.3fA)", caps.cap_number, caps.passive_mode_current / 1000.0);
    for(uint8_t index = 0; index < caps.cap_number; index++) {
        const PowerUsbPdCap &cap = caps.cap[index];
        if(cap.is_fixed) {
            QUOR_LOG_I(kTag, "[%u] fixed %.3fV %.3fA", cap.pdo_id, cap.voltage_max / 1000.0, cap.current_max / 1000.0);
        } else {
            QUOR_LOG_I(kTag, "[%u] PPS %.3f-%.3fV %.3fA", cap.pdo_id, cap.voltage_min / 1000.0,
                       cap.voltage_max / 1000.0, cap.current_max / 1000.0);
        }
    }
    PowerPdInfo &info = power->pd_info;
    info.voltage_set = voltage;
    info.current_max = current;
    info.cc_line = power_usb_pd_get_cc_line_level(power->usb_pd);
    info.cap_id = caps.cap_id_current;
    info.passive_mode_current = caps.passive_mode_current;
    info.cap_number = caps.cap_number;
    memcpy(info.cap, caps.cap, sizeof info.cap);
    if(voltage == kPdBaseVoltageMv && caps.cap_number > 1 && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, kPdHigherVoltageMv, 0);
    }
    power->input_current_limit = current;
    write_input_limit(power);
}

void switch_charger(Bq25798PowerSwitch mode) {
    quor_hal_i2c_acquire(bus);
    bq25798_power_switch(bus, mode);
    quor_hal_i2c_release(bus);
}

void reboot(Power *power, PowerRebootMode mode) {
    if(mode != PowerRebootNormal917) publish(power, PowerEventShutdown);
    switch(mode) {
    case PowerRebootHardware:
        switch_charger(Bq25798PowerReset);
        quor_delay_ms(kRebootSettleMs);
        quor_crash("Should never happen");
    case PowerRebootNormal:
        quor_hal_power_reset_917(false);
        quor_hal_cortex_system_reset();
    case PowerRebootNormalU5: quor_hal_cortex_system_reset();
    case PowerRebootNormal917: quor_hal_power_reset_917(false); return;
    case PowerRebootDfuU5:
        quor_hal_deinit_early();
        quor_hal_cortex_jump(QuorHalCortexJumpDFU);
    case PowerRebootDfu917: quor_hal_power_reset_917(true); return;
    }
    quor_crash("Invalid reboot mode");
}

void load_calibration(Power *power, char *path) {
    PowerBatCalibration *loaded = power_load_bat_calibration(path);
    free(path);
    if(loaded == nullptr) return;
    power_free_bat_calibration(power->bat_cal);
    power->bat_cal = loaded;
}

void message_arrived(void *object, void *context) {
    PowerMessage message;
    quor_check(quor_message_queue_get(static_cast<QuorMessageQueue *>(object), &message, 0) == QuorStatusOk);
    power_handle_message(static_cast<Power *>(context), &message);
}

Power *power_alloc() {
    Power *power = static_cast<Power *>(malloc(sizeof(Power)));
    power->thread = quor_thread_get_current_id();
    power->event_loop = quor_event_loop_alloc();
    power->gpio_semaphore = quor_semaphore_alloc(1, 0);
    power->message_queue = quor_message_queue_alloc(kQueueSlots, sizeof(PowerMessage));
    power->input_current_limit = kStartInputCurrentMa;
    power->charger_current_limit = kStartChargeCurrentMa;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    power->bat_cal = power_get_crude_calibration();
    power->charge_last = -1.0f;
    power->settings.version = 1;
    power->settings.charge_limit = kChargeLimitOff;
    quor_event_loop_subscribe_message_queue(power->event_loop, power->message_queue, QuorEventLoopEventIn,
                                            message_arrived, power);
    QuorMessageQueue *pd_queue = nullptr;
    power->usb_pd = power_usb_pd_alloc(&pd_queue);
    quor_event_loop_subscribe_message_queue(power->event_loop, pd_queue, QuorEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->usb_pd);
    quor_event_loop_tick_set(power->event_loop, kUpdateIntervalMs, periodic_update, power);
    // Queued, not handled now: the file waits until the loop runs.
    PowerMessage load = {};
    load.type = PowerMessageTypeLoadBatCal;
    load.param_str_owned = strdup(POWER_BAT_CAL_PATH);
    quor_check(quor_message_queue_put(power->message_queue, &load, 0) == QuorStatusOk);
    power->event_pubsub = quor_pubsub_alloc();
    return power;
}

// Configures the charger, publishes the record and runs the loop for ever.
void power_run(Power *power) {
    QUOR_LOG_I(kTag, "Configuring interrupt source");
    quor_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore, QuorEventLoopEventIn,
                                        charger_interrupt, power);
    quor_hal_gpio_init(&charger_interrupt_pin, QuorHalGpioModeInput, QuorHalGpioPullNo, QuorHalGpioSpeedLow);
    quor_hal_gpio_add_interrupt(&charger_interrupt_pin, QuorHalGpioInterruptFalling, charger_line_fell,
                                power->gpio_semaphore);

    QUOR_LOG_I(kTag, "Initializing charger");
    quor_hal_i2c_acquire(bus);
    power->state.charger_alive = bq25798_init(bus);
    if(power->state.charger_alive) {
        QUOR_LOG_I(kTag, "Charger is ready");
        bq25798_reset(bus);
        bq25798_set_cfg(bus);
    } else {
        QUOR_LOG_E(kTag, "Charger is absent");
    }
    Bq25798ChargerStatus status{};
    bq25798_get_charger_status(bus, &status);
    power->state.usb_connected = status.vbus_present;
    if(status.vbat_present_stat) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        QUOR_LOG_I(kTag, "Battery is present");
    } else {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        QUOR_LOG_I(kTag, "Battery is not present");
    }
    power->state.pd_initialized = false;
    power->info.voltage_battery = 0;
    bq25798_set_charge_current_limit(bus, power->charger_current_limit);
    bq25798_set_charge_voltage_limit(bus, kChargeVoltageLimitMv);
    quor_hal_i2c_release(bus);

    quor_record_create(POWER_RECORD, power);
    QUOR_LOG_I(kTag, "Running event loop");
    quor_event_loop_run(power->event_loop);
}

} // namespace

PowerBatteryState power_battery_state_next(PowerBatteryState state, uint8_t percent, bool charging) {
    if(charging) return PowerBatteryStateNormal;
    switch(state) {
    case PowerBatteryStateNormal:
        if(percent <= 1) return PowerBatteryStateCritical;
        if(percent <= 11) return PowerBatteryStateLow;
        break;
    case PowerBatteryStateLow:
        if(percent > 18) return PowerBatteryStateNormal;
        if(percent <= 1) return PowerBatteryStateCritical;
        break;
    case PowerBatteryStateCritical:
        if(percent > 18) return PowerBatteryStateNormal;
        if(percent > 8) return PowerBatteryStateLow;
        break;
    }
    return state;
}

float power_charge_follow(float last, uint8_t estimate, int32_t battery_ma) {
    const float c = estimate;
    if(last < 0) return c;
    const bool follows = battery_ma > 0 ? c > last : c < last;
    return follows ? kChargeFilter * last + (1.0f - kChargeFilter) * c : last;
}

void power_handle_message(Power *power, PowerMessage *message) {
    switch(message->type) {
    case PowerMessageTypeOff:
        publish(power, PowerEventShutdown);
        switch_charger(Bq25798PowerOff);
        break;
    case PowerMessageTypeReboot: reboot(power, message->reboot_mode); break;
    case PowerMessageTypeGetInfo:
        quor_check(message->power_info != nullptr);
        *message->power_info = power->info;
        break;
    case PowerMessageTypeIsUsbConnected:
        quor_check(message->param_bool != nullptr);
        *message->param_bool = power->state.usb_connected;
        break;
    case PowerMessageTypeIsBatteryReady:
        quor_check(message->param_bool != nullptr);
        *message->param_bool = power->state.battery_ready;
        break;
    case PowerMessageTypeChargeEnable:
        quor_check(message->param_bool != nullptr);
        enable_charging(power, *message->param_bool);
        break;
    case PowerMessageTypeSetChargeLimit: break;
    case PowerMessageTypeSetChargeCurrent:
        quor_check(message->param_int != nullptr);
        power->charger_current_limit = static_cast<uint32_t>(*message->param_int);
        quor_hal_i2c_acquire(bus);
        bq25798_set_charge_current_limit(bus, power->charger_current_limit);
        quor_hal_i2c_release(bus);
        break;
    case PowerMessageTypePdGetInfo:
        quor_check(message->pd_info != nullptr);
        *message->pd_info = power->pd_info;
        break;
    case PowerMessageTypePdRequest:
        quor_check(message->param_int != nullptr);
        if(power->state.battery_ready && power->state.pd_initialized) {
            power_usb_pd_request_power(power->usb_pd, static_cast<uint32_t>(*message->param_int), 0);
        }
        break;
    case PowerMessageTypeLoadBatCal: load_calibration(power, message->param_str_owned); break;
    case PowerMessageTypeUsbPdUpdate: pd_update(power, message->pd_mode.voltage, message->pd_mode.current); break;
    default: quor_crash("Invalid power message");
    }
    if(message->lock != nullptr) quor_event_flag_set(message->lock, 1u << 0);
}

int32_t power_srv_app(void *context) {
    (void)context;
    power_run(power_alloc());
    return 0;
}
