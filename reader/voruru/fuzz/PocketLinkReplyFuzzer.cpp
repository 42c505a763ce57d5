// Feeds PocketLink byte streams from a hostile or broken reader: replies cut anywhere, events in
// front of replies, stray bytes, read and write failures. The link must stay inside its buffers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/UserPrompts.h"
#include "reader/voruru/PocketLink.h"

namespace {

using namespace cellprobe;

class FuzzPort final : public SerialPort {
 public:
  explicit FuzzPort(FuzzedDataProvider& data) : data_(data) {}

  bool Read(std::uint8_t* buffer, std::size_t size, std::size_t* count) override {
    *count = 0;
    if (data_.remaining_bytes() == 0) return true;
    const std::uint8_t kind = data_.ConsumeIntegral<std::uint8_t>();
    if (kind >= 0xF8) return Fail(kind == 0xFF ? kSerialInvalidHandle : kSerialGeneralFailure);
    const std::vector<std::uint8_t> chunk =
        data_.ConsumeBytes<std::uint8_t>(std::min<std::size_t>(size, kind));
    std::copy(chunk.begin(), chunk.end(), buffer);
    *count = chunk.size();
    return true;
  }
  bool Write(const std::uint8_t*, std::size_t size, std::size_t* written) override {
    const std::uint8_t outcome = data_.ConsumeIntegral<std::uint8_t>();
    *written = outcome == 0xF0 ? size / 2 : size;
    if (outcome == 0xFE) return Fail(kSerialInvalidHandle);
    return true;
  }
  bool Purge(unsigned) override { return true; }
  bool CancelIo() override { return true; }
  bool Close() override { return true; }
  unsigned LastError() const override { return error_; }

 private:
  bool Fail(unsigned error) {
    error_ = error;
    return false;
  }
  FuzzedDataProvider& data_;
  unsigned error_ = 0;
};

class FuzzPorts final : public SerialPortProvider {
 public:
  explicit FuzzPorts(FuzzedDataProvider& data) : data_(data) {}
  bool DiscoverPorts(std::vector<SerialPortInfo>* ports) override {
    *ports = {{7, kVoruruProbeDescription, "/dev/fuzz"}};
    return true;
  }
  std::unique_ptr<SerialPort> OpenPort(const SerialPortInfo&, unsigned*) override {
    return std::make_unique<FuzzPort>(data_);
  }

 private:
  FuzzedDataProvider& data_;
};

class SilentPrompts final : public UserPrompts {
 public:
  PromptAnswer ShowMessage(const std::string&, const std::string&, PromptButtons,
                           PromptIcon) override {
    return PromptAnswer::Ok;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  ManualClock clock;
  FuzzPorts ports(data);
  SilentPrompts prompts;
  PocketLink link(clock, ports, prompts);
  link.SetFirmwareCheck([](PocketLink& checked, std::uint8_t) {
    std::uint8_t version[10];
    checked.ReadMemory(0x10030, sizeof version, version);
  });
  link.Open();
  for (int step = 0; step < 16 && data.remaining_bytes() > 0; ++step) {
    switch (data.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: link.QueryVersion(); break;
      case 1: {
        BatteryImage image{};
        link.ReadBattery(&image);
        break;
      }
      case 2: {
        const std::uint16_t length = data.ConsumeIntegralInRange<std::uint16_t>(0, 1100);
        std::vector<std::uint8_t> out(length);
        link.ReadMemory(data.ConsumeIntegral<std::uint32_t>(), length, out.data());
        break;
      }
      case 3: {
        const std::uint16_t length = data.ConsumeIntegralInRange<std::uint16_t>(0, 1100);
        std::vector<std::uint8_t> in(length, 0x5A);
        link.WriteBattery(data.ConsumeIntegral<std::uint8_t>(),
                          data.ConsumeIntegral<std::uint16_t>(), length, in.data());
        break;
      }
      case 4: {
        const std::vector<std::uint8_t> block(256, 0xA5);
        link.WriteMemory(0x10000, block.data());
        break;
      }
      case 5: link.Poll(); break;
      case 6: link.Open(); break;
    }
    (void)link.VersionDisplayText();
  }
  return 0;
}
