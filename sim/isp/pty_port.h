// UART0 as the host's flashing tool reaches it: a pseudo-terminal whose
// slave side the tool opens as its serial port. The boot loader answers on
// the master side, as fast as the host asks (it is not paced by virtual
// time), and never waits on the host: a host that stops reading only stops
// being read, so that a signal is always seen at once.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "isp/boot_loader.h"

namespace sim {

class PtyPort {
 public:
  enum class End {
    go,     // the host's `G` was accepted
    closed  // the host closed the port
  };

  // Opens the pair, raw; throws std::runtime_error when it cannot.
  PtyPort();
  ~PtyPort();
  PtyPort(const PtyPort &) = delete;
  PtyPort &operator=(const PtyPort &) = delete;

  // The slave side's path, for the host's tool.
  const std::string &name() const { return name_; }
  // Serves the boot loader until one host is done with it, or `*interrupt`
  // is raised (then none). After a close the port waits for the next host.
  std::optional<End> serve(IspBootLoader &loader, const std::atomic<int> *interrupt);
  // Before the port closes: gives the host what it was sent and has not
  // read yet (the answer to `G`, say), until it has read it, closes the
  // port, `*interrupt` is raised, or a few seconds have passed.
  void drain(const std::atomic<int> *interrupt);

 private:
  void openSlave();
  void discardStale();
  // Sends what it can of the bytes waiting; false once the host has gone.
  bool flush();
  bool hostHasRead() const;

  int master_ = -1;
  int slave_ = -1;  // held while no host has the port, so that its first open sees no hang-up
  std::string name_;
  std::string unsent_;  // answers the host has not taken yet
};

}  // namespace sim
