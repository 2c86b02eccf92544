// A protocol database on its own (no boot services), a pool that counts
// what it hands out, and a configurable fake UEFI driver for the
// driver-model tests.
#pragma once

#include "ProtocolDatabase.h"

#include <Protocol/DriverBinding.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Dxe::Test {

// Sets up a protocol database that runs without boot services and gives it drivers to call. Its
// callbacks lead to a list of signalled events and to a pool that remembers each outstanding
// buffer. A fake driver installs its own binding when constructed. From then on the database can
// call its Supported, Start and Stop, which call back into the same database to open, close,
// install and uninstall. Each of the three also writes to a log the test supplies, so drivers
// sharing a log show their relative call order.
inline EFI_GUID gTestBusIoGuid = {0x1D6A2B30, 0x11C4, 0x4E0B, {0x9A, 0x51, 0x2F, 0x66, 0x0B, 0x3C, 0x74, 0x01}};
// The three GUIDs differ in their last byte alone, so a comparison that stops early would confuse
// them.
inline EFI_GUID gTestChildIoGuid = {0x1D6A2B30, 0x11C4, 0x4E0B, {0x9A, 0x51, 0x2F, 0x66, 0x0B, 0x3C, 0x74, 0x02}};
inline EFI_GUID gTestOtherGuid = {0x1D6A2B30, 0x11C4, 0x4E0B, {0x9A, 0x51, 0x2F, 0x66, 0x0B, 0x3C, 0x74, 0x03}};

// Pool for the buffers the database hands out; the test checks that every
// one of them is given back.
class CountingPool {
 public:
  // Releases whatever is still outstanding, so a test that fails halfway does not leak as well.
  ~CountingPool()
  {
    for (VOID *Buffer : Live_) {
      std::free(Buffer);
    }
  }
  // A size of zero becomes one byte, because malloc(0) may return null and each live buffer needs
  // an address of its own in Live_.
  EFI_STATUS Allocate(UINTN Size, VOID **Buffer)
  {
    *Buffer = std::malloc(Size == 0 ? 1 : Size);
    Live_.insert(*Buffer);
    return EFI_SUCCESS;
  }
  EFI_STATUS Free(VOID *Buffer)
  {
    // The lookup comes before std::free, so a second free or a foreign pointer yields an error
    // status instead of corrupting the heap.
    if (Live_.erase(Buffer) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    std::free(Buffer);
    return EFI_SUCCESS;
  }
  size_t Live() const { return Live_.size(); }

 private:
  std::set<VOID *> Live_;
};

class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest()
      : Db(ProtocolDatabase::Services{
            [this](EFI_EVENT Event) { Signalled.push_back(Event); },
            [this](UINTN Size, VOID **Buffer) { return Pool.Allocate(Size, Buffer); },
            [this](VOID *Buffer) { return Pool.Free(Buffer); },
            nullptr,
            nullptr,
        })
  {
  }

  // A null handle on input asks the install for a new handle. The check is EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  EFI_HANDLE NewHandle(EFI_GUID &Guid, VOID *Interface)
  {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Db.InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }

  // Pool and Signalled stand before Db so that they are built first and destroyed last; the
  // callbacks held by Db refer to both.
  CountingPool Pool;
  std::vector<EFI_EVENT> Signalled;
  ProtocolDatabase Db;
};

// A UEFI driver of the usual shape: it manages controllers carrying
// Consumes (opened BY_DRIVER) and, as a bus driver, creates ChildCount
// children carrying Produces (each opening Consumes BY_CHILD_CONTROLLER).
struct FakeDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: This casts back to the driver
  std::string Name;
  ProtocolDatabase *Db = nullptr;
  std::vector<std::string> *Log = nullptr;
  EFI_GUID *Consumes = nullptr;
  EFI_GUID *Produces = nullptr;
  // Zero makes this a plain device driver: Start then only opens the controller.
  int ChildCount = 0;
  // An error here makes Stop log the call and return, with every open and child left as it was.
  EFI_STATUS StopStatus = EFI_SUCCESS;
  std::vector<EFI_HANDLE> Children;
  // Gains one entry per Start call, even if the open then fails, so its size counts the starts.
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> Remaining;
  UINT32 ChildInterface = 0;
  std::function<void()> OnStart;  // runs at the end of a successful Start

  FakeDriver(ProtocolDatabase &Database, std::vector<std::string> &Events, std::string DriverName, UINT32 Version,
             EFI_GUID &Consumed)
      : Name(std::move(DriverName)), Db(&Database), Log(&Events), Consumes(&Consumed)
  {
    Binding = EFI_DRIVER_BINDING_PROTOCOL{&Supported, &Start, &Stop, Version, nullptr, nullptr};
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Db->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding),
              EFI_SUCCESS);
    // The handle is known only after the install, so both fields are filled in late. Sharing one
    // handle lets tests name the driver either as image or as agent.
    Binding.ImageHandle = Handle;
    Binding.DriverBindingHandle = Handle;
  }
  EFI_HANDLE Handle() const { return Binding.DriverBindingHandle; }

  static FakeDriver *Self(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<FakeDriver *>(This); }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath)
  {
    FakeDriver *D = Self(This);
    D->Log->push_back(D->Name + ".Supported");
    VOID *Interface = nullptr;
    EFI_STATUS Status = D->Db->OpenProtocol(Controller, D->Consumes, &Interface, D->Handle(), Controller,
                                            EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The probe must not keep its open, or the same open in Start would answer
    // EFI_ALREADY_STARTED.
    D->Db->CloseProtocol(Controller, D->Consumes, D->Handle(), Controller);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath)
  {
    FakeDriver *D = Self(This);
    D->Log->push_back(D->Name + ".Start");
    D->Remaining.push_back(RemainingDevicePath);
    VOID *Interface = nullptr;
    EFI_STATUS Status = D->Db->OpenProtocol(Controller, D->Consumes, &Interface, D->Handle(), Controller,
                                            EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    for (int Index = 0; Index < D->ChildCount; Index++) {
      // Reset on each pass; a handle kept from the previous pass would ask for the protocol on
      // that same child again.
      EFI_HANDLE Child = nullptr;
      D->Db->InstallProtocolInterface(&Child, D->Produces, EFI_NATIVE_INTERFACE, &D->ChildInterface);
      // The child is the controller of this open, so each child leaves its own record beside the
      // driver's BY_DRIVER one.
      D->Db->OpenProtocol(Controller, D->Consumes, &Interface, D->Handle(), Child,
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      D->Children.push_back(Child);
    }
    if (D->OnStart) {
      D->OnStart();
    }
    return EFI_SUCCESS;
  }

  // With no children listed it releases the controller; otherwise it removes just the listed
  // children and keeps the controller open. Taking down a bus with two children therefore needs
  // Stop(2), then Stop(0).
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                EFI_HANDLE *ChildHandleBuffer)
  {
    FakeDriver *D = Self(This);
    D->Log->push_back(D->Name + ".Stop(" + std::to_string(NumberOfChildren) + ")");
    if (EFI_ERROR(D->StopStatus)) {
      return D->StopStatus;
    }
    if (NumberOfChildren == 0) {
      return D->Db->CloseProtocol(Controller, D->Consumes, D->Handle(), Controller);
    }
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      EFI_HANDLE Child = ChildHandleBuffer[Index];
      D->Db->CloseProtocol(Controller, D->Consumes, D->Handle(), Child);
      EFI_STATUS Status = D->Db->UninstallProtocolInterface(Child, D->Produces, &D->ChildInterface);
      // Children handled earlier in the loop stay removed, and later ones are not touched.
      if (EFI_ERROR(Status)) {
        // The child stays: so does its claim on the controller.
        VOID *Interface = nullptr;
        D->Db->OpenProtocol(Controller, D->Consumes, &Interface, D->Handle(), Child,
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        return Status;
      }
      std::erase(D->Children, Child);
    }
    return EFI_SUCCESS;
  }
};

}  // namespace Dxe::Test
