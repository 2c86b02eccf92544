// A DXE core with a counted host pool and the HII layer installed, plus
// builders for hand-made package lists (IFR opcodes, string blocks) and a
// fake driver that serves stores through EFI_HII_CONFIG_ACCESS_PROTOCOL.
#pragma once

#include "Core.h"
#include "Hii.h"

#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Dxe::Test {

// These four GUIDs differ only in their last byte, 01 to 04, so a comparison that stopped short of
// all 16 bytes would confuse them.
inline EFI_GUID gFormSetGuid = {0x5E0C7A41, 0x2B9D, 0x4C6E, {0x8F, 0x13, 0x70, 0xA4, 0x2D, 0x91, 0xC3, 0x01}};
inline EFI_GUID gStoreGuid = {0x5E0C7A41, 0x2B9D, 0x4C6E, {0x8F, 0x13, 0x70, 0xA4, 0x2D, 0x91, 0xC3, 0x02}};
inline EFI_GUID gListGuid = {0x5E0C7A41, 0x2B9D, 0x4C6E, {0x8F, 0x13, 0x70, 0xA4, 0x2D, 0x91, 0xC3, 0x03}};
inline EFI_GUID gPathGuid = {0x5E0C7A41, 0x2B9D, 0x4C6E, {0x8F, 0x13, 0x70, 0xA4, 0x2D, 0x91, 0xC3, 0x04}};

// Widens each byte on its own without decoding, so only ASCII text comes out right.
inline std::u16string U(const std::string &Ascii) { return std::u16string(Ascii.begin(), Ascii.end()); }
// Narrows text for printing and comparing; a character of 0x80 or above becomes '?', so two
// different non-ASCII strings can compare equal here.
inline std::string A(std::u16string_view Text)
{
  std::string Out;
  for (char16_t C : Text) {
    Out.push_back(C < 0x80 ? char(C) : '?');
  }
  return Out;
}
// Points into Text, so the string must outlive the pointer and stay unchanged while it is in use.
inline const CHAR16 *C(const std::u16string &Text) { return Text.c_str(); }

// Host-heap pool behind the core's AllocatePool/FreePool; the fixture
// checks that the layer hands every buffer back.
struct HostPool {
  // Buffers handed out and not yet freed. It is static because the boot services take plain
  // function pointers with no object, which also means that tests in one process share it.
  static inline std::set<VOID *> Live;
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
  {
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Buffer = std::malloc(Size == 0 ? 1 : Size);
    // A request for zero bytes was served with one byte, so it too has an address to record and
    // free.
    Live.insert(*Buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(VOID *Buffer)
  {
    // An address that is not in Live, such as one freed already, gets an error status instead of
    // reaching std::free, where it would corrupt the host heap.
    if (Live.erase(Buffer) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    std::free(Buffer);
    return EFI_SUCCESS;
  }
  // Both entries must be replaced together, because Free accepts only what Allocate recorded.
  void Install(EFI_BOOT_SERVICES &Bs)
  {
    Bs.AllocatePool = Allocate;
    Bs.FreePool = Free;
  }
};

// Little-endian byte writer.
struct Bytes {
  std::vector<uint8_t> B;
  // Copies the value's bytes as the host holds them. T decides how many are written, so literals
  // need it spelled out: Put<UINT16>(1) writes 01 00, while a plain Put(1) would write a four-byte
  // int.
  template <typename T>
  Bytes &Put(T Value)
  {
    const auto *P = reinterpret_cast<const uint8_t *>(&Value);
    B.insert(B.end(), P, P + sizeof(T));
    return *this;
  }
  Bytes &Raw(const std::vector<uint8_t> &More)
  {
    B.insert(B.end(), More.begin(), More.end());
    return *this;
  }
  // Appends the terminating zero as well, which callers must count in their lengths.
  Bytes &Ascii(const std::string &Text)
  {
    B.insert(B.end(), Text.begin(), Text.end());
    B.push_back(0);
    return *this;
  }
  Bytes &Ucs2(const std::u16string &Text)
  {
    for (char16_t Ch : Text) {
      Put<UINT16>(Ch);
    }
    return Put<UINT16>(0);
  }
};

// IFR opcodes, each with its header (length and scope bit) filled in.
struct Ifr {
  std::vector<uint8_t> Ops;

  // The second byte holds the opcode's length, two header bytes included, in its low seven bits
  // and the scope flag in bit 7. An empty body with a scope gives 0x82. A body may have at most
  // 125 bytes, or its length would run into the scope bit. Each opcode added with a scope needs a
  // later End().
  Ifr &Op(UINT8 Code, bool Scope, const std::vector<uint8_t> &Body)
  {
    Ops.push_back(Code);
    Ops.push_back(UINT8((Body.size() + 2) | (Scope ? 0x80 : 0)));
    Ops.insert(Ops.end(), Body.begin(), Body.end());
    return *this;
  }
  // Title is string 1 and help string 2. The body is 16 + 2 + 2 + 1 = 21 bytes, so the length byte
  // is 23 with the scope bit set, 0x97.
  Ifr &FormSet(const EFI_GUID &Guid)
  {
    return Op(EFI_IFR_FORM_SET_OP, true, Bytes().Put(Guid).Put<UINT16>(1).Put<UINT16>(2).Put<UINT8>(0).B);
  }
  Ifr &DefaultStore(UINT16 Id) { return Op(EFI_IFR_DEFAULTSTORE_OP, false, Bytes().Put<UINT16>(0).Put(Id).B); }
  Ifr &VarStore(UINT16 Id, const EFI_GUID &Guid, UINT16 Size, const std::string &Name)
  {
    return Op(EFI_IFR_VARSTORE_OP, false, Bytes().Put(Guid).Put(Id).Put(Size).Ascii(Name).B);
  }
  Ifr &Form(UINT16 Id) { return Op(EFI_IFR_FORM_OP, true, Bytes().Put(Id).Put<UINT16>(3).B); }
  // The 11-byte header that questions share: prompt string 4, help string 5, question id, store
  // id, offset in the store, flags.
  static std::vector<uint8_t> Question(UINT16 Qid, UINT16 VarStore, UINT16 Offset, UINT8 Flags)
  {
    return Bytes().Put<UINT16>(4).Put<UINT16>(5).Put(Qid).Put(VarStore).Put(Offset).Put(Flags).B;
  }
  // ONE_OF or NUMERIC of Width bytes (1, 2, 4, 8) with a scope for its
  // options and defaults.
  Ifr &Ranged(UINT8 Code, UINT16 Qid, UINT16 VarStore, UINT16 Offset, UINT8 Width, UINT8 QFlags = 0,
              uint64_t Min = 0, uint64_t Max = 0xFF, bool Scope = true)
  {
    // Encodes the width as its power of two: 1, 2, 4 and 8 become 0, 1, 2 and 3. Readers use this
    // code to find the size of the three values that follow.
    UINT8 Size = Width == 1 ? 0 : Width == 2 ? 1 : Width == 4 ? 2 : 3;
    Bytes Body;
    Body.Raw(Question(Qid, VarStore, Offset, QFlags)).Put<UINT8>(Size);
    // Writes minimum, maximum and step 1, each cut to its low Width bytes. With Width 2 the
    // default maximum 0xFF becomes FF 00, and the body is 11 + 1 + 3 * 2 = 18 bytes.
    for (uint64_t V : {Min, Max, uint64_t(1)}) {
      Body.B.insert(Body.B.end(), reinterpret_cast<uint8_t *>(&V), reinterpret_cast<uint8_t *>(&V) + Width);
    }
    return Op(Code, Scope, Body.B);
  }
  Ifr &OneOf(UINT16 Qid, UINT16 VarStore, UINT16 Offset, UINT8 Width, UINT8 QFlags = 0)
  {
    // Leaves the scope open, so the options and defaults that follow belong to this question until
    // End().
    return Ranged(EFI_IFR_ONE_OF_OP, Qid, VarStore, Offset, Width, QFlags);
  }
  // With Scope false the question stands alone: no defaults can nest in it and no End() may follow
  // for it.
  Ifr &Numeric(UINT16 Qid, UINT16 VarStore, UINT16 Offset, UINT8 Width, bool Scope = true)
  {
    return Ranged(EFI_IFR_NUMERIC_OP, Qid, VarStore, Offset, Width, 0, 0, 0xFF, Scope);
  }
  // Opens no scope, so its defaults can come only from BoxFlags, not from nested Default opcodes.
  Ifr &CheckBox(UINT16 Qid, UINT16 VarStore, UINT16 Offset, UINT8 BoxFlags, UINT8 QFlags = 0)
  {
    return Op(EFI_IFR_CHECKBOX_OP, false, Bytes().Raw(Question(Qid, VarStore, Offset, QFlags)).Put(BoxFlags).B);
  }
  static UINT8 TypeOf(UINT8 Width)
  {
    return Width == 1 ? EFI_IFR_TYPE_NUM_SIZE_8 : Width == 2 ? EFI_IFR_TYPE_NUM_SIZE_16
                                               : Width == 4 ? EFI_IFR_TYPE_NUM_SIZE_32
                                                            : EFI_IFR_TYPE_NUM_SIZE_64;
  }
  // Takes the low bytes of V, which relies on a little-endian host: Value(0x1234, 2) gives 34 12.
  // Width must not exceed 8, the size of V.
  static std::vector<uint8_t> Value(uint64_t V, UINT8 Width)
  {
    return std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&V), reinterpret_cast<uint8_t *>(&V) + Width);
  }
  Ifr &Option(uint64_t Value, UINT8 Flags, UINT8 Width = 1)
  {
    // Only Width bytes of the value are stored, so the opcode's length varies with the type: 7
    // bytes for width 1. The parameter named Value hides the static function, hence the qualified
    // Ifr::Value.
    return Op(EFI_IFR_ONE_OF_OPTION_OP, false,
              Bytes().Put<UINT16>(6).Put(Flags).Put(TypeOf(Width)).Raw(Ifr::Value(Value, Width)).B);
  }
  Ifr &Default(UINT16 Id, uint64_t Value, UINT8 Width = 1)
  {
    return Op(EFI_IFR_DEFAULT_OP, false, Bytes().Put(Id).Put(TypeOf(Width)).Raw(Ifr::Value(Value, Width)).B);
  }
  // The condition is the constant TRUE, so all that follows is suppressed up to the End() that
  // closes this scope.
  Ifr &SuppressIfTrue() { return Op(EFI_IFR_SUPPRESS_IF_OP, true, {}).Op(EFI_IFR_TRUE_OP, false, {}); }
  // Closes the innermost open scope. Nothing here checks the balance; the caller must add one for
  // each scope opened.
  Ifr &End() { return Op(EFI_IFR_END_OP, false, {}); }
};

// The length counts the 4-byte header too, so an empty body gives a package of length 4.
inline std::vector<uint8_t> Package(UINT8 Type, const std::vector<uint8_t> &Body)
{
  EFI_HII_PACKAGE_HEADER Header{};
  Header.Length = UINT32(Body.size() + sizeof(Header));
  Header.Type = Type;
  return Bytes().Put(Header).Raw(Body).B;
}

inline std::vector<uint8_t> FormsPackage(const Ifr &Forms) { return Package(EFI_HII_PACKAGE_FORMS, Forms.Ops); }

// A string package: header for Language, then the given blocks (the END
// block is not added).
inline std::vector<uint8_t> StringPackage(const std::string &Language, const std::vector<uint8_t> &Blocks,
                                          UINT16 LanguageName = 1)
{
  // Counts from the start of the package, so it includes the 4-byte package header that is not in
  // Body yet. For "en-US" it is 46 + 5 + 1 = 52.
  UINT32 HdrSize = UINT32(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + Language.size() + 1);
  Bytes Body;
  // Written twice: as the header's size and as the offset of the string blocks, which start right
  // where the header ends.
  Body.Put(HdrSize).Put(HdrSize);
  // The language window, 16 UCS-2 characters, left zero.
  Body.B.insert(Body.B.end(), 32, 0);
  Body.Put(LanguageName).Ascii(Language).Raw(Blocks);
  return Package(EFI_HII_PACKAGE_STRINGS, Body.B);
}

inline std::vector<uint8_t> PackageList(const EFI_GUID &Guid, const std::vector<std::vector<uint8_t>> &Packages)
{
  Bytes Out;
  // The total length is not known yet; zero holds its place until the packages are in.
  Out.Put(Guid).Put<UINT32>(0);
  for (const auto &P : Packages) {
    Out.Raw(P);
  }
  Out.Raw(Package(EFI_HII_PACKAGE_END, {}));
  // Taken after the END package so that it is counted as well: a list without packages has 16 + 4
  // + 4 = 24 bytes. The value is patched in right behind the GUID.
  UINT32 Length = UINT32(Out.B.size());
  std::memcpy(Out.B.data() + sizeof(EFI_GUID), &Length, sizeof(Length));
  return Out.B;
}

// A view and not a copy: the vector must stay alive and unresized while the pointer is used.
inline const EFI_HII_PACKAGE_LIST_HEADER *ListOf(const std::vector<uint8_t> &Bytes)
{
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(Bytes.data());
}

// A driver with buffer stores behind a configuration-access protocol on a
// handle of its own, whose device path is a vendor node with an instance
// byte.  It works as the setup driver does: ExtractConfig and RouteConfig
// through the routing's BlockToConfig and ConfigToBlock.
struct FakeConfigDriver {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;  // first: This leads back here
  struct StoreData {
    EFI_GUID Guid;
    std::u16string Name;
    std::vector<uint8_t> Data;
  };
  using CallbackFn = std::function<EFI_STATUS(EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8, EFI_IFR_TYPE_VALUE *,
                                              EFI_BROWSER_ACTION_REQUEST *)>;

  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  EFI_HANDLE Handle = nullptr;
  std::vector<uint8_t> Path;
  // Header and Convert address stores by index, while requests find theirs by header through
  // Match.
  std::vector<StoreData> Stores;
  std::vector<std::u16string> Extracts;  // requests seen ("" for NULL)
  std::vector<std::u16string> Routes;
  // While this is empty, callbacks are answered with EFI_UNSUPPORTED.
  CallbackFn OnCallback;
  // Any other value makes ExtractThunk fail with it, after the request was recorded but before a
  // store is looked up.
  EFI_STATUS ExtractStatus = EFI_SUCCESS;

  FakeConfigDriver(EFI_BOOT_SERVICES *BootServices, EFI_HII_CONFIG_ROUTING_PROTOCOL *Router, UINT8 Instance)
      : Bs(BootServices), Routing(Router)
  {
    Access = EFI_HII_CONFIG_ACCESS_PROTOCOL{ExtractThunk, RouteThunk, CallbackThunk};
    Bytes P;
    // The node length 21 is 4 bytes of node header, 16 of GUID and 1 of instance. The instance
    // byte alone tells the paths of two fake drivers apart.
    P.Put<UINT8>(HARDWARE_DEVICE_PATH).Put<UINT8>(HW_VENDOR_DP).Put<UINT16>(21).Put(gPathGuid).Put(Instance);
    P.Put<UINT8>(END_DEVICE_PATH_TYPE).Put<UINT8>(END_ENTIRE_DEVICE_PATH_SUBTYPE).Put<UINT16>(4);
    Path = P.B;
    // Handle is null here, so this call creates the handle, and the next one adds the access
    // protocol to it. The interfaces are addresses inside this object, so it must not be moved or
    // copied, nor Path resized, once they are installed.
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Path.data()),
              EFI_SUCCESS);
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiHiiConfigAccessProtocolGuid, EFI_NATIVE_INTERFACE, &Access),
              EFI_SUCCESS);
  }

  // Built anew on each call, so a test may change Stores after construction. The path's size
  // includes its end node.
  std::u16string Header(size_t Store) const
  {
    return HiiConfig::EncodeHeader(Stores[Store].Guid, Stores[Store].Name, Path.data(), Path.size());
  }

  static FakeConfigDriver *Self(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This)
  {
    return reinterpret_cast<FakeConfigDriver *>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This));
  }
  // The store whose header Text starts with (case-insensitive).
  int Match(std::u16string_view Text) const
  {
    for (size_t I = 0; I < Stores.size(); I++) {
      std::u16string H = Header(I);
      // The header must be followed by the end of the text or by '&'; otherwise a longer last
      // field that merely begins the same would match. The length test comes first, so the index
      // stays within Text.
      if (Text.size() >= H.size() && (Text.size() == H.size() || Text[H.size()] == u'&') &&
          HiiConfig::StartsWith(Text, 0, H)) {
        return int(I);
      }
    }
    return -1;
  }
  EFI_STATUS Convert(size_t Store, std::u16string Request, std::u16string *Out)
  {
    // A request that names no OFFSET means the whole store, so one block is asked for that covers
    // it. WIDTH is hexadecimal: 5468 bytes become WIDTH=155c.
    if (Request.find(u"OFFSET") == std::u16string::npos) {
      Request = Header(Store) + u"&OFFSET=0&WIDTH=";
      char Width[32];
      std::snprintf(Width, sizeof(Width), "%zx", Stores[Store].Data.size());
      Request += U(Width);
    }
    EFI_STRING Config = nullptr;
    EFI_STRING Progress = nullptr;
    EFI_STATUS Status = Routing->BlockToConfig(Routing, const_cast<CHAR16 *>(C(Request)), Stores[Store].Data.data(),
                                               Stores[Store].Data.size(), &Config, &Progress);
    // BlockToConfig's result is a pool buffer that belongs to the caller, so it is copied and
    // freed. On failure Out is left as it was.
    if (Status == EFI_SUCCESS) {
      *Out = Config;
      Bs->FreePool(Config);
    }
    return Status;
  }
  // Copies Text with its terminator into a pool buffer, two bytes per character. Whoever receives
  // the string must free it.
  EFI_STRING Pool(const std::u16string &Text)
  {
    VOID *Buffer = nullptr;
    Bs->AllocatePool(EfiBootServicesData, (Text.size() + 1) * 2, &Buffer);
    std::memcpy(Buffer, Text.c_str(), (Text.size() + 1) * 2);
    return static_cast<EFI_STRING>(Buffer);
  }

  static EFI_STATUS EFIAPI ExtractThunk(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                        EFI_STRING *Progress, EFI_STRING *Results)
  {
    FakeConfigDriver *D = Self(This);
    // Recorded ahead of every check, so a test also sees the requests that are refused.
    D->Extracts.push_back(Request == nullptr ? u"" : std::u16string(Request));
    *Progress = Request;
    if (D->ExtractStatus != EFI_SUCCESS) {
      return D->ExtractStatus;
    }
    std::u16string Out;
    // A null request asks for all stores: each bare header makes Convert return the full block,
    // and '&' joins the results.
    if (Request == nullptr) {
      for (size_t I = 0; I < D->Stores.size(); I++) {
        std::u16string One;
        EFI_STATUS Status = D->Convert(I, D->Header(I), &One);
        if (Status != EFI_SUCCESS) {
          return Status;
        }
        Out += (Out.empty() ? u"" : u"&") + One;
      }
    } else {
      int Store = D->Match(Request);
      if (Store < 0) {
        return EFI_NOT_FOUND;
      }
      EFI_STATUS Status = D->Convert(size_t(Store), Request, &Out);
      if (Status != EFI_SUCCESS) {
        return Status;
      }
    }
    *Results = D->Pool(Out);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RouteThunk(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                                      EFI_STRING *Progress)
  {
    FakeConfigDriver *D = Self(This);
    D->Routes.push_back(Configuration);
    *Progress = Configuration;
    int Store = D->Match(Configuration);
    if (Store < 0) {
      return EFI_NOT_FOUND;
    }
    // Passed through a local, so whatever ConfigToBlock reports back in it cannot change the
    // store's size. The bytes are written straight into the store's Data.
    UINTN Size = D->Stores[size_t(Store)].Data.size();
    return D->Routing->ConfigToBlock(D->Routing, Configuration, D->Stores[size_t(Store)].Data.data(), &Size, Progress);
  }
  static EFI_STATUS EFIAPI CallbackThunk(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                         EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest)
  {
    FakeConfigDriver *D = Self(This);
    return D->OnCallback ? D->OnCallback(Action, QuestionId, Type, Value, ActionRequest) : EFI_UNSUPPORTED;
  }
};

class HiiTest : public ::testing::Test {
 protected:
  HiiTest()
  {
    // The pool is attached before the protocols are installed, so that allocations made by the
    // installation are counted too.
    Core.Attach(Pool);
    EXPECT_EQ(Layer.InstallProtocols(), EFI_SUCCESS);
    St = Core.SystemTable();
    Bs = St->BootServices;
    Db = Layer.DatabaseProtocol();
    Str = Layer.StringProtocol();
    Routing = Layer.ConfigRoutingProtocol();
  }
  ~HiiTest() override
  {
    // Runs while Core and Layer still exist, since members are destroyed after this body. The kept
    // buffers go first, or the check below would report them as leaks.
    for (VOID *Buffer : Kept) {
      Bs->FreePool(Buffer);
    }
    EXPECT_TRUE(HostPool::Live.empty()) << HostPool::Live.size() << " pool buffers were not given back";
    // Frees leaked buffers directly, because FreePool would erase from the set while the loop
    // walks it. Clearing it afterwards keeps one test's leak from failing the next.
    for (VOID *Buffer : HostPool::Live) {
      std::free(Buffer);
    }
    HostPool::Live.clear();
  }

  // A pool string handed back by the layer: its text, the buffer freed.
  std::u16string Take(EFI_STRING Text)
  {
    // A missing result becomes visible text, so a comparison fails with a message instead of a
    // crash.
    if (Text == nullptr) {
      return u"(null)";
    }
    std::u16string Copy(Text);
    // Also checks that the text really came from the counted pool.
    EXPECT_EQ(Bs->FreePool(Text), EFI_SUCCESS);
    return Copy;
  }

  EFI_HII_HANDLE Register(const std::vector<uint8_t> &List, EFI_HANDLE Driver = nullptr)
  {
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(Db->NewPackageList(Db, ListOf(List), Driver, &Handle), EFI_SUCCESS);
    return Handle;
  }

  // The order of these members matters: Core is built from Clock and Layer from Core's system
  // table, and destruction runs the other way round.
  Machine::VirtualClock Clock;
  Dxe::Core Core{Clock};
  HostPool Pool;
  Dxe::Hii Layer{Core.SystemTable()};
  EFI_SYSTEM_TABLE *St = nullptr;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  EFI_HII_STRING_PROTOCOL *Str = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  std::vector<VOID *> Kept;  // pool buffers the test lets live to its end
};

}  // namespace Dxe::Test
