// The handle and protocol database: handles, protocol interfaces on them,
// the open-protocol records of the driver model, protocol notifications and
// the driver-binding connect/disconnect logic.
//
// The class holds no global state and calls no boot service itself, so the
// SMM core keeps its own protocol database with it: signalling a
// notification event, allocating the pool buffers some services return and
// raising the TPL around multi-protocol installs all go through the
// callbacks given to the constructor.
//
// The database is not thread-safe: the DXE and SMM phases run their
// services on one processor at a time.  It is re-entrant, though: driver
// Start/Stop functions called from Connect/Disconnect (and so from
// Uninstall/Reinstall/OpenProtocol) may call back into it freely, which is
// why no record is held by pointer across such a call.
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Dxe {

class ProtocolDatabase {
 public:
  struct Services {
    // Signals the event registered through RegisterProtocolNotify.
    std::function<void(EFI_EVENT Event)> SignalEvent;
    // Pool for the buffers handed to callers (LocateHandleBuffer,
    // ProtocolsPerHandle, OpenProtocolInformation); the caller frees them
    // with the matching FreePool service.
    std::function<EFI_STATUS(UINTN Size, VOID **Buffer)> AllocatePool;
    std::function<EFI_STATUS(VOID *Buffer)> FreePool;
    // Optional: hold notifications back while several interfaces are
    // installed as one (DXE raises to TPL_NOTIFY; SMM has no TPL).
    std::function<EFI_TPL(EFI_TPL NewTpl)> RaiseTpl;
    std::function<void(EFI_TPL OldTpl)> RestoreTpl;
    // Optional, in place of SignalEvent: also told what was installed (the
    // SMM core calls its notify functions with the protocol, interface and
    // handle).  Event is the value given to RegisterProtocolNotify.
    std::function<void(EFI_EVENT Event, const EFI_GUID &Protocol, VOID *Interface, EFI_HANDLE Handle)>
        NotifyInstalled;
  };

  using ProtocolList = std::vector<std::pair<EFI_GUID *, VOID *>>;

  explicit ProtocolDatabase(Services Callbacks);
  ~ProtocolDatabase();
  ProtocolDatabase(const ProtocolDatabase &) = delete;
  ProtocolDatabase &operator=(const ProtocolDatabase &) = delete;

  // Install, reinstall, uninstall (ProtocolDatabase.cpp).
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                      VOID *Interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                        VOID *NewInterface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
  // The pairs are taken in order; all are installed or none.
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, const ProtocolList &Pairs);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, const ProtocolList &Pairs);
  // The varargs forms: (EFI_GUID *, VOID *) pairs ended by a NULL GUID.
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, VA_LIST Args);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, VA_LIST Args);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  // Drops every registration of Event (the event is being closed).
  void UnregisterProtocolNotify(EFI_EVENT Event);
  // Drops one registration; EFI_NOT_FOUND when there is no such one.
  EFI_STATUS RemoveRegistration(VOID *Registration);

  // Open-protocol records (OpenProtocol.cpp).
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                          EFI_HANDLE ControllerHandle, UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                           EFI_HANDLE ControllerHandle);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);

  // Searches (Locate.cpp).
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                          UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS LocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);

  // The driver model (DriverModel.cpp).
  EFI_STATUS ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                  EFI_HANDLE ChildHandle);

  // Host-side views for tests and the boot runner's log.
  bool IsHandle(EFI_HANDLE Handle) const { return Handles_.count(Handle) != 0; }
  std::vector<EFI_HANDLE> Handles() const;
  size_t HandleCount() const { return Handles_.size(); }

 private:
  struct OpenRecord {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
  };
  struct Handle;
  struct Interface {
    Handle *Owner;
    EFI_GUID Guid;
    VOID *Pointer;
    // Place in the protocol's install order; a reinstall moves it last.
    uint64_t Sequence;
    std::list<OpenRecord> Opens;
  };
  struct Handle {
    uint64_t Key;  // creation order
    std::vector<std::unique_ptr<Interface>> Interfaces;
  };
  struct Notify {
    EFI_GUID Guid;
    EFI_EVENT Event;
    // Sequence of the last instance handed out through this registration.
    uint64_t Position;
  };
  struct GuidLess {
    bool operator()(const EFI_GUID &A, const EFI_GUID &B) const;
  };
  struct ProtocolEntry {
    // Interfaces of this protocol in install order (ascending Sequence).
    std::list<Interface *> Instances;
    std::list<Notify *> Notifies;
  };

  Handle *FindHandle(EFI_HANDLE Value) const;
  Interface *FindInterface(EFI_HANDLE Value, const EFI_GUID &Guid) const;
  ProtocolEntry &Entry(const EFI_GUID &Guid) { return Protocols_[Guid]; }
  Notify *FindRegistration(VOID *Registration) const;
  EFI_STATUS InstallOne(EFI_HANDLE *Handle, EFI_GUID *Protocol, VOID *Interface, bool SignalNotifies);
  // Tells every registration of the interface's protocol about it.
  void SignalNotifies(const Interface *Prot);
  void Unlink(Interface *Prot);
  void RemoveHandleIfEmpty(Handle *Owner);
  // Asks every driver that has Handle's Guid interface open BY_DRIVER to
  // stop; the first refusal is the answer.
  EFI_STATUS DisconnectDrivers(EFI_HANDLE Value, const EFI_GUID &Guid);
  // Disconnects the BY_DRIVER openers of Handle's Guid interface and drops
  // its GET_PROTOCOL, BY_HANDLE_PROTOCOL and TEST_PROTOCOL records; when
  // something is still open, reconnects and answers EFI_ACCESS_DENIED.
  EFI_STATUS ReleaseOpeners(EFI_HANDLE Value, const EFI_GUID &Guid, VOID *Pointer);
  std::vector<EFI_HANDLE> SearchHandles(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                        EFI_STATUS *Status, uint64_t *NotifyPosition) const;
  EFI_STATUS ConnectSingleController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE ControllerHandle, EFI_HANDLE Agent) const;

  Services Services_;
  std::unordered_map<EFI_HANDLE, std::unique_ptr<Handle>> Handles_;
  std::map<uint64_t, Handle *> HandleOrder_;
  std::map<EFI_GUID, ProtocolEntry, GuidLess> Protocols_;
  std::unordered_map<VOID *, std::unique_ptr<Notify>> Registrations_;
  uint64_t NextHandleKey_ = 1;
  uint64_t NextSequence_ = 1;
};

// Size in bytes of a device path up to and including its end node, or 0
// when no end node comes within a sane bound (a node shorter than its own
// header ends the walk as malformed).
size_t DevicePathLength(const EFI_DEVICE_PATH_PROTOCOL *Path);

}  // namespace Dxe
