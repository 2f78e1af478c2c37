// A model of the Xilinx AXI DMA engine in scatter-gather mode, as the PL
// Ethernet driver drives it: two channels (MM2S at 0x00, S2MM at 0x30) with
// control, status, current and tail descriptor registers, descriptors in
// coherent memory reached through the stand-in's bus addresses, and one
// interrupt line per channel.
//
//   ksub::AxiDmaModel dma;            // registers at 0x40400000, irqs 30/31
//   ... probe, open ...
//   dma.inject(header_and_frame);     // the fabric sends a frame to Linux
//   auto sent = dma.tx_take();        // frames Linux sent to the fabric
//
// It runs in the caller's thread by default (deterministic: a tail write
// completes MM2S descriptors at once, an injected frame is written at once
// when a descriptor is free) or in a thread of its own (start_thread), which
// then raises the interrupts from that thread.
#pragma once

#include <cstdint>
#include <climits>
#include <functional>
#include <optional>
#include <vector>

namespace ksub {

class AxiDmaModel {
public:
    enum Channel { MM2S = 0, S2MM = 1 };
    struct Options {
        uint64_t phys = 0x40400000;
        uint64_t size = 0x10000;
        int mm2s_irq = 30;
        int s2mm_irq = 31;
    };
    struct TxFrame {
        uint32_t control;              // descriptor control word
        uint32_t buf;                  // bus address of the buffer
        std::vector<uint8_t> header;   // the 18-byte frame header
        std::vector<uint8_t> frame;    // the Ethernet frame (length from the header)
    };
    struct RegWrite {
        uint32_t offset;
        uint32_t value;
    };

    AxiDmaModel();
    explicit AxiDmaModel(const Options &o);
    ~AxiDmaModel();
    AxiDmaModel(const AxiDmaModel &) = delete;
    AxiDmaModel &operator=(const AxiDmaModel &) = delete;

    // Faults on demand.
    void set_answers(bool answers);   // control bit 1 reads as 1 (default)
    void set_reset_reads(int reads);  // reads that still show bit 2 after a reset request
    void set_reset_stuck(bool stuck); // a reset never completes

    // The engine as the hardware is, by default:
    // - the completion flag (status bit 12) is a level: the line is raised
    //   when it goes from clear to set (or when the interrupt is enabled with
    //   it set), not again for descriptors completed before the driver
    //   clears it.  On: one interrupt per completed descriptor (the old,
    //   kind model).
    void set_irq_per_descriptor(bool on);
    // - a cleared run bit halts the channel only after set_reset_reads
    //   register reads, and while a stop or a reset takes effect the data
    //   mover completes one more descriptor (when it has work) per control
    //   or status read.  Off: halts at once, completes nothing meanwhile.
    void set_stop_completes(bool on);
    // Off by default: on, a tail written while the channel is halted makes
    // it fetch up to that tail as soon as the run bit is set.
    void set_tail_while_halted(bool on);
    // - a write to a status register (the acknowledgement) is posted: it
    //   takes effect at the next access to that channel's registers, or once
    //   the channel has completed one more descriptor (which then finds the
    //   completion flag still set and raises no interrupt).  Off: at once.
    void set_posted_ack(bool on);

    // Engine errors, reported as the engine does: the error's bit in the
    // channel's status register (internal 4, slave 5, decode 6, scatter-
    // gather internal 8, slave 9, decode 10) with the error interrupt flag
    // (bit 14; the line is raised when control bit 14 enables it), the run
    // bit cleared and the channel halted until a reset.  A data error
    // (internal, slave, decode) strikes the channel's next transfer: its
    // descriptor is completed with the error's bit in its status word (28,
    // 29, 30) beside the byte count; the S2MM frame in flight is lost.  A
    // scatter-gather error strikes the next descriptor fetch and leaves the
    // descriptor as it was.
    enum class Error { Internal, Slave, Decode, SgInternal, SgSlave, SgDecode };
    void inject_error(Channel ch, Error kind);
    long errors(Channel ch) const;  // errors that struck (engine faults included)

    // Registers as the engine holds them (reading here has no side effect).
    uint32_t reg(uint32_t offset) const;
    std::vector<RegWrite> writes() const;
    void set_record_writes(bool on);  // on by default
    void clear_writes();
    long resets_requested(Channel ch) const;
    long tail_writes(Channel ch) const;
    bool running(Channel ch) const;

    // MM2S: with auto on (default) descriptors complete as soon as the tail
    // register passes them; otherwise mm2s_run completes them.
    void set_mm2s_auto(bool on);
    int mm2s_run(int max = INT_MAX);
    std::vector<TxFrame> tx_take();
    size_t tx_count() const;
    long tx_total() const;
    void set_tx_sink(std::function<void(TxFrame &&)> sink);  // instead of keeping frames

    // S2MM: bytes as the fabric sends them (18-byte header, then the frame).
    // status_len forces the byte count written into the status word.
    void inject(const std::vector<uint8_t> &bytes, std::optional<uint32_t> status_len = {});
    // As inject, for a fabric whose stream framing is broken: flags[i] gives
    // the start- and end-of-frame flags (status bits 27 and 26; other bits
    // are ignored) of the i-th descriptor the bytes fill, instead of the
    // engine's own (start on the first, end on the last); past the list's
    // end the engine's own apply.
    void inject_flags(const std::vector<uint8_t> &bytes, const std::vector<uint32_t> &flags,
                      std::optional<uint32_t> status_len = {});
    void set_s2mm_auto(bool on);
    int s2mm_run(int max = INT_MAX);
    size_t rx_queued() const;
    long rx_total() const;

    // Raises a channel's interrupt line again (for descriptors left over);
    // from the engine's own thread while it runs (start_thread), otherwise
    // from the caller's.
    void raise(Channel ch);
    long irqs_raised(Channel ch) const;

    // Runs after every register write by the driver, on the driver's
    // thread, with the engine's lock released: a test acts at an exact step
    // (a channel start, a stop) of the driver.
    void set_write_hook(std::function<void(uint32_t offset, uint32_t value)> hook);

    // Own thread: processes both channels and raises interrupts from there.
    void start_thread();
    void stop_thread();
    // Waits (own thread) until nothing is left to do or timeout_ms passed.
    bool wait_idle(int timeout_ms = 5000);

    struct State;

private:
    State *s_;
};

}  // namespace ksub
