// Memory descriptor lists. Buffers stay where they are in the process, so the "system address"
// of a mapped descriptor is the buffer's own address; the flags are kept so that mapping and
// unmapping mistakes are caught.
#include <cstdint>

#include "comdriver/kernel/Kernel.h"
#include "comdriver/kernel/KernelApi.h"

namespace kernel {

namespace {

ULONG SpanPages(const void* address, ULONG length) {
  auto start = reinterpret_cast<std::uintptr_t>(address);
  if (length == 0) return 1;
  return static_cast<ULONG>(((start & (PAGE_SIZE - 1)) + length + PAGE_SIZE - 1) / PAGE_SIZE);
}

void Describe(MDL* mdl, void* address, ULONG length) {
  auto start = reinterpret_cast<std::uintptr_t>(address);
  mdl->StartVa = reinterpret_cast<void*>(start & ~std::uintptr_t{PAGE_SIZE - 1});
  mdl->ByteOffset = static_cast<ULONG>(start & (PAGE_SIZE - 1));
  mdl->ByteCount = length;
}

}  // namespace

MDL* IoAllocateMdl(void* virtualAddress, ULONG length, bool secondaryBuffer, bool, IRP* irp) {
  ULONG pages = SpanPages(virtualAddress, length);
  if (pages > 0xFFFF) return nullptr;
  MDL* mdl = Kernel::Current().AllocateMdl(static_cast<USHORT>(pages));
  if (mdl == nullptr) return nullptr;
  Describe(mdl, virtualAddress, length);
  if (irp != nullptr) {
    if (secondaryBuffer && irp->MdlAddress != nullptr) {
      MDL* last = irp->MdlAddress;
      while (last->Next != nullptr) last = last->Next;
      last->Next = mdl;
    } else {
      irp->MdlAddress = mdl;
    }
  }
  return mdl;
}

void IoFreeMdl(MDL* mdl) {
  Kernel::Current().FreeMdl(mdl);
}

void IoBuildPartialMdl(MDL* source, MDL* target, void* virtualAddress, ULONG length) {
  Checker& checker = Kernel::Current().checker();
  auto sourceStart = reinterpret_cast<std::uintptr_t>(MmGetMdlVirtualAddress(source));
  auto sourceEnd = sourceStart + source->ByteCount;
  auto start = reinterpret_cast<std::uintptr_t>(virtualAddress);
  if (length == 0 && start <= sourceEnd) length = static_cast<ULONG>(sourceEnd - start);
  if (start < sourceStart || start + length > sourceEnd) {
    checker.Report("a partial MDL that lies outside its source MDL");
    return;
  }
  if (SpanPages(virtualAddress, length) > target->Size) {
    checker.Report("a partial MDL built into a target MDL with too few pages");
    return;
  }
  if (target->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
    checker.Report("a partial MDL rebuilt while still mapped (MmUnmapLockedPages missing)");
  }
  Describe(target, virtualAddress, length);
  target->MdlFlags = MDL_PARTIAL | (source->MdlFlags & MDL_PAGES_LOCKED);
  target->MappedSystemVa = nullptr;
}

void MmBuildMdlForNonPagedPool(MDL* mdl) {
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

void MmProbeAndLockPages(MDL* mdl, CCHAR, LONG) {
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(MDL* mdl) {
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    Kernel::Current().checker().Report("unlocking the pages of an MDL that is not locked");
  }
  mdl->MdlFlags &= static_cast<USHORT>(~MDL_PAGES_LOCKED);
}

void* MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG) {
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    Kernel::Current().checker().Report("mapping an MDL whose pages are not locked");
  }
  if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    if (mdl->MdlFlags & MDL_PARTIAL) mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  }
  return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(void*, MDL* mdl) {
  if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
    Kernel::Current().checker().Report("unmapping an MDL that is not mapped");
  }
  mdl->MdlFlags &= static_cast<USHORT>(~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED));
  mdl->MappedSystemVa = nullptr;
}

}  // namespace kernel
