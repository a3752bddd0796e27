/*
 * Wires the processor, its peripheral models, the I2C bus and the EEPROMs into one simulated board
 * and runs firmware on it. Register accesses go from the processor through mmio_ to a model, once
 * events on timeline_ that are due have run. run(), runTo() and call() all end in runUntil(),
 * whose result describe() turns into a StopInfo. reset() restores the power-up state after
 * construction and each load. The nested Passes class supplies the state and events needed to skip
 * repeated loop passes.
 */
#include "board/board.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "board/model_registry.h"

namespace sim {

namespace {
// What the boot loader leaves behind after `G`: UART0's pins routed, 8N1.
constexpr std::uint32_t kUart8N1 = 0x03;
// The T bit of the CPSR: set, the core decodes Thumb instructions; clear, ARM ones.
constexpr std::uint32_t kThumbState = 0x20;
}  // namespace

// There is no default case, so a compiler with switch warnings on can point out an enumerator
// added without a name. The "?" is reached just for a value outside the list.
const char *stopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::idle:
      return "idle";
    case StopReason::halted:
      return "halted";
    case StopReason::timeLimit:
      return "time limit";
    case StopReason::powerCut:
      return "power cut";
    case StopReason::reachedSymbol:
      return "reached";
    case StopReason::returned:
      return "returned";
    case StopReason::interrupted:
      return "interrupted";
    case StopReason::engineError:
      return "engine error";
    case StopReason::breakpoint:
      return "breakpoint";
    case StopReason::watchpoint:
      return "watchpoint";
    case StopReason::stepped:
      return "stepped";
    case StopReason::paused:
      return "paused";
    case StopReason::consoleText:
      return "console text seen";
  }
  return "?";
}

// Searches in placement order and returns a pointer that models_ still owns. A layout lacking the
// model fails here, during construction, instead of at a later null pointer.
template <class T>
T *Board::firstModel() const {
  for (const auto &model : models_) {
    if (auto *found = dynamic_cast<T *>(model.get())) {
      return found;
    }
  }
  throw std::logic_error("board: the description places no model the board needs");
}

// Models come first, then the EEPROMs on the bus, then the processor, and reset() last because it
// uses all of them.
Board::Board(const BoardLayout &layout) : layout_(layout) {
  checkLayout(layout_);
  for (const PeripheralPlacement &p : layout_.peripherals) {
    const ModelContext context{layout_, timeline_, diagnostics_, events_, bus_, models_};
    models_.push_back(findModelType(p.type)->make(context));
    mmio_.map(p.base, p.size, models_.back().get());
  }
  // Typed shortcuts into models_, taken after the loop so that the order of peripherals in the
  // layout does not matter.
  scb_ = firstModel<SystemControl>();
  pins_ = firstModel<PinSelect>();
  uart_ = firstModel<Uart0>();
  i2c_ = firstModel<I2c0>();
  for (const I2cDeviceEntry &wired : layout_.i2cDevices) {
    eeproms_.push_back(std::make_unique<Eeprom24xx>(*findEepromPart(wired.part), timeline_, diagnostics_));
    Eeprom24xx &rom = *eeproms_.back();
    if (wired.writeCycle) {
      rom.options().writeCycle = *wired.writeCycle;
    }
    // One part may answer at several bus addresses; each of them leads to the same device object.
    for (const std::uint8_t address : rom.part().addressBytes(wired.pins)) {
      bus_.attach(address, &rom);
    }
    // The limit counts completed cycles of all EEPROMs together since the last reset. With 5
    // cycles done before the reset and a limit of 3, the cut comes when the total reaches 8. The
    // poweredOff_ test keeps a second cut from being requested.
    rom.setWriteCycleListener([this] {
      const std::uint64_t cycles = completedWriteCycles() - cyclesAtPowerUp_;
      if (powerCutAfterCycles_ && cycles >= *powerCutAfterCycles_ && !poweredOff_) {
        poweredOff_ = true;
        cpu_->requestStop(fmt::format("power cut after write cycle {}", cycles));
      }
    });
  }
  // These callbacks look up cpu_ when they are called, not now, so they can be installed before
  // the processor exists. Nothing may trigger them until cpu_ is assigned below.
  timeline_.setClock([this] { return cpu_->time(); });
  mmio_.setBeforeAccess([this] { catchUpForAccess(); });

  cpu_ = std::make_unique<Cpu>(
      layout_.memories, layout_.windows,
      [this](std::uint32_t address, unsigned width) { return mmio_.read(address, width); },
      [this](std::uint32_t address, unsigned width, std::uint32_t value) { mmio_.write(address, width, value); });
  cpu_->setEventQueue(timeline_, [this] { catchUp(); });
  // The program is done only once its last byte has left the board.
  cpu_->setSettledCheck([this] { return uart_->transmitterEmpty(); });
  scb_->setCoreClockListener([this](std::uint64_t hz) { cpu_->setCoreClock(hz); });
  reset();
}

std::vector<Line> Board::lines() const {
  std::vector<Line> out;
  for (const auto &model : models_) {
    const std::vector<Line> own = model->lines();
    out.insert(out.end(), own.begin(), own.end());
  }
  return out;
}

Eeprom24xx &Board::eeprom() {
  if (eeproms_.empty()) {
    throw std::logic_error("the board has no EEPROM");
  }
  return *eeproms_.front();
}

void Board::settle() {
  for (const auto &rom : eeproms_) {
    rom->finishWriteCycle();
  }
}

void Board::catchUp() {
  timeline_.advanceTo(cpu_->time());
}

void Board::catchUpForAccess() {
  // Most accesses fall between two events (a polling loop's reads): the
  // clock's time is worked out only if the access asks for it.
  if (cpu_->reached(timeline_.nextEventTime())) {
    // An event is due by now and may change what this access sees, so it has to run first.
    catchUp();
  } else {
    timeline_.advanceToClock();
  }
}

void Board::load(const std::string &path, Programming how) {
  load(ElfImage::load(path, {layout_.memories.flash, layout_.memories.ram}), how);
}

// The segment check runs before anything is changed, so a rejected image leaves the board as it
// was. Empty segments pass, since they program nothing.
void Board::load(const ElfImage &image, Programming how) {
  for (const Segment &seg : image.segments()) {
    if (!seg.bytes.empty() && layout_.memories.ram.contains(seg.loadAddress, 1)) {
      throw LoadError(fmt::format(
          "segment at 0x{:08X} is programmed into RAM, which holds nothing at power-up: its load address must be "
          "in flash (the start-up code copies initialised data to RAM)",
          seg.loadAddress));
    }
  }
  image_ = std::make_unique<ElfImage>(image);
  cpu_->program(*image_);
  // cpu_->program() does not go through writeBytes(), so the flash change is counted by hand here;
  // otherwise imageInFlash() could go on using an answer worked out for the earlier contents.
  flashWritten(layout_.memories.flash.base, layout_.memories.flash.size);
  if (how == Programming::withChecksum) {
    setVectorChecksum();
  }
  reset();
}

void Board::loadCode(const std::vector<std::uint8_t> &code, Programming how) {
  const MemoryRegion &flash = layout_.memories.flash;
  if (code.size() > flash.size) {
    throw LoadError(fmt::format("{} bytes of code do not fit the {} bytes of flash", code.size(), flash.size));
  }
  // Padding to the full flash size with 0xFF, the erased value, leaves nothing of an earlier
  // program behind the new code.
  std::vector<std::uint8_t> bytes(flash.size, 0xFF);
  std::copy(code.begin(), code.end(), bytes.begin());
  writeBytes(flash.base, bytes);
  image_.reset();
  if (how == Programming::withChecksum) {
    setVectorChecksum();
  }
  reset();
}

void Board::eraseFlash() {
  const MemoryRegion &flash = layout_.memories.flash;
  writeBytes(flash.base, std::vector<std::uint8_t>(flash.size, 0xFF));
  image_.reset();
  reset();
}

// Makes the vector words add up to zero modulo 2^32. If they sum to 0x10 and the checksum word is
// 4, the new word is 4 - 0x10 = 0xFFFFFFF4, which cancels the other words' 0xC. Repeating it
// changes nothing, as the sum is then 0.
void Board::setVectorChecksum() {
  const std::uint32_t word = readWord(kChecksumWord);
  writeWord(kChecksumWord, word - vectorSum());
}

std::uint32_t Board::vectorSum() const {
  std::uint32_t sum = 0;
  for (std::uint32_t at = 0; at < kVectorWords * 4; at += 4) {
    sum += readWord(layout_.memories.flash.base + at);
  }
  return sum;
}

void Board::startFromBootLoader(std::uint32_t address, bool thumb) {
  // reset() refills RAM, so the contents are saved around it: code the boot loader placed in RAM
  // must still be there when execution starts.
  std::vector<std::uint8_t> ram = readBytes(layout_.memories.ram.base, layout_.memories.ram.size);
  reset();
  writeBytes(layout_.memories.ram.base, ram);
  // Straight to the models, as the boot loader's own accesses are not the
  // program's: nothing traced, nothing diagnosed.
  std::uint32_t uartPins = 0;
  for (const char *signal : {"TXD0", "RXD0"}) {
    const PinFunction &f = layout_.pinFunction(signal);
    // Each pin has a two-bit field in PINSEL0. Function 1 on pins 0 and 1 gives 1 << 0 | 1 << 2 =
    // 0x5.
    uartPins |= f.function << (2 * f.pin);
  }
  pins_->write(*PinSelect::registers().offsetOf("PINSEL0"), 4, uartPins);
  uart_->write(*Uart0::registers().offsetOf("U0LCR"), 1, kUart8N1);
  if (thumb) {
    cpu_->setCpsr(cpu_->cpsr() | kThumbState);
  }
  cpu_->setReg(15, address);
}

// Counts a write if its half-open range overlaps flash; one that ends exactly at flash.base does
// not. The counter serves as a version number for imageInFlash() and as part of the state compared
// between loop passes.
void Board::flashWritten(std::uint32_t address, std::size_t length) {
  const MemoryRegion &flash = layout_.memories.flash;
  if (address < flash.base + flash.size && flash.base < address + length) {
    ++flashWrites_;
  }
}

// Returns the loaded image only while flash still holds its bytes, so that a stop is not named
// after symbols of overwritten code. The comparison is repeated only when flashWrites_ has moved
// since the last one.
const ElfImage *Board::imageInFlash() const {
  if (!image_) {
    return nullptr;
  }
  if (imageCheckedAt_ != flashWrites_) {
    imageCheckedAt_ = flashWrites_;
    imageInFlash_ = true;
    for (const Segment &seg : image_->segments()) {
      const std::vector<std::uint8_t> flash = readBytes(seg.loadAddress, seg.bytes.size());
      for (std::size_t i = 0; i < flash.size() && imageInFlash_; ++i) {
        const std::uint32_t at = seg.loadAddress + static_cast<std::uint32_t>(i);
        const bool checksum = at >= kChecksumWord && at < kChecksumWord + 4;  // the programmer's, not the image's
        imageInFlash_ = checksum || flash[i] == seg.bytes[i];
      }
    }
  }
  return imageInFlash_ ? image_.get() : nullptr;
}

// Unlike imageInFlash(), this does not compare with flash: the image is returned even after its
// code was overwritten.
const ElfImage &Board::image() const {
  if (!image_) {
    throw std::logic_error("no image loaded");
  }
  return *image_;
}

void Board::reset() {
  // The event carries the time of the run that ends here, so it goes out before the processor is
  // reset. A board that has executed nothing, as in the constructor, emits none.
  if (cpu_->instructions() > 0) {
    BoardEvent e;
    e.time = now();
    e.signal = Signal::reset;
    events_.emit(e);
  }
  for (const auto &rom : eeproms_) {
    rom->reset();
  }
  // A new baseline: the EEPROMs' cycle totals run on across resets, while the power-cut limit
  // counts from here.
  cyclesAtPowerUp_ = completedWriteCycles();
  // This also drops a scheduled power cut, which is why armPowerCut() comes at the end.
  timeline_.clear();
  cpu_->reset(kRamFill, layout_.crystalHz);
  for (const auto &model : models_) {
    model->reset();
  }
  uart_->clearReceived();
  bus_.reset();
  if (i2cTrace_) {
    i2cTrace_->clear();
  }
  mmio_.clearTrace();
  diagnostics_.clear();
  poweredOff_ = false;
  requestedStop_.reset();
  // The landing place for routines started by call(): a branch to itself, written after the
  // processor reset so that the reset cannot overwrite it.
  const std::uint32_t trap = Cpu::kBranchToSelf;
  cpu_->writeMemory(kReturnTrap, &trap, sizeof trap);
  armPowerCut();
}

std::uint64_t Board::completedWriteCycles() const {
  return std::accumulate(eeproms_.begin(), eeproms_.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const auto &e) { return sum + e->completedWriteCycles(); });
}

// Changes only the bus wiring of the first EEPROM. The device object stays, so it can be attached
// again later.
void Board::setEepromPresent(bool present) {
  Eeprom24xx &rom = eeprom();
  for (const std::uint8_t address : rom.part().addressBytes(layout_.i2cDevices.front().pins)) {
    if (present) {
      bus_.attach(address, &rom);
    } else {
      bus_.detach(address);
    }
  }
}

// The time is stored as well as armed, so that it survives the emptied timeline of a reset.
void Board::schedulePowerCut(std::optional<Picoseconds> at) {
  powerCutAt_ = at;
  armPowerCut();
}

void Board::armPowerCut() {
  if (!powerCutAt_) {
    return;
  }
  timeline_.schedule(*powerCutAt_, [this] {
    // The cycle-count limit may have cut the power already; the first cut is the one reported.
    if (!poweredOff_) {
      poweredOff_ = true;
      cpu_->requestStop(fmt::format("power cut at {} s", formatSeconds(timeline_.now())));
    }
  });
}

StopInfo Board::run() {
  // Without an address to reach, the second argument is never used as the stop reason.
  return runUntil(std::nullopt, StopReason::reachedSymbol);
}

StopInfo Board::runTo(const std::string &name) {
  const std::uint32_t address = symbol(name);
  if (cpu_->reg(15) == address && !poweredOff_) {
    // Already there (the last runTo stopped here): leave it first, so that
    // each call stops at the next arrival, as a debugger's continue does.
    cpu_->setStepping(true);
    StopInfo left;
    // Stepping is switched off on the exception path too, or each later run would stop after one
    // instruction.
    try {
      left = run();
    } catch (...) {
      cpu_->setStepping(false);
      throw;
    }
    cpu_->setStepping(false);
    if (left.reason != StopReason::stepped) {
      return left;  // that instruction ended the run (a power cut, the time limit)
    }
  }
  return runUntil(address, StopReason::reachedSymbol);
}

// Follows the ARM calling convention: arguments in r0 to r3, return address in r14, result in r0.
// The stack pointer is left as it stands, so it must already be usable, and the registers set here
// are not restored afterwards.
CallResult Board::call(const std::string &name, const std::vector<std::uint32_t> &args) {
  if (args.size() > 4) {
    throw std::invalid_argument("call() takes at most four arguments");
  }
  const std::uint32_t entry = symbol(name);
  for (std::size_t i = 0; i < args.size(); ++i) {
    cpu_->setReg(static_cast<int>(i), args[i]);
  }
  // The return trap is ARM code: a Thumb function returns to it with BX.
  cpu_->setReg(14, kReturnTrap);
  const bool thumb = image().find(name)->isThumb;
  // The processor state must match the routine's instruction set before it starts, whichever state
  // the last run ended in.
  cpu_->setCpsr(thumb ? cpu_->cpsr() | kThumbState : cpu_->cpsr() & ~kThumbState);
  cpu_->setReg(15, entry);
  CallResult result{runUntil(kReturnTrap, StopReason::returned), 0};
  result.value = cpu_->reg(0);
  if (result.returned() && !uart_->transmitterEmpty()) {
    // The trap is a branch to itself: like the idle loop, it waits there
    // until the transmitter has sent what the routine gave it.
    const StopInfo settled = run();
    const bool atTrap = settled.reason == StopReason::idle || settled.reason == StopReason::halted;
    if (!atTrap) {
      result.stop = settled;  // a power cut, a signal or the time limit came first
    } else {
      // The stop keeps its reason, returned, and takes over just the later time and instruction
      // count.
      result.stop.time = settled.time;
      result.stop.instructions = settled.instructions;
    }
  }
  return result;
}

// Shared by every way of running. A board without power executes nothing and reports the power cut
// again until reset() clears the flag.
StopInfo Board::runUntil(std::optional<std::uint32_t> until, StopReason reached) {
  if (poweredOff_) {
    return describe(CpuStop{CpuStopKind::requested, cpu_->reg(15), "board is powered off"}, reached);
  }
  cpu_->setFastForward(
      fastForward_ && !mmio_.tracingReads(), [this] { return timeline_.nextEventTime(); },
      // A pass is the same as the one before only if no diagnostic was
      // raised, no event ran between them (an event may have changed what
      // the next read returns) and no register read had a side effect.
      [this] { return static_cast<std::uint64_t>(diagnostics_.count()) + timeline_.fired() + mmio_.impureReads(); });
  cpu_->setPassBoard(fastForward_ && !mmio_.tracingReads() ? &passes_ : nullptr);
  // The timeline is brought up to the stop time before the EEPROMs hear of a power cut and before
  // the result is built.
  const CpuStop stop = cpu_->run(until, timeLimit_);
  catchUp();
  if (stop.kind == CpuStopKind::requested && poweredOff_) {
    for (const auto &rom : eeproms_) {
      rom->powerCut();
    }
  }
  StopInfo info = describe(stop, reached);
  // The recorded reason is used up once describe() has read it; left in place, it would be given
  // for a later, unrelated request.
  if (stop.kind == CpuStopKind::requested) {
    requestedStop_.reset();
  }
  return info;
}

StopInfo Board::describe(const CpuStop &stop, StopReason reached) const {
  StopInfo info{StopReason::engineError, stop.pc, {}, cpu_->time(), cpu_->instructions(), stop.detail};
  const ElfImage *named = imageInFlash();
  const Symbol *sym = named != nullptr ? named->symbolAt(stop.pc) : nullptr;
  if (sym != nullptr) {
    info.symbol = sym->name;
  }
  switch (stop.kind) {
    case CpuStopKind::selfBranch: {
      // Idle is the branch to itself that main ends in. Without symbols, it
      // is one reached in User or System mode: an exception handler that
      // halts does so in the mode the exception entered.
      const std::uint32_t mode = cpu_->cpsr() & 0x1FU;
      const bool normalMode =
          mode == static_cast<std::uint32_t>(Mode::user) || mode == static_cast<std::uint32_t>(Mode::system);
      const bool stripped = named == nullptr || named->symbols().empty();
      info.reason = (stripped ? normalMode : info.symbol == "main") ? StopReason::idle : StopReason::halted;
      break;
    }
    case CpuStopKind::reachedAddress:
      info.reason = reached;
      break;
    case CpuStopKind::timeLimit:
      info.reason = StopReason::timeLimit;
      break;
    case CpuStopKind::requested:
      // A power cut takes precedence over a recorded reason. A request that has neither is
      // reported as an engine error.
      info.reason = poweredOff_ ? StopReason::powerCut : requestedStop_.value_or(StopReason::engineError);
      break;
    case CpuStopKind::interrupted:
      info.reason = StopReason::interrupted;
      break;
    case CpuStopKind::engineError:
      info.reason = StopReason::engineError;
      break;
    case CpuStopKind::breakpoint:
      info.reason = StopReason::breakpoint;
      break;
    case CpuStopKind::watchpoint:
      info.reason = StopReason::watchpoint;
      info.watchAddress = stop.watchAddress;
      info.watchKind = stop.watchKind;
      break;
    case CpuStopKind::stepped:
      info.reason = StopReason::stepped;
      break;
    case CpuStopKind::paused:
      info.reason = StopReason::paused;
      break;
  }
  return info;
}

// Throws logic_error if no image is loaded and invalid_argument if the image lacks the name.
std::uint32_t Board::symbol(const std::string &name) const {
  const auto address = image().address(name);
  if (!address) {
    throw std::invalid_argument(fmt::format("no symbol '{}' in the image", name));
  }
  return *address;
}

std::uint32_t Board::readWord(std::uint32_t address) const {
  std::uint32_t value = 0;
  cpu_->readMemory(address, &value, sizeof value);
  return value;
}

std::vector<std::uint8_t> Board::readBytes(std::uint32_t address, std::size_t length) const {
  return cpu_->readMemory(address, length);
}

// Flash changes belong here or in writeWord(), as both report to flashWritten(); a direct
// cpu_->writeMemory() would go unnoticed by imageInFlash().
void Board::writeBytes(std::uint32_t address, const std::vector<std::uint8_t> &bytes) {
  cpu_->writeMemory(address, bytes.data(), bytes.size());
  flashWritten(address, bytes.size());
}

void Board::writeWord(std::uint32_t address, std::uint32_t value) {
  cpu_->writeMemory(address, &value, sizeof value);
  flashWritten(address, sizeof value);
}

// Collects the board state that decides whether two loop passes are alike. State added to the
// board that can change how a program proceeds has to be added here too, or a pass that differs
// could be taken for a repeat.
void Board::Passes::saveState(StateSnapshot &out) {
  Board &b = board_;
  for (const auto &model : b.models_) {
    model->saveState(out);
  }
  for (const auto &rom : b.eeproms_) {
    rom->saveState(out);
  }
  b.bus_.saveState(out);
  out.value(b.diagnostics_.count());
  out.value(b.poweredOff_);
  out.value(b.requestedStop_.has_value());
  out.value(b.flashWrites_);
  b.timeline_.forEachPending([&out](Picoseconds t) { out.event(t); });
}

// Events are numbered continuously, and first_ is the number of kept_[0]. With first_ at 100 and
// 20 events kept, it moves to 120 and the list starts empty, so numbers handed out earlier are not
// reused.
void Board::Passes::keepEvents(bool on) {
  first_ += kept_.size();
  kept_.clear();
  board_.events_.capture(on ? &kept_ : nullptr, kMostEvents);
}

// Gives the number the next captured event will get, so two calls around a pass delimit its events
// as a half-open range.
std::uint64_t Board::Passes::nextEvent() {
  if (board_.events_.captureOverflowed()) {
    keepEvents(true);  // some were dropped: no pass before now is kept whole
  }
  return first_ + kept_.size();
}

// Replays events from up to but not including to, once per skipped group. Both numbers must lie
// within what kept_ holds, so from may not be below first_.
void Board::Passes::emitAgain(std::uint64_t from, std::uint64_t to, std::uint64_t groups, Picoseconds period) {
  const EventStream &stream = board_.events_;
  // A copy, because keepEvents() empties kept_ at the end. Capture is off meanwhile, so the
  // replayed events are not recorded as new ones.
  const std::vector<BoardEvent> again(kept_.begin() + static_cast<std::ptrdiff_t>(from - first_),
                                      kept_.begin() + static_cast<std::ptrdiff_t>(to - first_));
  stream.capture(nullptr, 0);
  for (std::uint64_t g = 1; g <= groups; ++g) {
    for (const BoardEvent &e : again) {
      BoardEvent shifted = e;
      // With a period of 1000 and 3 groups, an event first seen at 5400 is sent again at 6400,
      // 7400 and 8400.
      shifted.time += g * period;
      stream.emit(shifted);
    }
  }
  keepEvents(true);  // the passes skipped are not kept
}

}  // namespace sim
