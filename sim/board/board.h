// The simulated board, built from its description (board_layout.h; by
// default an LPC2148 with its 12 MHz crystal, a 24LC64 on I2C0 and a
// 9600-baud terminal on UART0), running an unmodified ELF image.
//
// This is the library the command line and the tests use: build a board,
// load an image, run it to a stop or to a symbol, call a routine of the
// image, and look at memory, the console, the register trace, the bus and
// the EEPROM.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board_layout.h"
#include "board/mmio_bus.h"
#include "board/traces.h"
#include "core/diagnostics.h"
#include "core/event_stream.h"
#include "core/timeline.h"
#include "elf/elf_image.h"
#include "engine/cpu.h"
#include "models/eeprom_24xx.h"
#include "models/i2c0.h"
#include "models/i2c_bus.h"
#include "models/pin_select.h"
#include "models/system_control.h"
#include "models/uart0.h"
#include "models/vic.h"

namespace sim {

enum class StopReason {
  idle,           // a branch to itself in main: the firmware is done
  halted,         // a branch to itself anywhere else (an exception handler)
  timeLimit,      // virtual time ran out
  powerCut,       // an injected power loss
  reachedSymbol,  // runTo() got there
  returned,       // call() came back
  interrupted,    // the interrupt flag was raised (a signal)
  engineError,
  breakpoint,  // the debugger's: see Cpu::setBreakpoint
  watchpoint,
  stepped,
  paused,
  consoleText,  // the console showed what a session waited for
};

const char *stopReasonName(StopReason reason);

struct StopInfo {
  StopReason reason;
  std::uint32_t pc;
  std::string symbol;  // the symbol at pc, if any
  Picoseconds time;
  std::uint64_t instructions;
  std::string detail;
  // Watchpoint stops: the watchpoint hit.
  std::uint32_t watchAddress = 0;
  WatchKind watchKind = WatchKind::write;
};

struct CallResult {
  StopInfo stop;
  std::uint32_t value;  // r0, valid when stop.reason is returned
  bool returned() const { return stop.reason == StopReason::returned; }
};

class Board {
 public:
  static constexpr Picoseconds kDefaultTimeLimit = 10 * kPsPerSecond;
  static constexpr std::uint8_t kRamFill = 0xA5;
  // Where call() returns to: in the boot block, where no image can be
  // loaded.
  static constexpr std::uint32_t kReturnTrap = 0x7FFFFFF8;
  // RAM well above anything the image uses, for call() arguments.
  static constexpr std::uint32_t kScratch = 0x40006000;
  // The reserved vector word, which programming sets to make the vector
  // words sum to 0.
  static constexpr std::uint32_t kChecksumWord = 0x14;
  static constexpr std::uint32_t kVectorWords = 8;

  explicit Board(const BoardLayout &layout = lpc2148Board());
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // How an image goes into flash: as a programmer stores it, with the word
  // at 0x14 set so that the eight vector words sum to 0 (which the boot
  // loader takes for valid user code), or byte for byte as the image has it.
  enum class Programming { withChecksum, asIs };

  // Loads and checks an image (LoadError on anything wrong), programs it
  // into flash and resets the board.
  void load(const std::string &path, Programming how = Programming::withChecksum);
  void load(const ElfImage &image, Programming how = Programming::withChecksum);
  // Raw machine code, programmed into flash from its first byte (the rest
  // erased) and the board reset: a program with no ELF file around it, so
  // no symbols (an idle loop is then one in User or System mode).
  void loadCode(const std::vector<std::uint8_t> &code, Programming how = Programming::asIs);
  const ElfImage &image() const;
  bool hasImage() const { return image_ != nullptr; }
  // The image, while the flash holds its code (the checksum word aside):
  // what stops and idle detection name things by. After a debugger or a
  // boot-loader host put other code there, none: the symbols would name
  // code that is gone.
  const ElfImage *imageInFlash() const;
  // A new part: every flash byte erased.
  void eraseFlash();
  // The 32-bit sum of the eight exception-vector words in flash; 0 is valid
  // user code.
  std::uint32_t vectorSum() const;
  // What the boot loader's `G` leaves: the board as after reset, but with
  // UART0's pins routed and its frame set to 8N1 (the boot loader talked on
  // it), the core in Supervisor mode with IRQ and FIQ masked, at `address`
  // in ARM or Thumb state. RAM keeps what the boot loader wrote to it.
  void startFromBootLoader(std::uint32_t address, bool thumb);

  // Power-on reset of the core and the peripherals. The EEPROM keeps its
  // contents (a finite write cycle in progress completes). Clears the
  // console, trace and diagnostics and any stop still pending; fires no
  // model's listener. The faults stay, their times and counts taken again
  // from this power-up. A reset of a board that has run is an event
  // (Signal::reset) at the time it came, after which time starts again
  // from 0.
  void reset();

  StopInfo run();
  // Runs until the PC reaches a symbol; from there already, to its next
  // arrival.
  StopInfo runTo(const std::string &name);
  // Calls a routine of the image with up to four integer or pointer
  // arguments, in the CPU mode and on the stack it has now. It returns once
  // the routine has and the transmitter has sent what it was given, as a
  // run ends at the idle loop.
  CallResult call(const std::string &name, const std::vector<std::uint32_t> &args = {});

  void setTimeLimit(Picoseconds limit) { timeLimit_ = limit; }
  // Polling loops jump ahead to the next event (on by default; always off
  // while the register trace is on). See Cpu::setFastForward.
  void setFastForward(bool on) { fastForward_ = on; }
  Picoseconds timeLimit() const { return timeLimit_; }
  // The first EEPROM on the bus, or none of it.
  void setEepromPresent(bool present);
  // Power faults: the run stops as at power loss, at a time or once a number
  // of write cycles completed after power-up. None: no such cut from the
  // next reset on (a board reused for another run).
  void schedulePowerCut(std::optional<Picoseconds> at);
  void powerCutAfterWriteCycles(std::optional<std::uint64_t> count) { powerCutAfterCycles_ = count; }
  // The board stays powered: a write cycle in progress completes, unless it
  // never ends.
  void settle();
  // Ends a run at the next block once `*flag` is non-zero (a signal).
  void setInterruptFlag(const std::atomic<int> *flag) { cpu_->setInterruptFlag(flag); }
  // Ends the run at the next block, before any of its instructions, with
  // `reason` (safe from a model's callback: a console watcher, say). A power
  // cut still wins.
  void requestStop(StopReason reason, std::string why) {
    requestedStop_ = reason;
    cpu_->requestStop(std::move(why));
  }
  // Ends a run at the next block once `*flag` is non-zero (a debugger's
  // interrupt); the run can be resumed.
  void setPauseFlag(const std::atomic<int> *flag) { cpu_->setPauseFlag(flag); }

  std::uint32_t symbol(const std::string &name) const;
  std::uint32_t readWord(std::uint32_t address) const;
  std::vector<std::uint8_t> readBytes(std::uint32_t address, std::size_t length) const;
  void writeBytes(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
  void writeWord(std::uint32_t address, std::uint32_t value);
  // A register access from outside the CPU made as the program would make
  // it, side effects, diagnostics and trace included (a test patching a
  // register).
  std::uint32_t readRegister(std::uint32_t address, unsigned width) { return mmio_.read(address, width); }
  void writeRegister(std::uint32_t address, unsigned width, std::uint32_t value) { mmio_.write(address, width, value); }
  // The same, made by a debugger: the trace and any diagnostic say so.
  void debuggerWriteRegister(std::uint32_t address, unsigned width, std::uint32_t value) {
    mmio_.write(address, width, value, AccessOrigin::debugger);
  }
  // What a read would return, without side effects, diagnostics or trace
  // (for a debugger); none where nothing is readable.
  std::optional<std::uint32_t> peekRegister(std::uint32_t address) { return mmio_.peek(address); }

  Picoseconds now() const { return cpu_->time(); }
  const std::string &console() const { return uart_->received(); }

  const BoardLayout &layout() const { return layout_; }
  // Everything the board does, for whoever subscribes (see event_stream.h).
  EventStream &events() { return events_; }
  // The bus trace: one line a transaction, to `sink`; a transaction still
  // open at the end goes out with flushI2cTrace(), marked unfinished.
  void setI2cTraceSink(I2cTraceText::Sink sink) {
    i2cTrace_ = std::make_unique<I2cTraceText>(events_, std::move(sink));
  }
  void flushI2cTrace() {
    if (i2cTrace_) {
      i2cTrace_->flushUnfinished();
    }
  }
  Cpu &cpu() { return *cpu_; }
  Timeline &timeline() { return timeline_; }
  Diagnostics &diagnostics() { return diagnostics_; }
  MmioBus &mmio() { return mmio_; }
  I2cBus &i2cBus() { return bus_; }
  // Every model, in the order the description places them.
  const std::vector<std::unique_ptr<Peripheral>> &models() const { return models_; }
  // Every line the models draw, in that order (for a waveform).
  std::vector<Line> lines() const;
  SystemControl &systemControl() { return *scb_; }
  PinSelect &pins() { return *pins_; }
  Uart0 &uart() { return *uart_; }
  I2c0 &i2c() { return *i2c_; }
  // The EEPROMs on I2C0, in the description's order; eeprom() is the first
  // (logic_error on a board without one).
  const std::vector<std::unique_ptr<Eeprom24xx>> &eeproms() const { return eeproms_; }
  Eeprom24xx &eeprom();

 private:
  // What the fast-forward of passes that access the peripherals asks of
  // the board: its state, and the events of the passes it saw, emitted
  // again for those it skips.
  class Passes : public PassBoard {
   public:
    explicit Passes(Board &board) : board_(board) {}
    void saveState(StateSnapshot &out) override;
    void keepEvents(bool on) override;
    std::uint64_t nextEvent() override;
    bool keptSince(std::uint64_t from) const override { return from >= first_; }
    void emitAgain(std::uint64_t from, std::uint64_t to, std::uint64_t groups, Picoseconds period) override;

   private:
    // Events kept at most: past that, those kept are dropped, and so are
    // the passes they were of.
    static constexpr std::size_t kMostEvents = 1 << 16;
    Board &board_;
    std::vector<BoardEvent> kept_;
    std::uint64_t first_ = 0;  // the number of kept_[0]
  };

  template <class T>
  T *firstModel() const;
  StopInfo runUntil(std::optional<std::uint32_t> until, StopReason reached);
  StopInfo describe(const CpuStop &stop, StopReason reached) const;
  // Models brought to the CPU's time: before a run ends, and at a block by
  // which an event is due.
  void catchUp();
  // The same before a register access.
  void catchUpForAccess();
  void setVectorChecksum();
  void armPowerCut();
  void flashWritten(std::uint32_t address, std::size_t length);

  BoardLayout layout_;
  Timeline timeline_;
  EventStream events_;
  Diagnostics diagnostics_{timeline_, events_};
  I2cBus bus_{timeline_, events_};
  std::vector<std::unique_ptr<Peripheral>> models_;
  std::vector<std::unique_ptr<Eeprom24xx>> eeproms_;
  SystemControl *scb_ = nullptr;
  PinSelect *pins_ = nullptr;
  Uart0 *uart_ = nullptr;
  I2c0 *i2c_ = nullptr;
  MmioBus mmio_{timeline_, diagnostics_, events_};
  std::unique_ptr<I2cTraceText> i2cTrace_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<ElfImage> image_;

  Picoseconds timeLimit_ = kDefaultTimeLimit;
  // Write cycles all devices have completed since the board was built.
  std::uint64_t completedWriteCycles() const;
  std::optional<std::uint64_t> powerCutAfterCycles_;
  std::uint64_t cyclesAtPowerUp_ = 0;
  std::optional<Picoseconds> powerCutAt_;
  // Whether the flash holds the image, worked out once for each change.
  std::uint64_t flashWrites_ = 0;
  mutable std::uint64_t imageCheckedAt_ = ~0ULL;
  mutable bool imageInFlash_ = false;
  bool poweredOff_ = false;
  std::optional<StopReason> requestedStop_;
  bool fastForward_ = true;
  Passes passes_{*this};
};

}  // namespace sim
