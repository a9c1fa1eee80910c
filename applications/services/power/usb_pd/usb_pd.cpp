// The USB PD sink: CC lines, the contract negotiation and hard resets, in
// the power thread; the UCPD interrupt acknowledges packets and posts.
#include "applications/services/power/usb_pd/usb_pd.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/power/power.h"
#include "applications/services/power/usb_pd/pd_message.h"
#include "hal/dma/dma.h"
#include "hal/ucpd/ucpd.h"
#include "mcu/regs/ucpd.h"
#include "quor/core/check/check.h"
#include "quor/core/log/log.h"
#include "quor/core/mutex/mutex.h"
#include "quor/core/record/record.h"
#include "quor/core/semaphore/semaphore.h"
#include "quor/core/thread/thread.h"
#include "quor/core/timer/timer.h"

struct PowerUsbPd {
    QuorMessageQueue *message_queue;
    QuorTimer *cc_poll_timer;
    QuorTimer *pps_keep_alive_timer;
    QuorSemaphore *tx_idle_sem;
    QuorMutex *cap_mutex;
    PowerUsbPdCapability caps;
    uint8_t req_cap_id;
    uint32_t req_voltage;
    uint32_t req_current;
    uint32_t rx_dma_ch;
    uint32_t tx_dma_ch;
    uint8_t cc_line;
    uint8_t cc_line_level;
    uint8_t cc_irq_last;
    PdMessage rx_msg;
    uint8_t rx_irq_ord_set;
    uint8_t tx_buf[PD_MAX_PACKET_LEN];
    uint8_t tx_len;
    // GoodCRC goes out from the interrupt, from a buffer of its own so it
    // never overwrites a message the thread is about to send.
    uint8_t goodcrc_buf[2];
    // A packet is on its way: the next one waits for its end (sent,
    // discarded or aborted), whoever sends it.
    volatile bool tx_in_flight;
    uint8_t tx_msg_id;
    uint8_t src_rev_id;
    uint8_t hrst_count;
    bool started;
    bool pps_keep_alive;
    QuorThreadId thread; // the power thread
    Power *power;
};

namespace {

constexpr const char *kTag = "UsbPD";

constexpr uint32_t kQueueSlots = 16;
constexpr uint32_t kCcPollMs = 500;
constexpr uint32_t kPpsKeepAliveMs = 10000;
constexpr uint32_t kFirstCcEventMs = 50;
constexpr uint32_t kBaseVoltageMv = 5000;
constexpr uint32_t kDefaultCurrentMa = 500;
constexpr uint8_t kHardResetsBeforeFallback = 2;
constexpr uint8_t kOrderedSetSop = 0;
constexpr uint32_t kLineInterrupts = UCPD_SR_RXORDDET | UCPD_SR_RXMSGEND | UCPD_SR_TXMSGSENT | UCPD_SR_TXMSGDISC |
                                     UCPD_SR_TXMSGABT;

// The sink the interrupt serves: there is one port.
PowerUsbPd *g_pd = nullptr;

uint32_t type_c_current(uint8_t level) {
    switch(level) {
    case PdCClineLevel1500ma: return 1500;
    case PdCClineLevel3000ma: return 3000;
    default: return kDefaultCurrentMa;
    }
}

// The line that shows a source: exactly one of the two, else none.
uint8_t choose_line(uint8_t cc1, uint8_t cc2, uint8_t *level) {
    if(cc1 != 0 && cc2 == 0) {
        *level = cc1;
        return 1;
    }
    if(cc2 != 0 && cc1 == 0) {
        *level = cc2;
        return 2;
    }
    *level = PdCClineLevelNC;
    return 0;
}

// Starts a packet unless one is on its way; interrupts held off, so the
// thread and the interrupt never program the transmitter at once.
bool try_transmit(PowerUsbPd *pd, const uint8_t *buffer, uint8_t size) {
    bool started = false;
    QUOR_CRITICAL_ENTER();
    if(!pd->tx_in_flight) {
        pd->tx_in_flight = true;
        quor_hal_ucpd_transmit(pd->tx_dma_ch, buffer, size);
        started = true;
    }
    QUOR_CRITICAL_EXIT();
    return started;
}

void transmit_done(PowerUsbPd *pd) {
    pd->tx_in_flight = false;
    quor_semaphore_release(pd->tx_idle_sem);
}

uint16_t header_word(PowerUsbPd *pd, uint8_t type, uint8_t objects, uint8_t msg_id) {
    PdHeaderSop0 header = {};
    header.msg_type = type;
    header.data_role = PdDataRoleUFP;
    header.power_role = PdPowerRoleSnk;
    header.revision = pd->src_rev_id;
    header.msg_id = msg_id;
    header.nb_objects = objects;
    return pd_header_encode(&header);
}

// Thread side: waits for the transmitter, then sends. Every packet that
// goes out gives a token back when it ends, so a try that finds the
// transmitter busy (a GoodCRC the interrupt sent) waits for that end.
void send_message(PowerUsbPd *pd, uint8_t type, const uint32_t *objects, uint8_t count) {
    quor_check(count <= PD_MAX_DATA_OBJECTS);
    uint8_t packet[PD_MAX_PACKET_LEN];
    const uint16_t header = header_word(pd, type, count, pd->tx_msg_id);
    packet[0] = static_cast<uint8_t>(header);
    packet[1] = static_cast<uint8_t>(header >> 8);
    for(uint8_t index = 0; index < count; index++) {
        for(int byte = 0; byte < 4; byte++) packet[2 + 4 * index + byte] = static_cast<uint8_t>(objects[index] >> (8 * byte));
    }
    const uint8_t size = static_cast<uint8_t>(2 + 4 * count);
    for(;;) {
        quor_semaphore_acquire(pd->tx_idle_sem, QuorWaitForever);
        bool started = false;
        QUOR_CRITICAL_ENTER();
        if(!pd->tx_in_flight) {
            memcpy(pd->tx_buf, packet, size);
            pd->tx_len = size;
            started = try_transmit(pd, pd->tx_buf, pd->tx_len);
        }
        QUOR_CRITICAL_EXIT();
        if(started) return;
    }
}

void send_not_supported(PowerUsbPd *pd) {
    send_message(pd, pd->src_rev_id == PdRevision30 ? PdMsgNotSupported : PdMsgReject, nullptr, 0);
}

void update_caps(PowerUsbPd *pd, uint8_t line, uint32_t current) {
    quor_mutex_acquire(pd->cap_mutex, QuorWaitForever);
    pd->caps.cc_line = line;
    pd->caps.passive_mode_current = current;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    quor_mutex_release(pd->cap_mutex);
    power_on_usb_pd_update(pd->power, kBaseVoltageMv, current);
}

void line_off(PowerUsbPd *pd) {
    quor_hal_ucpd_receiver(false);
    quor_hal_ucpd_rx_dma_stop(pd->rx_dma_ch);
    quor_hal_ucpd_interrupts(kLineInterrupts, false);
}

void pd_cc_line_change(PowerUsbPd *pd, uint8_t line) {
    uint32_t current = kDefaultCurrentMa;
    if(line != 0) {
        quor_hal_ucpd_select_line(line);
        pd->tx_msg_id = 0;
        pd->src_rev_id = PdRevision30;
        quor_hal_ucpd_rx_dma_arm(pd->rx_dma_ch, pd->rx_msg.rx_done.data, PD_MAX_PACKET_LEN);
        quor_hal_ucpd_interrupts(kLineInterrupts, true);
        current = type_c_current(pd->cc_line_level);
    } else {
        line_off(pd);
    }
    update_caps(pd, line, current);
}

void pd_fallback(PowerUsbPd *pd) {
    line_off(pd);
    update_caps(pd, pd->cc_line, type_c_current(pd->cc_line_level));
}

void set_base_request(PowerUsbPd *pd) {
    pd->req_voltage = kBaseVoltageMv;
    pd->req_current = 0;
}

void post_from_thread(PowerUsbPd *pd, const PdMessage &message) {
    if(quor_message_queue_put(pd->message_queue, &message, 0) != QuorStatusOk) {
        QUOR_LOG_E(kTag, "Event queue full, event %u dropped", static_cast<unsigned>(message.event));
    }
}

// ---- Interrupt side ----

void post_from_interrupt(PowerUsbPd *pd, const PdMessage &message, bool *posted = nullptr) {
    const bool ok = quor_message_queue_put(pd->message_queue, &message, 0) == QuorStatusOk;
    if(posted != nullptr) *posted = ok;
}

void send_goodcrc(PowerUsbPd *pd, uint8_t msg_id) {
    quor_semaphore_acquire(pd->tx_idle_sem, 0);
    const uint16_t header = header_word(pd, PdMsgGoodCrc, 0, msg_id);
    pd->goodcrc_buf[0] = static_cast<uint8_t>(header);
    pd->goodcrc_buf[1] = static_cast<uint8_t>(header >> 8);
    // With a packet of the thread's still on its way the source will send
    // its message again, and that one is answered.
    try_transmit(pd, pd->goodcrc_buf, sizeof pd->goodcrc_buf);
}

void message_received(PowerUsbPd *pd, uint32_t status) {
    quor_hal_ucpd_rx_dma_stop(pd->rx_dma_ch);
    quor_hal_ucpd_clear(UCPD_SR_RXOVR);
    if((status & UCPD_SR_RXERR) != 0) {
        PdMessage error = {};
        error.event = PdEventIdRxError;
        post_from_interrupt(pd, error);
    } else {
        const uint32_t size = quor_hal_ucpd_rx_size();
        pd->rx_msg.event = PdEventIdRxDone;
        pd->rx_msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
        pd->rx_msg.rx_done.size = static_cast<uint8_t>(size < PD_MAX_PACKET_LEN ? size : PD_MAX_PACKET_LEN);
        bool posted = false;
        post_from_interrupt(pd, pd->rx_msg, &posted);
        const PdHeaderSop0 header = pd_header_of(pd->rx_msg.rx_done.data);
        if(posted && pd->rx_irq_ord_set == kOrderedSetSop && pd->rx_msg.rx_done.size >= 2 &&
           pd_header_from_host_source(&header)) {
            pd->src_rev_id = header.revision;
            if(pd_header_needs_goodcrc(&header)) send_goodcrc(pd, header.msg_id);
        }
    }
    quor_hal_ucpd_rx_dma_arm(pd->rx_dma_ch, pd->rx_msg.rx_done.data, PD_MAX_PACKET_LEN);
}

void ucpd_interrupt() {
    PowerUsbPd *pd = g_pd;
    const uint32_t status = quor_hal_ucpd_status();
    constexpr uint32_t kCcEvents = UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2;
    if((status & kCcEvents) != 0) {
        quor_hal_ucpd_clear(kCcEvents);
        PdMessage message = {};
        message.event = PdEventIdCCState;
        quor_hal_ucpd_cc_levels(&message.cc_state.cc1, &message.cc_state.cc2);
        quor_hal_ucpd_cc_detectors(false);
        const uint8_t combined = static_cast<uint8_t>(message.cc_state.cc1 * 4 + message.cc_state.cc2);
        if(combined != pd->cc_irq_last) {
            pd->cc_irq_last = combined;
            post_from_interrupt(pd, message);
        }
    }
    if((status & UCPD_SR_RXORDDET) != 0) {
        pd->rx_irq_ord_set = quor_hal_ucpd_rx_ordered_set();
        quor_hal_ucpd_clear(UCPD_SR_RXORDDET);
    }
    if((status & UCPD_SR_RXHRSTDET) != 0) {
        quor_hal_ucpd_clear(UCPD_SR_RXHRSTDET);
        PdMessage message = {};
        message.event = PdEventIdHrst;
        post_from_interrupt(pd, message);
    }
    if((status & UCPD_SR_TXMSGSENT) != 0) {
        quor_hal_ucpd_clear(UCPD_SR_TXMSGSENT);
        transmit_done(pd);
    }
    // A packet that never went out must not keep the transmitter's token:
    // the next request would wait for it for ever.
    if((status & (UCPD_SR_TXMSGDISC | UCPD_SR_TXMSGABT)) != 0) {
        quor_hal_ucpd_clear(UCPD_SR_TXMSGDISC | UCPD_SR_TXMSGABT);
        transmit_done(pd);
    }
    // After the transmitter's news, so that the GoodCRC finds it free.
    if((status & UCPD_SR_RXMSGEND) != 0) {
        quor_hal_ucpd_clear(UCPD_SR_RXMSGEND);
        message_received(pd, status);
    }
}

// ---- Timers (on the kernel's timer task) ----

void post_timer_event(PowerUsbPd *pd, PdEventId event) {
    PdMessage message = {};
    message.event = event;
    quor_message_queue_put(pd->message_queue, &message, 0);
}

void cc_poll_expired(void *context) {
    post_timer_event(static_cast<PowerUsbPd *>(context), PdEventIdCCPoll);
}

void keep_alive_expired(void *context) {
    post_timer_event(static_cast<PowerUsbPd *>(context), PdEventIdPpsKeepAlive);
}

// ---- Power thread ----

// Chooses a supply for the voltage and current and sends the request;
// false when no supply fits (nothing is sent).
bool request(PowerUsbPd *pd, uint32_t voltage_mv, uint32_t current_ma) {
    quor_mutex_acquire(pd->cap_mutex, QuorWaitForever);
    const PowerUsbPdCap *chosen = nullptr;
    for(uint8_t index = 0; index < pd->caps.cap_number; index++) {
        const PowerUsbPdCap &cap = pd->caps.cap[index];
        if(cap.is_fixed && cap.voltage_max == voltage_mv && cap.current_max >= current_ma) chosen = &cap;
    }
    if(chosen == nullptr) {
        for(uint8_t index = 0; index < pd->caps.cap_number; index++) {
            const PowerUsbPdCap &cap = pd->caps.cap[index];
            if(!cap.is_fixed && cap.voltage_min <= voltage_mv && voltage_mv <= cap.voltage_max &&
               cap.current_max >= current_ma) {
                chosen = &cap;
            }
        }
    }
    if(chosen == nullptr) {
        quor_mutex_release(pd->cap_mutex);
        return false;
    }
    const PowerUsbPdCap cap = *chosen;
    quor_mutex_release(pd->cap_mutex);
    pd->req_voltage = voltage_mv;
    pd->req_current = current_ma == 0 ? cap.current_max : current_ma;
    pd->req_cap_id = cap.pdo_id;
    if(cap.is_fixed) {
        QUOR_LOG_D(kTag, "Request fixed cap %u", cap.pdo_id);
        quor_timer_stop(pd->pps_keep_alive_timer);
        pd->pps_keep_alive = false;
        const uint32_t rdo = pd_request_fixed(cap.pdo_id, pd->req_current);
        send_message(pd, PdMsgRequest, &rdo, 1);
    } else {
        QUOR_LOG_D(kTag, "Request PPS cap %u", cap.pdo_id);
        const uint32_t rdo = pd_request_pps(cap.pdo_id, pd->req_voltage, pd->req_current);
        send_message(pd, PdMsgRequest, &rdo, 1);
        quor_check(quor_timer_start(pd->pps_keep_alive_timer, kPpsKeepAliveMs) == QuorStatusOk);
    }
    return true;
}

void start(PowerUsbPd *pd) {
    quor_check(!pd->started);
    pd->power = static_cast<Power *>(quor_record_open(POWER_RECORD));
    quor_hal_ucpd_init_sink();
    pd->rx_dma_ch = quor_hal_dma_channel_alloc();
    pd->tx_dma_ch = quor_hal_dma_channel_alloc();
    quor_check(pd->rx_dma_ch != QUOR_HAL_DMA_CHANNEL_NONE && pd->tx_dma_ch != QUOR_HAL_DMA_CHANNEL_NONE);
    g_pd = pd;
    quor_hal_ucpd_enable(kFirstCcEventMs);
    quor_hal_ucpd_install_irq(ucpd_interrupt);

    // A source that was already talking to us starts over.
    uint8_t cc1 = 0;
    uint8_t cc2 = 0;
    quor_hal_ucpd_cc_levels(&cc1, &cc2);
    pd->cc_irq_last = static_cast<uint8_t>(cc1 * 4 + cc2);
    pd->cc_line = choose_line(cc1, cc2, &pd->cc_line_level);
    pd_cc_line_change(pd, pd->cc_line);
    if(pd->cc_line != 0) {
        quor_hal_ucpd_send_hard_reset();
        quor_hal_ucpd_receiver(true);
    }

    quor_hal_ucpd_cc_detectors(false);
    quor_check(quor_timer_start(pd->cc_poll_timer, kCcPollMs) == QuorStatusOk);
    set_base_request(pd);
    pd->started = true;
}

void cc_state(PowerUsbPd *pd, uint8_t cc1, uint8_t cc2) {
    uint8_t level = PdCClineLevelNC;
    const uint8_t line = choose_line(cc1, cc2, &level);
    if(line == pd->cc_line) return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    QUOR_LOG_D(kTag, "CC change line:%u level:%u", line, level);
    pd->pps_keep_alive = false;
    pd->hrst_count = 0;
    set_base_request(pd);
    pd_cc_line_change(pd, line);
    if(line != 0) quor_hal_ucpd_receiver(true);
}

void control_message(PowerUsbPd *pd, const PdHeaderSop0 &header) {
    switch(header.msg_type) {
    case PdMsgGoodCrc: pd->tx_msg_id = (pd->tx_msg_id + 1) % 8; break;
    case PdMsgAccept:
        quor_mutex_acquire(pd->cap_mutex, QuorWaitForever);
        pd->caps.cap_id_current = pd->req_cap_id;
        quor_mutex_release(pd->cap_mutex);
        break;
    case PdMsgPsRdy:
        if(pd->pps_keep_alive) {
            pd->pps_keep_alive = false;
            break;
        }
        // A contract ends a run of hard resets.
        pd->hrst_count = 0;
        power_on_usb_pd_update(pd->power, pd->req_voltage, pd->req_current);
        break;
    case PdMsgGetSinkCaps: send_message(pd, PdMsgSinkCaps, pd_sink_pdos, PD_SINK_PDO_COUNT); break;
    default:
        send_not_supported(pd);
        QUOR_LOG_W(kTag, "Unsupported control msg %u", header.msg_type);
        break;
    }
}

void data_message(PowerUsbPd *pd, const PdHeaderSop0 &header, const uint8_t *packet) {
    if(header.msg_type != PdMsgSourceCaps) {
        send_not_supported(pd);
        QUOR_LOG_W(kTag, "Unsupported data msg %u", header.msg_type);
        return;
    }
    uint32_t objects[PD_MAX_DATA_OBJECTS];
    for(unsigned index = 0; index < header.nb_objects; index++) objects[index] = pd_packet_object(packet, index);
    quor_mutex_acquire(pd->cap_mutex, QuorWaitForever);
    pd->caps.cap_number = pd_parse_source_capabilities(objects, header.nb_objects, pd->caps.cap);
    quor_mutex_release(pd->cap_mutex);
    request(pd, kBaseVoltageMv, 0);
}

void packet_received(PowerUsbPd *pd, const PdMessage &message) {
    if(pd->cc_line == 0) return;
    if(message.rx_done.ord_set_type != kOrderedSetSop) {
        QUOR_LOG_W(kTag, "Unknown Ordered Set type %u", message.rx_done.ord_set_type);
        return;
    }
    const uint8_t *packet = message.rx_done.data;
    const PdHeaderSop0 header = pd_header_of(packet);
    // A header that claims more than arrived would be read from old bytes.
    if(!pd_packet_complete(&header, message.rx_done.size)) {
        QUOR_LOG_W(kTag, "Short packet: %u bytes", message.rx_done.size);
        return;
    }
    if(!pd_header_from_host_source(&header)) return;
    if(header.extended) {
        send_not_supported(pd);
        QUOR_LOG_W(kTag, "Unsupported ext msg %u", header.msg_type);
    } else if(header.nb_objects == 0) {
        control_message(pd, header);
    } else {
        data_message(pd, header, packet);
    }
}

void hard_reset(PowerUsbPd *pd) {
    set_base_request(pd);
    pd->pps_keep_alive = false;
    quor_timer_stop(pd->pps_keep_alive_timer);
    quor_mutex_acquire(pd->cap_mutex, QuorWaitForever);
    pd->caps.cap_id_current = 0;
    quor_mutex_release(pd->cap_mutex);
    QUOR_LOG_W(kTag, "HRST");
    if(++pd->hrst_count > kHardResetsBeforeFallback) {
        pd->hrst_count = 0;
        pd_fallback(pd);
        QUOR_LOG_W(kTag, "Fallback to passive mode");
    }
}

} // namespace

PowerUsbPd *power_usb_pd_alloc(QuorMessageQueue **pd_queue) {
    quor_check(pd_queue != nullptr);
    PowerUsbPd *pd = static_cast<PowerUsbPd *>(malloc(sizeof(PowerUsbPd)));
    pd->message_queue = quor_message_queue_alloc(kQueueSlots, sizeof(PdMessage));
    pd->cc_poll_timer = quor_timer_alloc(cc_poll_expired, QuorTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = quor_timer_alloc(keep_alive_expired, QuorTimerTypeOnce, pd);
    pd->tx_idle_sem = quor_semaphore_alloc(1, 1);
    pd->cap_mutex = quor_mutex_alloc(QuorMutexTypeNormal);
    pd->caps.passive_mode_current = kDefaultCurrentMa;
    pd->src_rev_id = PdRevision30;
    pd->rx_dma_ch = QUOR_HAL_DMA_CHANNEL_NONE;
    pd->tx_dma_ch = QUOR_HAL_DMA_CHANNEL_NONE;
    pd->thread = quor_thread_get_current_id();
    set_base_request(pd);
    *pd_queue = pd->message_queue;
    return pd;
}

void power_usb_pd_start(PowerUsbPd *pd) {
    quor_check(pd != nullptr);
    PdMessage message = {};
    message.event = PdEventIdStart;
    post_from_thread(pd, message);
}

void power_usb_pd_get_capabilities(PowerUsbPd *pd, PowerUsbPdCapability *caps) {
    quor_check(pd != nullptr && caps != nullptr);
    quor_mutex_acquire(pd->cap_mutex, QuorWaitForever);
    *caps = pd->caps;
    quor_mutex_release(pd->cap_mutex);
}

uint8_t power_usb_pd_get_cc_line_level(PowerUsbPd *pd) {
    quor_check(pd != nullptr);
    return pd->cc_line_level;
}

void power_usb_pd_request_power(PowerUsbPd *pd, uint32_t voltage_mv, uint32_t current_ma) {
    quor_check(pd != nullptr);
    PdMessage message = {};
    message.event = PdEventIdRequest;
    message.request_power.voltage_mv = voltage_mv;
    message.request_power.current_ma = current_ma;
    if(quor_thread_get_current_id() == pd->thread) {
        post_from_thread(pd, message);
    } else {
        quor_check(quor_message_queue_put(pd->message_queue, &message, QuorWaitForever) == QuorStatusOk);
    }
}

void power_usb_pd_msg_handler(void *object, void *context) {
    PowerUsbPd *pd = static_cast<PowerUsbPd *>(context);
    PdMessage message;
    quor_check(quor_message_queue_get(static_cast<QuorMessageQueue *>(object), &message, 0) == QuorStatusOk);
    switch(message.event) {
    case PdEventIdStart: start(pd); break;
    case PdEventIdCCState: cc_state(pd, message.cc_state.cc1, message.cc_state.cc2); break;
    case PdEventIdRxDone: packet_received(pd, message); break;
    case PdEventIdRxError: QUOR_LOG_W(kTag, "Rx error"); break;
    case PdEventIdHrst: hard_reset(pd); break;
    case PdEventIdCCPoll: quor_hal_ucpd_cc_detectors(true); break;
    case PdEventIdRequest: request(pd, message.request_power.voltage_mv, message.request_power.current_ma); break;
    case PdEventIdPpsKeepAlive:
        // Only a keep-alive that went out may swallow the next PS_RDY.
        pd->pps_keep_alive = true;
        pd->pps_keep_alive = request(pd, pd->req_voltage, pd->req_current);
        break;
    default: quor_crash("Invalid PD event");
    }
}
