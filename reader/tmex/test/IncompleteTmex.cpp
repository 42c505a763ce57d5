// An adapter library that lacks one entry point (TMBlockStream), to show that the binding
// refuses it as a whole.
#include "reader/tmex/TmexApi.h"

#define INCOMPLETE_EXPORT extern "C" __attribute__((visibility("default")))

using cellprobe::tmex::SessionHandle;

INCOMPLETE_EXPORT SessionHandle TMExtendedStartSession(std::int16_t, std::int16_t, void*) {
  return 1;
}
INCOMPLETE_EXPORT std::int16_t TMEndSession(SessionHandle) {
  return 1;
}
INCOMPLETE_EXPORT std::int16_t TMSetup(SessionHandle) {
  return 1;
}
INCOMPLETE_EXPORT std::int16_t TMFirst(SessionHandle, void*) {
  return 0;
}
INCOMPLETE_EXPORT std::int16_t TMNext(SessionHandle, void*) {
  return 0;
}
INCOMPLETE_EXPORT std::int16_t TMRom(SessionHandle, void*, std::int16_t*) {
  return 0;
}
INCOMPLETE_EXPORT std::int16_t TMAccess(SessionHandle, void*) {
  return 0;
}
INCOMPLETE_EXPORT std::int16_t TMAutoOverDrive(SessionHandle, void*, std::int16_t) {
  return 1;
}
INCOMPLETE_EXPORT std::int16_t TMTouchReset(SessionHandle) {
  return 0;
}
INCOMPLETE_EXPORT std::int16_t TMTouchByte(SessionHandle, std::int16_t) {
  return 0xFF;
}
