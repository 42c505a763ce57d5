#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cellprobe {

// Failure codes of serial port operations, numbered as the link classifies them.
inline constexpr unsigned kSerialOk = 0;
inline constexpr unsigned kSerialFileNotFound = 2;  // the device node is gone
inline constexpr unsigned kSerialPathNotFound = 3;  // no such device behind the node
inline constexpr unsigned kSerialAccessDenied = 5;
inline constexpr unsigned kSerialInvalidHandle = 6;  // hung up, pulled out, closed
inline constexpr unsigned kSerialGeneralFailure = 31;
inline constexpr unsigned kSerialSharingViolation = 32;

// True for the codes that mean the device itself has gone away.
constexpr bool IsDeviceGoneError(unsigned error) {
  return error == kSerialFileNotFound || error == kSerialPathNotFound ||
         error == kSerialInvalidHandle;
}

// Maps an errno value to one of the codes above.
unsigned SerialErrorFromErrno(int errnoValue);

// Purge flags: abort and clear each direction.
inline constexpr unsigned kPurgeTxAbort = 0x01;
inline constexpr unsigned kPurgeRxAbort = 0x02;
inline constexpr unsigned kPurgeTxClear = 0x04;
inline constexpr unsigned kPurgeRxClear = 0x08;

// An open serial port with synchronous writes and reads that return at once with what is
// buffered. Every failing call leaves its code in LastError().
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Reads up to size bytes that are already buffered; *count may be 0.
  virtual bool Read(std::uint8_t* buffer, std::size_t size, std::size_t* count) = 0;
  // Writes size bytes; *written tells how many went out, also on failure.
  virtual bool Write(const std::uint8_t* data, std::size_t size, std::size_t* written) = 0;
  virtual bool Purge(unsigned flags) = 0;
  // Cancels pending I/O of this port.
  virtual bool CancelIo() = 0;
  // Releases the port; further calls fail with kSerialInvalidHandle.
  virtual bool Close() = 0;
  virtual unsigned LastError() const = 0;
};

// Opens a tty by path in raw mode at 115200 baud, 8 data bits, no parity, 1 stop bit, no flow
// control, for exclusive use. On failure returns null and sets *error.
std::unique_ptr<SerialPort> OpenTtySerialPort(const std::string& path, unsigned* error);

}  // namespace cellprobe
