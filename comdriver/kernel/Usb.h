// The USB bus interface: descriptors, URBs, internal device-control codes and the USBD
// configuration routines that function drivers use to talk to the bus driver below them.
#pragma once

#include <vector>

#include "comdriver/kernel/Objects.h"

namespace kernel {

// ---- descriptors (wire layout) ----
#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 5;
constexpr UCHAR USB_CONFIG_REMOTE_WAKEUP = 0x20;

// ---- pipes ----
enum USBD_PIPE_TYPE : LONG {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

struct USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  void* PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
};

struct USBD_INTERFACE_INFORMATION {
  USHORT Length;
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  void* InterfaceHandle;
  ULONG NumberOfPipes;
  std::vector<USBD_PIPE_INFORMATION> Pipes;
};

struct USBD_INTERFACE_LIST_ENTRY {
  USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor;
  USBD_INTERFACE_INFORMATION* Interface;
};

struct USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;
  ULONG Length;
  LONG Status;
};

// ---- URBs ----
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;

constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;

using USBD_STATUS = LONG;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<LONG>(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = static_cast<LONG>(0xC0000008);
constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<LONG>(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = static_cast<LONG>(0x80000300);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = static_cast<LONG>(0x80000600);
constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = static_cast<LONG>(0x80000900);
constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = static_cast<LONG>(0xC0000A00);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<LONG>(0xC0007000);

struct URB {
  struct {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
  } UrbHeader;
  struct {
    USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;
    void* ConfigurationHandle;
    std::vector<USBD_INTERFACE_INFORMATION> Interfaces;
  } UrbSelectConfiguration;
  struct {
    void* PipeHandle;
  } UrbPipeRequest;
  struct {
    ULONG FrameNumber;
  } UrbGetCurrentFrameNumber;
  struct {
    ULONG TransferBufferLength;
    void* TransferBuffer;
    MDL* TransferBufferMDL;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
  } UrbControlDescriptorRequest;
  struct {
    void* PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    void* TransferBuffer;
    MDL* TransferBufferMDL;
  } UrbBulkOrInterruptTransfer;
  struct {
    void* PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    void* TransferBuffer;
    MDL* TransferBufferMDL;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> IsoPacket;
  } UrbIsochronousTransfer;
  struct {
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    void* TransferBuffer;
    MDL* TransferBufferMDL;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
  } UrbControlVendorClassRequest;
};

// ---- internal device-control codes of the bus driver ----
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x220007;
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x220013;
constexpr ULONG IOCTL_INTERNAL_USB_ENABLE_PORT = 0x220017;
constexpr ULONG IOCTL_INTERNAL_USB_CYCLE_PORT = 0x22001F;
constexpr ULONG USBD_PORT_ENABLED = 0x1;
constexpr ULONG USBD_PORT_CONNECTED = 0x2;

// ---- USBD routines ----
// A URB from the pool (nullptr when memory is short); give it back with UsbFreeUrb.
URB* UsbAllocateUrb(USHORT function);
void UsbFreeUrb(URB* urb);

// The first interface descriptor at or after start that matches; -1 matches anything. Never
// reads past wTotalLength; a descriptor with a zero or overlong length ends the search.
USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(
    USB_CONFIGURATION_DESCRIPTOR* configuration, void* start, LONG interfaceNumber,
    LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol);

// A select-configuration URB with room for every listed interface (the list ends with an entry
// whose descriptor is null); each entry's Interface is pointed at its place in the URB.
URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                       USBD_INTERFACE_LIST_ENTRY* interfaceList);

}  // namespace kernel
