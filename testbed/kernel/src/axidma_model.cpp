// AXI DMA engine model (see ksub/axidma_model.h).
#include <ksub/axidma_model.h>

#include "internal.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

using namespace ksub;
using namespace ksub::detail;

// The engine's memory accesses are a device's, not a thread's: ThreadSanitizer
// is told to ignore them (ordering with the CPU comes from the registers and
// the barriers, as on the hardware).
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line) __attribute__((weak));
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line) __attribute__((weak));

namespace {

// Brackets a scope in which the thread acts as the device: the constructor switches race checking
// of its reads off and the destructor switches it back on, so early returns inside the scope stay
// balanced.
struct DeviceAccess {
    DeviceAccess()
    {
        // The hooks are weak symbols: without a ThreadSanitizer runtime to define them their
        // address is null, and calling them unchecked would crash.
        if (AnnotateIgnoreReadsBegin)
            AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    }
    ~DeviceAccess()
    {
        if (AnnotateIgnoreReadsEnd)
            AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
};

constexpr uint32_t CR_RUN = 1u << 0;
constexpr uint32_t CR_PRESENT = 1u << 1;
constexpr uint32_t CR_RESET = 1u << 2;
constexpr uint32_t CR_IOC = 1u << 12;
constexpr uint32_t CR_ERR = 1u << 14;
constexpr uint32_t SR_HALTED = 1u << 0;
constexpr uint32_t SR_IDLE = 1u << 1;
constexpr uint32_t SR_INT_ERR = 1u << 4;
constexpr uint32_t SR_SLV_ERR = 1u << 5;
constexpr uint32_t SR_DEC_ERR = 1u << 6;
constexpr uint32_t SR_SGINT_ERR = 1u << 8;
constexpr uint32_t SR_SGSLV_ERR = 1u << 9;
constexpr uint32_t SR_SGDEC_ERR = 1u << 10;
constexpr uint32_t SR_IOC = 1u << 12;
constexpr uint32_t SR_ERR = 1u << 14;
constexpr uint32_t SR_IRQS = 0x7000;
constexpr uint32_t DESC_CMPLT = 1u << 31;
constexpr uint32_t DESC_DEC_ERR = 1u << 30;
constexpr uint32_t DESC_SLV_ERR = 1u << 29;
constexpr uint32_t DESC_INT_ERR = 1u << 28;
constexpr uint32_t DESC_SOF = 1u << 27;
constexpr uint32_t DESC_EOF = 1u << 26;
// Both the control word and the status word carry a byte count in their low 23 bits, so one
// descriptor covers at most 8388607 bytes.
constexpr uint32_t LEN_MASK = 0x7fffff;
// Once the log holds this many entries further writes still take effect but are no longer
// recorded, which bounds memory in long runs.
constexpr size_t kMaxWriteLog = 200000;

struct Chan {
    uint32_t cr = 0;       // stored control bits (not 1 and 2)
    uint32_t sr = SR_HALTED;
    uint32_t cur = 0;      // CURDESC register
    uint32_t tail = 0;     // TAILDESC register
    uint32_t next = 0;     // next descriptor the engine fetches
    bool running = false;
    int stopping = 0;      // reads left until a cleared run bit halts it
    bool tail_halted = false;  // tail written while halted
    bool idle = true;      // has processed the tail descriptor
    bool error = false;    // halted by an error until a reset
    uint32_t armed = 0;    // status bit of an injected error waiting to strike
    bool posted = false;   // a status write not yet in effect
    uint32_t posted_val = 0;
    long resets = 0;
    long tail_writes = 0;
    long irqs = 0;
    long errors = 0;
};

struct Inject {
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> status_len;
    std::vector<uint32_t> flags;  // start/end-of-frame flags per descriptor, given by a test
    size_t offset = 0;  // bytes already written (a frame spread over descriptors)
    size_t descs = 0;   // descriptors filled so far
};

// The descriptor status bit of a data error, 0 for a scatter-gather one.
uint32_t desc_error_bit(uint32_t sr_bit)
{
    switch (sr_bit) {
    case SR_INT_ERR: return DESC_INT_ERR;
    case SR_SLV_ERR: return DESC_SLV_ERR;
    case SR_DEC_ERR: return DESC_DEC_ERR;
    default: return 0;
    }
}

}  // namespace

struct AxiDmaModel::State {
    Options opt;
    int handle = 0;
    // Taken on every register access: a spin lock (the fabric's registers
    // answer in a few cycles) rather than a pthread mutex.
    mutable SpinMutex mu;
    std::condition_variable_any cv;
    Chan ch[2];
    bool answers = true;
    int reset_reads = 3;
    bool reset_stuck = false;
    int reset_left = 0;
    bool resetting = false;
    bool mm2s_auto = true;
    bool s2mm_auto = true;
    std::vector<RegWrite> writes;
    bool record_writes = true;
    std::vector<TxFrame> tx;
    std::function<void(TxFrame &&)> sink;
    long tx_total = 0;
    long rx_total = 0;
    std::deque<Inject> rxq;
    std::vector<uint8_t> partial;  // MM2S bytes of a frame spread over descriptors
    uint32_t partial_control = 0;
    bool threaded = false;
    bool stop = false;
    bool busy = false;
    std::thread thread;
    int raise_pending[2] = {0, 0};
    std::function<void(uint32_t, uint32_t)> on_write;
    // The hardware's ways (see the header); the kind ones only on request.
    bool irq_per_descriptor = false;
    bool stop_completes = true;
    bool tail_while_halted = false;
    bool posted_ack = true;

    int irq_of(int c) const { return c == MM2S ? opt.mm2s_irq : opt.s2mm_irq; }

    void engine_reset_locked()
    {
        for (auto &c : ch) {
            c.cr = 0;
            c.sr = SR_HALTED;
            c.running = false;
            c.stopping = 0;
            c.tail_halted = false;
            c.idle = true;
            c.error = false;
            c.armed = 0;
            c.posted = false;
            c.posted_val = 0;
        }
        partial.clear();
        if (!rxq.empty()) {
            rxq.front().offset = 0;
            rxq.front().descs = 0;
        }
    }

    // The interrupt output: a status flag whose interrupt is enabled.
    bool line_locked(int c) const { return ch[c].sr & ch[c].cr & SR_IRQS; }

    // Sets status flags; the line is raised when it goes from clear to set
    // (a level), or for every completion in the kind per-descriptor mode.
    void set_flags_locked(int c, uint32_t flags)
    {
        bool was = line_locked(c);
        ch[c].sr |= flags;
        if (line_locked(c) && (!was || (irq_per_descriptor && (flags & SR_IOC) && (ch[c].cr & CR_IOC))))
            raise_pending[c]++;
    }

    // A posted status write lands.
    void land_posted_locked(int c)
    {
        Chan &k = ch[c];
        if (!k.posted)
            return;
        k.posted = false;
        k.sr &= ~(k.posted_val & SR_IRQS);
        k.posted_val = 0;
    }

    // The channel halts with an error: its status bit and the error flag.
    void error_locked(int c, uint32_t sr_bit)
    {
        Chan &k = ch[c];
        k.running = false;
        k.stopping = 0;
        k.error = true;
        k.cr &= ~CR_RUN;
        k.errors++;
        set_flags_locked(c, sr_bit | SR_HALTED | SR_ERR);
    }

    // The data mover finishes what it has in hand while a stop or a reset
    // takes effect: one descriptor per register read of the driver.
    void finishing_step_locked()
    {
        if (!stop_completes)
            return;
        if (!s2mm_step_locked() && mm2s_auto)
            mm2s_step_locked();
    }

    void stopping_read_locked(int c)
    {
        Chan &k = ch[c];
        if (!k.stopping)
            return;
        finishing_step_locked();
        if (--k.stopping == 0) {
            k.running = false;
            k.sr |= SR_HALTED;
        }
    }

    uint32_t read_cr_locked(int c)
    {
        stopping_read_locked(c);
        uint32_t v = ch[c].cr | (answers ? CR_PRESENT : 0);
        if (resetting) {
            finishing_step_locked();
            v |= CR_RESET;
            if (!reset_stuck && --reset_left <= 0) {
                resetting = false;
                engine_reset_locked();
            }
        }
        return v;
    }

    // Any access but a control read means time has passed: a reset that is
    // not stuck has finished by then.
    void settle_locked()
    {
        if (resetting && !reset_stuck) {
            resetting = false;
            engine_reset_locked();
        }
    }

    uint32_t peek(uint32_t off) const
    {
        int c = off >= 0x30 ? 1 : 0;
        uint32_t r = off - (c ? 0x30 : 0);
        const Chan &k = ch[c];
        switch (r) {
        case 0x00: return k.cr | (answers ? CR_PRESENT : 0) | (resetting ? CR_RESET : 0);
        case 0x04: return (k.sr & ~SR_HALTED) | (k.running ? 0 : SR_HALTED) | (k.running && k.idle ? SR_IDLE : 0);
        case 0x08: return k.cur;
        case 0x10: return k.tail;
        default: return 0;
        }
    }

    // An error the driver caused (a test fault), reported by the engine too.
    void halt_error_locked(int c, const std::string &why, uint32_t sr_bit)
    {
        fault(std::string(c == MM2S ? "MM2S: " : "S2MM: ") + why);
        error_locked(c, sr_bit);
    }

    // Reads the descriptor at `next`; nullptr (channel halted) on an error.
    uint32_t *fetch_locked(int c)
    {
        uint32_t armed = ch[c].armed;
        if (armed && !desc_error_bit(armed)) {
            ch[c].armed = 0;
            error_locked(c, armed);
            return nullptr;
        }
        DeviceAccess da;
        auto *d = static_cast<uint32_t *>(dma_resolve(ch[c].next, 64, true, c == MM2S ? "MM2S descriptor" : "S2MM descriptor"));
        if (!d) {
            halt_error_locked(c, "descriptor fetch failed", SR_SGDEC_ERR);
            return nullptr;
        }
        if (ch[c].next % 64) {
            halt_error_locked(c, "descriptor not 64-byte aligned", SR_SGINT_ERR);
            return nullptr;
        }
        if (d[7] & DESC_CMPLT) {
            char b[120];
            std::snprintf(b, sizeof b, "fetched descriptor 0x%08x that is already completed", ch[c].next);
            halt_error_locked(c, b, SR_SGINT_ERR);
            return nullptr;
        }
        return d;
    }

    // A data error armed for this transfer: its descriptor status bit, once.
    uint32_t take_data_error_locked(int c)
    {
        uint32_t bit = desc_error_bit(ch[c].armed);
        if (bit)
            ch[c].armed = 0;
        return bit;
    }

    // Writes the descriptor's status.  `err` is the status register bit of
    // a data error in this transfer: the channel halts once it is written.
    void complete_locked(int c, uint32_t *d, uint32_t status, uint32_t err = 0)
    {
        uint32_t here = ch[c].next;
        {
            DeviceAccess da;
            d[7] = status | DESC_CMPLT | desc_error_bit(err);
            ch[c].next = d[0];
            dma_engine_wrote(here + 28, 4);
        }
        ksub_barrier();
        // The completion flag is a level: raised when it goes from clear to
        // set, not again for descriptors completed before it is cleared.
        set_flags_locked(c, SR_IOC);
        // An acknowledgement still posted lands only now: this completion's
        // flag goes with it.
        land_posted_locked(c);
        if (here == ch[c].tail)
            ch[c].idle = true;
        if (err)
            error_locked(c, err);
    }

    bool mm2s_work_locked() const { return ch[MM2S].running && !ch[MM2S].idle && !ch[MM2S].error; }
    bool s2mm_work_locked() const
    {
        // Unlike transmit, receive also needs a queued frame; without one the armed descriptors
        // simply wait.
        return ch[S2MM].running && !ch[S2MM].idle && !ch[S2MM].error && !rxq.empty();
    }

    bool mm2s_step_locked()
    {
        if (!mm2s_work_locked())
            return false;
        ksub_barrier();
        uint32_t *d = fetch_locked(MM2S);
        if (!d)
            return false;
        uint32_t control, buf;
        {
            DeviceAccess da;
            control = d[6];
            buf = d[2];
        }
        uint32_t len = control & LEN_MASK;
        uint32_t err = ch[MM2S].armed;
        if (take_data_error_locked(MM2S) == 0)
            err = 0;
        if (control & DESC_SOF) {
            partial.clear();
            partial_control = control;
        }
        if (buf % 16)
            fault("MM2S: buffer " + std::to_string(buf) + " is not 16-byte aligned");
        bool ok = true;
        if (partial.empty() && (control & DESC_SOF)) {
            // The fabric reads the header, then as many frame bytes as it names.
            DeviceAccess da;
            // The engine reads every byte the descriptor names.
            const uint8_t *h = len >= 18 ? static_cast<const uint8_t *>(dma_resolve(buf, len, false, "MM2S buffer"))
                                         : nullptr;
            if (!h || len < 18) {
                fault("MM2S: descriptor too short for the frame header");
                ok = false;
            } else {
                uint32_t e = h[16] | (h[17] << 8);
                if (18 + e > len) {
                    char b[120];
                    std::snprintf(b, sizeof b, "MM2S: header names %u frame bytes, descriptor carries %u", e, len);
                    fault(b);
                    ok = false;
                } else {
                    const uint8_t *p = static_cast<const uint8_t *>(dma_resolve(buf, 18 + e, false, "MM2S frame"));
                    if (p)
                        partial.assign(p, p + 18 + e);
                    else
                        ok = false;
                }
            }
        } else {
            fault("MM2S: frame spread over several descriptors");
            ok = false;
        }
        complete_locked(MM2S, d, len, err);
        if (ok && !err && (control & DESC_EOF) && partial.size() >= 18) {
            TxFrame f;
            f.control = partial_control;
            f.buf = buf;
            f.header.assign(partial.begin(), partial.begin() + 18);
            f.frame.assign(partial.begin() + 18, partial.end());
            tx_total++;
            if (sink)
                sink(std::move(f));
            else
                tx.push_back(std::move(f));
        }
        partial.clear();
        return true;
    }

    bool s2mm_step_locked()
    {
        if (!s2mm_work_locked())
            return false;
        ksub_barrier();
        uint32_t *d = fetch_locked(S2MM);
        if (!d)
            return false;
        uint32_t control, buf;
        {
            DeviceAccess da;
            control = d[6];
            buf = d[2];
        }
        uint32_t room = control & LEN_MASK;
        Inject &in = rxq.front();
        bool first = in.offset == 0;
        size_t left = in.bytes.size() - in.offset;
        size_t n = left < room ? left : room;
        // A forced length ends the frame in this descriptor: the rest is dropped.
        bool last = in.status_len || n == left;
        if (n) {
            DeviceAccess da;
            uint8_t *p = static_cast<uint8_t *>(dma_resolve(buf, static_cast<uint32_t>(n), true, "S2MM buffer"));
            if (!p) {
                halt_error_locked(S2MM, "buffer write failed", SR_DEC_ERR);
                return false;
            }
            std::memcpy(p, in.bytes.data() + in.offset, n);
        }
        uint32_t status = in.status_len ? (*in.status_len & LEN_MASK) : static_cast<uint32_t>(n);
        uint32_t flags = (first ? DESC_SOF : 0) | (last ? DESC_EOF : 0);
        if (in.descs < in.flags.size())
            flags = in.flags[in.descs] & (DESC_SOF | DESC_EOF);
        status |= flags;
        in.descs++;
        uint32_t err = ch[S2MM].armed;
        if (take_data_error_locked(S2MM) == 0)
            err = 0;
        in.offset += n;
        // A data error loses the frame in flight.
        if (last || err) {
            rxq.pop_front();
            if (!err)
                rx_total++;
        }
        complete_locked(S2MM, d, status, err);
        return true;
    }

    // Interrupts that processing asked for, taken under the engine lock and
    // raised after it is released.
    void take_irqs_locked(int todo[2])
    {
        // Zeroing the count while the lock is held makes one caller responsible for each batch, so
        // nothing is raised twice.
        for (int c = 0; c < 2; c++) {
            todo[c] = raise_pending[c];
            raise_pending[c] = 0;
            if (todo[c])
                ch[c].irqs++;
        }
    }

    void raise_irqs(const int todo[2])
    {
        // A handler usually reads the engine's registers, and those callbacks take `mu`; calling
        // it with the lock held would deadlock.
        for (int c = 0; c < 2; c++)
            if (todo[c])
                irq_raise(irq_of(c));
    }

    // Runs `f` under the engine lock, then raises the interrupts processing
    // asked for meanwhile: never with the engine lock held.  With a thread
    // of its own the engine raises every interrupt from that thread.
    template <class F>
    void locked(F &&f)
    {
        int todo[2] = {0, 0};
        {
            std::lock_guard<SpinMutex> g(mu);
            f();
            // With an engine thread the counts stay in raise_pending, and loop() wakes on them.
            if (!threaded)
                take_irqs_locked(todo);
        }
        raise_irqs(todo);
    }

    void set_auto(bool &flag, bool on)
    {
        locked([&] {
            flag = on;
            // Switching on also works off whatever piled up while the channel was held back.
            if (on)
                process_inline_locked();
        });
    }

    // Single-steps a channel on the caller's thread and returns how many descriptors it consumed,
    // at most `max`. The whole batch runs under one lock hold, so without an engine thread it ends
    // in at most one interrupt per channel.
    int run(int max, bool (State::*step)())
    {
        int n = 0;
        locked([&] {
            while (n < max && (this->*step)())
                n++;
        });
        return n;
    }

    void write_locked(uint32_t off, uint32_t val)
    {
        if (record_writes && writes.size() < kMaxWriteLog)
            writes.push_back(RegWrite{off, val});
        int c = off >= 0x30 ? 1 : 0;
        uint32_t r = off - (c ? 0x30 : 0);
        Chan &k = ch[c];
        switch (r) {
        case 0x00:
            if (resetting)
                break;
            if (val & CR_RESET) {
                k.resets++;
                resetting = true;
                reset_left = reset_reads;
                k.cr = val & ~(CR_PRESENT | CR_RESET);
                break;
            }
            if ((val & CR_RUN) && !k.running && !k.error) {
                k.running = true;
                // An engine that keeps a tail written while it was halted
                // fetches up to it at once.
                k.idle = !(tail_while_halted && k.tail_halted);
                k.tail_halted = false;
                k.next = k.cur;
                k.sr &= ~SR_HALTED;
            } else if ((val & CR_RUN) && k.stopping) {
                k.stopping = 0;
            } else if (!(val & CR_RUN) && k.running && !k.stopping) {
                if (stop_completes) {
                    k.stopping = reset_reads > 0 ? reset_reads : 1;
                } else {
                    k.running = false;
                    k.sr |= SR_HALTED;
                }
            }
            {
                // Enabling an interrupt whose flag is set raises the line (a
                // level); a halted channel keeps its run bit clear.
                bool was = line_locked(c);
                k.cr = val & ~(CR_PRESENT | CR_RESET);
                if (k.error)
                    k.cr &= ~CR_RUN;
                if (line_locked(c) && !was && !irq_per_descriptor)
                    raise_pending[c]++;
            }
            break;
        case 0x04:
            if (posted_ack) {
                k.posted = true;
                k.posted_val |= val;
            } else {
                k.sr &= ~(val & SR_IRQS);
            }
            break;
        case 0x08:
            if (k.running)
                fault(std::string(c ? "S2MM" : "MM2S") + ": current descriptor written while running");
            else
                k.cur = val;
            break;
        case 0x0c:
        case 0x14:
            if (val)
                fault("upper descriptor address word written non-zero");
            break;
        case 0x10:
            k.tail = val;
            k.tail_writes++;
            if (k.running)
                k.idle = false;
            else
                k.tail_halted = true;
            break;
        default:
            break;
        }
    }

    void process_inline_locked()
    {
        // With an engine thread the work is only announced; doing it here too would put processing
        // on the register writer's thread.
        if (threaded) {
            cv.notify_all();
            return;
        }
        // The loop ends when the tail is completed or an error halts the channel, so everything
        // the write allowed is finished before it returns.
        if (mm2s_auto)
            while (mm2s_step_locked()) {
            }
        if (s2mm_auto)
            while (s2mm_step_locked()) {
            }
    }

    // Body of the engine thread. Each round takes at most one descriptor per channel and then lets
    // go of the lock, so register accesses can slip in between descriptors.
    void loop()
    {
        for (;;) {
            int todo[2];
            {
                std::unique_lock<SpinMutex> g(mu);
                // Reached only after the previous round's interrupts were raised, so a waiter in
                // wait_idle() does not wake before that.
                busy = false;
                cv.notify_all();
                cv.wait(g, [&] {
                    return stop || (mm2s_auto && mm2s_work_locked()) || s2mm_work_locked() ||
                           raise_pending[0] || raise_pending[1];
                });
                // Tested before any work: a stop request leaves unfinished descriptors and queued
                // interrupts where they are.
                if (stop)
                    return;
                busy = true;
                if (mm2s_auto)
                    mm2s_step_locked();
                s2mm_step_locked();
                take_irqs_locked(todo);
            }
            raise_irqs(todo);
        }
    }
};

AxiDmaModel::AxiDmaModel() : AxiDmaModel(Options{}) {}

AxiDmaModel::AxiDmaModel(const Options &o) : s_(new State)
{
    s_->opt = o;
    State *s = s_;
    s_->handle = mmio_register(
        o.phys, o.size,
        [s](uint32_t off) {
            uint32_t v = 0;
            s->locked([&] {
                s->land_posted_locked(off >= 0x30 ? 1 : 0);
                if ((off % 0x30) == 0 && off <= 0x30) {
                    v = s->read_cr_locked(off ? 1 : 0);
                    return;
                }
                if (off % 0x30 == 4)
                    s->stopping_read_locked(off >= 0x30 ? 1 : 0);
                s->settle_locked();
                v = s->peek(off);
            });
            return v;
        },
        [s](uint32_t off, uint32_t val) {
            std::function<void(uint32_t, uint32_t)> hook;
            s->locked([&] {
                s->settle_locked();
                s->land_posted_locked(off >= 0x30 ? 1 : 0);
                s->write_locked(off, val);
                s->process_inline_locked();
                hook = s->on_write;
            });
            if (hook)
                hook(off, val);
        });
    register_irq_number(o.mm2s_irq);
    register_irq_number(o.s2mm_irq);
}

AxiDmaModel::~AxiDmaModel()
{
    // The order matters: the thread and the register callbacks both use the state through raw
    // pointers, so both must be gone before it is deleted.
    stop_thread();
    mmio_unregister(s_->handle);
    delete s_;
}

void AxiDmaModel::set_answers(bool answers)
{
    std::lock_guard<SpinMutex> g(s_->mu);
    s_->answers = answers;
}

void AxiDmaModel::set_reset_reads(int reads)
{
    std::lock_guard<SpinMutex> g(s_->mu);
    s_->reset_reads = reads;
}

void AxiDmaModel::set_irq_per_descriptor(bool on)
{
    std::lock_guard<SpinMutex> g(s_->mu);
    s_->irq_per_descriptor = on;
}

void AxiDmaModel::set_stop_completes(bool on)
{
    std::lock_guard<SpinMutex> g(s_->mu);
    s_->stop_completes = on;
}

void AxiDmaModel::set_tail_while_halted(bool on)
{
    std::lock_guard<SpinMutex> g(s_->mu);
    s_->tail_while_halted = on;
}

void AxiDmaModel::set_posted_ack(bool on)
{
    std::lock_guard<SpinMutex> g(s_->mu);
    s_->posted_ack = on;
    if (!on) {
        s_->land_posted_locked(MM2S);
        s_->land_posted_locked(S2MM);
    }
}

void AxiDmaModel::inject_error(Channel ch, Error kind)
{
    static const uint32_t bits[] = {SR_INT_ERR, SR_SLV_ERR, SR_DEC_ERR, SR_SGINT_ERR, SR_SGSLV_ERR, SR_SGDEC_ERR};
    s_->locked([&] {
        s_->ch[ch].armed = bits[static_cast<int>(kind)];
        s_->process_inline_locked();
    });
}

long AxiDmaModel::errors(Channel ch) const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    return s_->ch[ch].errors;
}

void AxiDmaModel::set_reset_stuck(bool stuck)
{
    std::lock_guard<SpinMutex> g(s_->mu);
    // Clearing the flag lets a reset already in progress finish at the next register access that
    // counts it down or settles it.
    s_->reset_stuck = stuck;
}

uint32_t AxiDmaModel::reg(uint32_t offset) const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    // Bypasses the register callbacks, so looking at a value here does not move a pending reset
    // along.
    return s_->peek(offset);
}

std::vector<AxiDmaModel::RegWrite> AxiDmaModel::writes() const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    return s_->writes;
}

void AxiDmaModel::set_record_writes(bool on)
{
    std::lock_guard<SpinMutex> g(s_->mu);
    s_->record_writes = on;
}

void AxiDmaModel::clear_writes()
{
    std::lock_guard<SpinMutex> g(s_->mu);
    s_->writes.clear();
}

long AxiDmaModel::resets_requested(Channel ch) const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    return s_->ch[ch].resets;
}

long AxiDmaModel::tail_writes(Channel ch) const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    return s_->ch[ch].tail_writes;
}

bool AxiDmaModel::running(Channel ch) const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    return s_->ch[ch].running;
}

void AxiDmaModel::set_mm2s_auto(bool on)
{
    s_->set_auto(s_->mm2s_auto, on);
}

int AxiDmaModel::mm2s_run(int max)
{
    return s_->run(max, &State::mm2s_step_locked);
}

std::vector<AxiDmaModel::TxFrame> AxiDmaModel::tx_take()
{
    std::lock_guard<SpinMutex> g(s_->mu);
    std::vector<TxFrame> r;
    r.swap(s_->tx);
    return r;
}

size_t AxiDmaModel::tx_count() const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    // Frames not yet taken; those handed to a sink are counted in tx_total() only.
    return s_->tx.size();
}

long AxiDmaModel::tx_total() const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    return s_->tx_total;
}

void AxiDmaModel::set_tx_sink(std::function<void(TxFrame &&)> sink)
{
    std::lock_guard<SpinMutex> g(s_->mu);
    // Frames already collected stay in the queue; only later ones go to the sink.
    s_->sink = std::move(sink);
}

void AxiDmaModel::inject(const std::vector<uint8_t> &bytes, std::optional<uint32_t> status_len)
{
    s_->locked([&] {
        s_->rxq.push_back(Inject{bytes, status_len, {}, 0, 0});
        s_->process_inline_locked();
    });
}

void AxiDmaModel::inject_flags(const std::vector<uint8_t> &bytes, const std::vector<uint32_t> &flags,
                               std::optional<uint32_t> status_len)
{
    s_->locked([&] {
        s_->rxq.push_back(Inject{bytes, status_len, flags, 0, 0});
        s_->process_inline_locked();
    });
}

void AxiDmaModel::set_s2mm_auto(bool on)
{
    s_->set_auto(s_->s2mm_auto, on);
}

int AxiDmaModel::s2mm_run(int max)
{
    return s_->run(max, &State::s2mm_step_locked);
}

size_t AxiDmaModel::rx_queued() const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    return s_->rxq.size();
}

long AxiDmaModel::rx_total() const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    return s_->rx_total;
}

// Queues an interrupt without a completion: neither the status register nor the enable bit is
// consulted.
void AxiDmaModel::raise(Channel ch)
{
    s_->locked([&] {
        s_->raise_pending[ch]++;
        if (s_->threaded)
            s_->cv.notify_all();  // the engine's thread raises it
    });
}

void AxiDmaModel::set_write_hook(std::function<void(uint32_t offset, uint32_t value)> hook)
{
    std::lock_guard<SpinMutex> g(s_->mu);
    s_->on_write = std::move(hook);
}

long AxiDmaModel::irqs_raised(Channel ch) const
{
    std::lock_guard<SpinMutex> g(s_->mu);
    return s_->ch[ch].irqs;
}

void AxiDmaModel::start_thread()
{
    std::lock_guard<SpinMutex> g(s_->mu);
    if (s_->threaded)
        return;
    // Set under the lock before the thread exists, so from here on register writes hand their work
    // over, and the new thread blocks on `mu` until this function returns.
    s_->threaded = true;
    s_->stop = false;
    s_->thread = std::thread([this] { s_->loop(); });
}

void AxiDmaModel::stop_thread()
{
    {
        std::lock_guard<SpinMutex> g(s_->mu);
        if (!s_->threaded)
            return;
        s_->stop = true;
        // The block ends before the join: the thread needs the lock to see `stop`, so joining
        // while holding it would hang.
        s_->cv.notify_all();
    }
    s_->thread.join();
    std::lock_guard<SpinMutex> g(s_->mu);
    // Cleared only after the join, so inline processing cannot start while the thread may still be
    // running.
    s_->threaded = false;
}

bool AxiDmaModel::wait_idle(int timeout_ms)
{
    std::unique_lock<SpinMutex> g(s_->mu);
    // Returns false on timeout. Transmit work held back by set_mm2s_auto(false) does not count as
    // busy, otherwise the wait could not succeed.
    return s_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        return !s_->busy && !(s_->mm2s_auto && s_->mm2s_work_locked()) && !s_->s2mm_work_locked() &&
               !s_->raise_pending[0] && !s_->raise_pending[1];
    });
}
