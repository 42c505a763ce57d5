#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "platform/SerialPortDiscovery.h"

namespace cellprobe {

// What a scripted port does: the chunks its reads return (one chunk per read, a read of fewer
// bytes than a chunk leaves the rest for the next read), the bytes written to it, and failures.
struct PortScript {
  std::deque<std::vector<std::uint8_t>> reads;
  std::vector<std::vector<std::uint8_t>> writes;
  unsigned readError = 0;      // once the chunks are used up, reads fail with this (0: return 0)
  unsigned writeError = 0;     // writes fail with this code
  std::size_t shortWrite = 0;  // when set, a write takes only this many bytes
  bool closeFails = false;
  int opens = 0;
  int closes = 0;
};

class ScriptedSerialPort final : public SerialPort {
 public:
  explicit ScriptedSerialPort(PortScript& script) : script_(script) {}

  bool Read(std::uint8_t* buffer, std::size_t size, std::size_t* count) override {
    *count = 0;
    if (script_.reads.empty()) {
      if (script_.readError == 0) return true;
      lastError_ = script_.readError;
      return false;
    }
    auto& chunk = script_.reads.front();
    const std::size_t n = std::min(size, chunk.size());
    std::copy_n(chunk.begin(), n, buffer);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) script_.reads.pop_front();
    *count = n;
    return true;
  }
  bool Write(const std::uint8_t* data, std::size_t size, std::size_t* written) override {
    *written = 0;
    if (script_.writeError != 0) {
      lastError_ = script_.writeError;
      return false;
    }
    *written = script_.shortWrite != 0 ? std::min(size, script_.shortWrite) : size;
    script_.writes.emplace_back(data, data + *written);
    return true;
  }
  bool Purge(unsigned) override { return true; }
  bool CancelIo() override { return true; }
  bool Close() override {
    ++script_.closes;
    return !script_.closeFails;
  }
  unsigned LastError() const override { return lastError_; }

 private:
  PortScript& script_;
  unsigned lastError_ = 0;
};

// A machine whose serial ports are a fixed list, every one of them opening onto the script.
class ScriptedPortProvider final : public SerialPortProvider {
 public:
  explicit ScriptedPortProvider(PortScript& script) : script_(script) {}

  std::vector<SerialPortInfo> ports = {{3, "Communications Port", "/dev/ttyS0"},
                                       {7, "Quendra ZELVAR Cell Data Probe", "/dev/pts/7"}};
  std::vector<std::string> opened;
  bool openFails = false;

  bool DiscoverPorts(std::vector<SerialPortInfo>* found) override {
    *found = ports;
    return true;
  }
  std::unique_ptr<SerialPort> OpenPort(const SerialPortInfo& port, unsigned* error) override {
    opened.push_back(port.path);
    if (openFails) {
      *error = kSerialFileNotFound;
      return nullptr;
    }
    ++script_.opens;
    return std::make_unique<ScriptedSerialPort>(script_);
  }

 private:
  PortScript& script_;
};

}  // namespace cellprobe
