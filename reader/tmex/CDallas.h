#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Clock.h"
#include "reader/tmex/TmexApi.h"

namespace cellprobe {

class CDetectAdapterDlg;

// Shows the adapter detection dialog modally and returns when it has ended.
using ShowDetectionModal = std::function<void(CDetectAdapterDlg&)>;

// What every 1-Wire device reached through the adapter library shares: addressing, search and
// CRC-8. The library, its state buffer, the open session and the adapter found are shared by all
// device objects; the last object to go frees the buffer and unloads the library.
class CDallas {
 public:
  static constexpr int kMaxDevices = 16;
  using RegistrationNumber = std::array<std::uint8_t, 8>;
  using RomWords = std::array<std::uint16_t, 8>;

  explicit CDallas(Clock& clock);
  virtual ~CDallas();
  CDallas(const CDallas&) = delete;
  CDallas& operator=(const CDallas&) = delete;

  // Device operations; each needs an open session.
  bool Select();
  std::uint8_t Crc8(std::uint8_t byte);
  int SearchDevices();
  bool FindEeprom(RegistrationNumber& out) const;

  // All zero (first byte 0) addresses the bus with Skip ROM.
  void SetDeviceAddress(const RegistrationNumber& address) { deviceAddress_ = address; }
  const RegistrationNumber& deviceAddress() const { return deviceAddress_; }
  int deviceCount() const { return deviceCount_; }
  const std::array<RomWords, kMaxDevices>& deviceList() const { return deviceList_; }

  // The adapter path, shared by all device objects.
  static void SetLibraryName(std::string name);
  static bool BindLibrary();
  // Makes sure the state buffer, the library and an adapter exist; runs the detection dialog
  // through showModal when no adapter is known yet.
  static bool TmexConnect(Clock& clock, const ShowDetectionModal& showModal);
  static bool TryAdapter(int portNumber, int portType, Clock& clock);
  static bool StartSession(Clock& clock);
  static void EndSession();

  static int instanceCount() { return instanceCount_; }
  static bool libraryLoaded() { return library_ != nullptr; }
  static bool hasStateBuffer() { return stateBuffer_ != nullptr; }
  static tmex::SessionHandle sessionHandle() { return session_; }
  static int adapterPortNumber() { return portNumber_; }
  static int adapterPortType() { return portType_; }
  // An adapter, once found, is kept for the run; this lets a new search start from scratch.
  static void ForgetAdapter();

 protected:
  static const tmex::Functions& tmex() { return functions_; }
  static void* stateBuffer() { return stateBuffer_.get(); }
  Clock& clock_;
  std::uint8_t runningCrc_ = 0;

 private:
  static void UnloadLibrary();

  int deviceCount_ = 0;
  std::array<RomWords, kMaxDevices> deviceList_{};
  RegistrationNumber deviceAddress_{};

  static inline int instanceCount_ = 0;
  static inline std::string libraryName_ = tmex::kDefaultLibraryName;
  static inline void* library_ = nullptr;
  static inline tmex::Functions functions_{};
  static inline std::unique_ptr<std::uint8_t[]> stateBuffer_;
  static inline tmex::SessionHandle session_ = 0;
  static inline int portNumber_ = 0;
  static inline int portType_ = 0;
};

}  // namespace cellprobe
