// The adapter library binding and the session handling shared by every CDallas object.
#include <dlfcn.h>

#include <new>
#include <utility>

#include "reader/tmex/CDallas.h"
#include "reader/tmex/CDetectAdapterDlg.h"

namespace cellprobe {
namespace {

constexpr int kSessionAttempts = 10;
constexpr int kOpenSessionWaits = 10;
constexpr std::uint32_t kBusyWaitMs = 500;

template <typename Fn>
bool Bind(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(library, name));
  return out != nullptr;
}

}  // namespace

void CDallas::SetLibraryName(std::string name) {
  libraryName_ = std::move(name);
}

bool CDallas::BindLibrary() {
  if (library_ != nullptr) return true;
  void* library = dlopen(libraryName_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  tmex::Functions bound;
  const bool complete =
      Bind(library, "TMExtendedStartSession", bound.extendedStartSession) &&
      Bind(library, "TMEndSession", bound.endSession) && Bind(library, "TMSetup", bound.setup) &&
      Bind(library, "TMFirst", bound.first) && Bind(library, "TMNext", bound.next) &&
      Bind(library, "TMRom", bound.rom) && Bind(library, "TMTouchReset", bound.touchReset) &&
      Bind(library, "TMTouchByte", bound.touchByte) &&
      Bind(library, "TMAutoOverDrive", bound.autoOverDrive) &&
      Bind(library, "TMAccess", bound.access) && Bind(library, "TMBlockStream", bound.blockStream);
  if (!complete) {
    dlclose(library);
    return false;
  }
  library_ = library;
  functions_ = bound;
  return true;
}

void CDallas::UnloadLibrary() {
  if (library_ == nullptr) return;
  // A session cannot outlive the library that holds it.
  EndSession();
  dlclose(library_);
  library_ = nullptr;
  functions_ = tmex::Functions{};
}

bool CDallas::TmexConnect(Clock& clock, const ShowDetectionModal& showModal) {
  if (!stateBuffer_) {
    stateBuffer_.reset(new (std::nothrow) std::uint8_t[tmex::kStateBufferSize]());
    if (!stateBuffer_) return false;
  }
  if (library_ == nullptr && !BindLibrary()) return false;
  if (portNumber_ == 0) {
    CDetectAdapterDlg dialog(
        [&clock](int portNumber, int portType) { return TryAdapter(portNumber, portType, clock); });
    showModal(dialog);
  }
  return portNumber_ != 0;
}

bool CDallas::TryAdapter(int portNumber, int portType, Clock& clock) {
  portNumber_ = portNumber;
  portType_ = portType;
  const bool found = StartSession(clock) && functions_.setup(session_) == 1;
  if (!found) {
    portNumber_ = 0;
    portType_ = 0;
  }
  EndSession();
  return found;
}

bool CDallas::StartSession(Clock& clock) {
  if (portNumber_ == 0 || library_ == nullptr) return false;
  for (int waits = 0; session_ != 0; ++waits) {
    if (waits == kOpenSessionWaits) return false;
    clock.Sleep(kBusyWaitMs);
  }
  for (int attempt = 1; attempt <= kSessionAttempts; ++attempt) {
    const tmex::SessionHandle handle = functions_.extendedStartSession(
        static_cast<std::int16_t>(portNumber_), static_cast<std::int16_t>(portType_), nullptr);
    if (handle > 0) {
      session_ = handle;
      return true;
    }
    if (handle == 0 && attempt < kSessionAttempts) clock.Sleep(kBusyWaitMs);
  }
  return false;
}

void CDallas::EndSession() {
  if (session_ == 0) return;
  if (functions_.endSession != nullptr) functions_.endSession(session_);
  session_ = 0;
}

void CDallas::ForgetAdapter() {
  portNumber_ = 0;
  portType_ = 0;
}

}  // namespace cellprobe
