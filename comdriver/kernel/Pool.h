// Typed allocation from the pool for driver records that hold C++ members: nullptr when memory
// is short, so that drivers keep their documented failure paths.
#pragma once

#include <new>
#include <utility>

#include "comdriver/kernel/KernelApi.h"

namespace kernel {

template <typename T, typename... Args>
T* ExNewObject(Args&&... args) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), 0);
  if (block == nullptr) return nullptr;
  return new (block) T(std::forward<Args>(args)...);
}

template <typename T>
void ExDeleteObject(T* object) {
  if (object == nullptr) return;
  object->~T();
  ExFreePool(object);
}

}  // namespace kernel
