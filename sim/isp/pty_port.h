// UART0 as the host's flashing tool reaches it: a pseudo-terminal whose
// slave side the tool opens as its serial port. The boot loader answers on
// the master side, as fast as the host asks (it is not paced by virtual
// time).
#pragma once

#include <atomic>
#include <string>

#include "isp/boot_loader.h"

namespace sim {

class PtyPort {
 public:
  enum class End {
    go,                     // the host's `G` was accepted
    closedAfterProgramming  // the host closed the port once flash was programmed
  };

  // Opens the pair, raw; throws std::runtime_error when it cannot.
  PtyPort();
  ~PtyPort();
  PtyPort(const PtyPort &) = delete;
  PtyPort &operator=(const PtyPort &) = delete;

  // The slave side's path, for the host's tool.
  const std::string &name() const { return name_; }
  // Serves the boot loader until the host is done with it, or `*interrupt`
  // is raised (then none).
  std::optional<End> serve(IspBootLoader &loader, const std::atomic<int> *interrupt);

 private:
  void openSlave();
  void send(const std::string &bytes);

  int master_ = -1;
  int slave_ = -1;  // held until a host has the port, so its first open sees no hang-up
  std::string name_;
};

}  // namespace sim
