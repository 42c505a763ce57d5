// The Voruru's serial side as its USB function sees it: bytes from the host go in, bytes for
// the host come out. The firmware simulator plugs in here; a loopback serves until then.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace sim {

class SerialStream {
 public:
  virtual ~SerialStream() = default;
  virtual void FromHost(std::span<const std::uint8_t> bytes) = 0;
  // Bytes the device has for the host, taken out.
  virtual std::vector<std::uint8_t> TakeToHost() = 0;
  // Set by the USB function; the stream calls it when it has bytes of its own accord.
  std::function<void()> onBytesForHost;
};

// Echoes every byte back to the host; bytes can also be injected as if the device sent them.
class LoopbackSerialStream : public SerialStream {
 public:
  void FromHost(std::span<const std::uint8_t> bytes) override;
  std::vector<std::uint8_t> TakeToHost() override;
  void Inject(const std::vector<std::uint8_t>& bytes);
  const std::vector<std::uint8_t>& received() const { return received_; }

 private:
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> received_;
};

}  // namespace sim
