// Basic types of the kernel interface the drivers are written against.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kernel {

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using BOOLEAN = bool;
using CCHAR = std::int8_t;
using KIRQL = UCHAR;
using WCHAR = char16_t;
using PVOID = void*;
using HANDLE = void*;

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

constexpr ULONG PAGE_SIZE = 4096;

union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
  friend bool operator==(const GUID&, const GUID&) = default;
};

// Counted UTF-16 string; Length and MaximumLength are in bytes.
struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  WCHAR* Buffer;
};

// Interlocked operations: the single-threaded scheduler does not need them to be atomic, but the
// real-thread mode does, and drivers must read as if preemption can happen between any two lines.
inline LONG InterlockedExchange(LONG* target, LONG value) {
  return std::atomic_ref<LONG>(*target).exchange(value);
}
inline LONG InterlockedIncrement(LONG* target) {
  return std::atomic_ref<LONG>(*target) += 1;
}
inline LONG InterlockedDecrement(LONG* target) {
  return std::atomic_ref<LONG>(*target) -= 1;
}
inline LONG InterlockedExchangeAdd(LONG* target, LONG value) {
  return std::atomic_ref<LONG>(*target).fetch_add(value);
}
inline LONG InterlockedCompareExchange(LONG* target, LONG exchange, LONG comparand) {
  std::atomic_ref<LONG>(*target).compare_exchange_strong(comparand, exchange);
  return comparand;
}
template <typename T>
T* InterlockedExchangePointer(T** target, T* value) {
  return std::atomic_ref<T*>(*target).exchange(value);
}
template <typename T>
T* InterlockedCompareExchangePointer(T** target, T* exchange, T* comparand) {
  std::atomic_ref<T*>(*target).compare_exchange_strong(comparand, exchange);
  return comparand;
}

}  // namespace kernel
