#pragma once

#include <cstddef>
#include <cstdint>

// The binary interface of the outside 1-Wire adapter library ("TMEX"), which the program loads by
// name at run time. Both the binding (CDallas) and our simulated library are built against these
// declarations, so the two cannot drift apart.
namespace cellprobe::tmex {

// The library's file name on this platform; the binding can be pointed elsewhere (tests, a
// library in a non-standard place) with CDallas::SetLibraryName.
inline constexpr const char* kDefaultLibraryName = "libibfs32.so";

// The library keeps its search state in a block that the caller owns.
inline constexpr std::size_t kStateBufferSize = 15360;

using SessionHandle = std::int32_t;

extern "C" {
// > 0: session handle; 0: the port is busy; < 0: failure.
using TMExtendedStartSessionFn = SessionHandle (*)(std::int16_t portNumber, std::int16_t portType,
                                                   void* extendedOptions);
using TMEndSessionFn = std::int16_t (*)(SessionHandle session);
// 1: an adapter is working on the session's port.
using TMSetupFn = std::int16_t (*)(SessionHandle session);
// 1: a (further) device was found and is now the current device.
using TMFirstFn = std::int16_t (*)(SessionHandle session, void* state);
using TMNextFn = std::int16_t (*)(SessionHandle session, void* state);
// rom[0] == 0: the current device's registration number is written to rom, one byte per word,
// family code first; otherwise rom becomes the current device. 1: success.
using TMRomFn = std::int16_t (*)(SessionHandle session, void* state, std::int16_t* rom);
// 1: the current device answered and is selected.
using TMAccessFn = std::int16_t (*)(SessionHandle session, void* state);
using TMAutoOverDriveFn = std::int16_t (*)(SessionHandle session, void* state, std::int16_t on);
// 1 or 2: a device answered the reset pulse.
using TMTouchResetFn = std::int16_t (*)(SessionHandle session);
// The byte read while the given byte was sent (0xFF reads).
using TMTouchByteFn = std::int16_t (*)(SessionHandle session, std::int16_t byte);
// Number of bytes exchanged; the buffer then holds what was read back.
using TMBlockStreamFn = std::int16_t (*)(SessionHandle session, std::uint8_t* buffer,
                                         std::int16_t length);
}

// The entry points, bound by name.
struct Functions {
  TMExtendedStartSessionFn extendedStartSession = nullptr;
  TMEndSessionFn endSession = nullptr;
  TMSetupFn setup = nullptr;
  TMFirstFn first = nullptr;
  TMNextFn next = nullptr;
  TMRomFn rom = nullptr;
  TMTouchResetFn touchReset = nullptr;
  TMTouchByteFn touchByte = nullptr;
  TMAutoOverDriveFn autoOverDrive = nullptr;
  TMAccessFn access = nullptr;
  TMBlockStreamFn blockStream = nullptr;
};

}  // namespace cellprobe::tmex
