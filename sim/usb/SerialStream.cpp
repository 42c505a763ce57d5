#include "sim/usb/SerialStream.h"

#include <utility>

namespace sim {

void LoopbackSerialStream::FromHost(std::span<const std::uint8_t> bytes) {
  received_.insert(received_.end(), bytes.begin(), bytes.end());
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> LoopbackSerialStream::TakeToHost() {
  return std::exchange(pending_, {});
}

void LoopbackSerialStream::Inject(const std::vector<std::uint8_t>& bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (onBytesForHost) onBytesForHost();
}

}  // namespace sim
