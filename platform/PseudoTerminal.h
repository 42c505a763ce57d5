#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cellprobe {

// A pseudo-terminal pair for a simulated serial device: the device side uses the master, the
// program opens the slave path like any serial port. Both sides start in raw mode, and the pair
// keeps a slave descriptor of its own so that the line stays up while the program has the port
// closed and so that bytes on their way to the program can be counted.
class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  ~PseudoTerminal() { Close(); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // Creates a fresh pair; false with *error on failure.
  bool Create(std::string* error);
  // Hangs the line up: the program's reads and writes on the slave fail from now on.
  void Close();
  bool isOpen() const { return master_ >= 0; }

  const std::string& slavePath() const { return slavePath_; }
  int masterFd() const { return master_; }

  // Reads what the program has written, without waiting longer than waitMilliseconds for the
  // first byte. Returns the number of bytes read; 0 when none.
  std::size_t ReadFromProgram(std::uint8_t* buffer, std::size_t size, int waitMilliseconds);
  // Writes bytes for the program to read; false when the line is down.
  bool WriteToProgram(const std::uint8_t* data, std::size_t size);
  // Bytes written to the program that it has not read yet (what its next read can get).
  std::size_t PendingForProgram() const;
  // Waits (in real time, at most maxMilliseconds) until the line has handed at least count bytes
  // to the program's side; the line delivers asynchronously. False on time-out.
  bool AwaitPendingForProgram(std::size_t count, int maxMilliseconds) const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

}  // namespace cellprobe
