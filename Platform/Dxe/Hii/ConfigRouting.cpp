// Configuration routing: dispatch of configuration strings to the drivers'
// configuration-access protocols, the ALTCFG defaults taken from their
// forms, and the string/block conversions.
#include "ConfigRouting.h"

#include <algorithm>
#include <cstring>

namespace Dxe {

using namespace HiiConfig;

namespace {

constexpr size_t AltCfgElementLength = 12;  // "&ALTCFG=" and four hex digits

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// Where a driver's Progress, which points into Copy, lies in the caller's
// string (whose configuration Copy is starts at Base); the configuration's
// start when the driver left it elsewhere.
EFI_STRING MapProgress(const CHAR16 *Base, const std::u16string &Copy, const CHAR16 *DriverProgress)
{
  const CHAR16 *Start = reinterpret_cast<const CHAR16 *>(Copy.data());
  if (DriverProgress >= Start && DriverProgress <= Start + Copy.size()) {
    return const_cast<EFI_STRING>(Base + (DriverProgress - Start));
  }
  return const_cast<EFI_STRING>(Base);
}

std::u16string_view View(const CHAR16 *Text, size_t Length)
{
  return std::u16string_view(reinterpret_cast<const char16_t *>(Text), Length);
}

}  // namespace

size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  if (Path == nullptr) {
    return 0;
  }
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Path);
  size_t At = 0;
  while (At + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= MaxDevicePathSize) {
    size_t Length = size_t(Bytes[At + 2]) | size_t(Bytes[At + 3]) << 8;
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    if (Bytes[At] == END_DEVICE_PATH_TYPE && Bytes[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return At + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    }
    At += Length;
  }
  return 0;
}

namespace {

EFI_STATUS EFIAPI RtExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Request,
                                  EFI_STRING *Progress, EFI_STRING *Results)
{
  HiiConfigRouting *R = HiiConfigRouting::FromProtocol(This);
  return R == nullptr ? EFI_INVALID_PARAMETER : R->ExtractConfig(Request, Progress, Results);
}

EFI_STATUS EFIAPI RtExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, EFI_STRING *Results)
{
  HiiConfigRouting *R = HiiConfigRouting::FromProtocol(This);
  return R == nullptr ? EFI_INVALID_PARAMETER : R->ExportConfig(Results);
}

EFI_STATUS EFIAPI RtRouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING Configuration,
                                EFI_STRING *Progress)
{
  HiiConfigRouting *R = HiiConfigRouting::FromProtocol(This);
  return R == nullptr ? EFI_INVALID_PARAMETER : R->RouteConfig(Configuration, Progress);
}

EFI_STATUS EFIAPI RtBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigRequest,
                                  const UINT8 *Block, const UINTN BlockSize, EFI_STRING *Config,
                                  EFI_STRING *Progress)
{
  HiiConfigRouting *R = HiiConfigRouting::FromProtocol(This);
  return R == nullptr ? EFI_INVALID_PARAMETER : R->BlockToConfig(ConfigRequest, Block, BlockSize, Config, Progress);
}

EFI_STATUS EFIAPI RtConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigResp,
                                  UINT8 *Block, UINTN *BlockSize, EFI_STRING *Progress)
{
  HiiConfigRouting *R = HiiConfigRouting::FromProtocol(This);
  return R == nullptr ? EFI_INVALID_PARAMETER : R->ConfigToBlock(ConfigResp, Block, BlockSize, Progress);
}

EFI_STATUS EFIAPI RtGetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const EFI_STRING ConfigResp,
                                 const EFI_GUID *Guid, const EFI_STRING Name,
                                 const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId,
                                 EFI_STRING *AltCfgResp)
{
  HiiConfigRouting *R = HiiConfigRouting::FromProtocol(This);
  return R == nullptr ? EFI_INVALID_PARAMETER
                      : R->GetAltConfig(ConfigResp, Guid, Name, DevicePath, AltCfgId, AltCfgResp);
}

}  // namespace

HiiConfigRouting::HiiConfigRouting(EFI_SYSTEM_TABLE *SystemTable, HiiDatabase &Database)
    : St_(SystemTable), Db_(Database)
{
  Instance_.Owner = this;
  Instance_.Protocol = EFI_HII_CONFIG_ROUTING_PROTOCOL{RtExtractConfig, RtExportConfig,  RtRouteConfig,
                                                       RtBlockToConfig, RtConfigToBlock, RtGetAltConfig};
}

HiiConfigRouting *HiiConfigRouting::FromProtocol(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This)
{
  return This == nullptr ? nullptr : reinterpret_cast<const ProtocolInstance *>(This)->Owner;
}

EFI_STRING HiiConfigRouting::PoolString(const std::u16string &Text) const
{
  VOID *Buffer = nullptr;
  UINTN Size = (Text.size() + 1) * sizeof(CHAR16);
  if (St_->BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer) != EFI_SUCCESS || Buffer == nullptr) {
    return nullptr;
  }
  std::memcpy(Buffer, Text.c_str(), Size);
  return static_cast<EFI_STRING>(Buffer);
}

std::u16string HiiConfigRouting::TakeDriverString(EFI_STRING Text) const
{
  std::u16string Copy;
  if (Text == nullptr) {
    return Copy;
  }
  size_t Length = BoundedLength(Text);
  if (Length != std::u16string_view::npos) {
    Copy.assign(reinterpret_cast<const char16_t *>(Text), Length);
  }
  St_->BootServices->FreePool(Text);
  return Copy;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL *HiiConfigRouting::AccessOf(EFI_HANDLE Handle) const
{
  VOID *Interface = nullptr;
  if (St_->BootServices->HandleProtocol(Handle, &gEfiHiiConfigAccessProtocolGuid, &Interface) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
}

std::vector<uint8_t> HiiConfigRouting::DevicePathOf(EFI_HANDLE Handle) const
{
  VOID *Interface = nullptr;
  if (St_->BootServices->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface) != EFI_SUCCESS) {
    return {};
  }
  size_t Size = DevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface));
  const auto *Bytes = static_cast<const uint8_t *>(Interface);
  return std::vector<uint8_t>(Bytes, Bytes + Size);
}

EFI_HANDLE HiiConfigRouting::FindTarget(const std::vector<uint8_t> &Path) const
{
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (St_->BootServices->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count,
                                            &Handles) != EFI_SUCCESS) {
    return nullptr;
  }
  EFI_HANDLE Target = nullptr;
  for (UINTN I = 0; I < Count && Target == nullptr; I++) {
    std::vector<uint8_t> Own = DevicePathOf(Handles[I]);
    if (!Own.empty() && Own == Path) {
      Target = Handles[I];
    }
  }
  St_->BootServices->FreePool(Handles);
  return Target;
}

std::vector<IfrFormSet> HiiConfigRouting::FormSetsOf(EFI_HANDLE DriverHandle) const
{
  std::vector<IfrFormSet> All;
  for (EFI_HII_HANDLE Handle : Db_.Handles()) {
    const HiiDatabase::PackageList *List = Db_.Find(Handle);
    if (List == nullptr || List->DriverHandle != DriverHandle || DriverHandle == nullptr) {
      continue;
    }
    for (const std::vector<uint8_t> &Forms : Db_.FormsPackages(Handle)) {
      std::vector<IfrFormSet> Sets;
      ReadFormsPackage(Forms, &Sets);
      All.insert(All.end(), Sets.begin(), Sets.end());
    }
  }
  return All;
}

std::u16string HiiConfigRouting::AltResponses(EFI_HANDLE Target, std::u16string_view Config) const
{
  ConfigHeader Header;
  size_t HeaderEnd = 0;
  size_t ErrorAt = 0;
  if (!ParseHeader(Config, &Header, &HeaderEnd, &ErrorAt)) {
    return {};
  }
  std::vector<BlockElement> Elements;
  size_t End = 0;
  if (!ParseBody(Config, HeaderEnd, true, &Elements, &End, &ErrorAt)) {
    return {};
  }
  std::u16string_view HeaderText = Config.substr(0, HeaderEnd);
  for (const IfrFormSet &FormSet : FormSetsOf(Target)) {
    const IfrVarStore *Store = FormSet.VarStore(Header.Guid, Header.Name);
    if (Store == nullptr) {
      continue;
    }
    std::vector<EFI_DEFAULT_ID> Ids = FormSet.DefaultStores;
    Ids.push_back(EFI_HII_DEFAULT_CLASS_STANDARD);
    std::sort(Ids.begin(), Ids.end());
    Ids.erase(std::unique(Ids.begin(), Ids.end()), Ids.end());

    // Defaults go with the bytes the configuration answered (all of the
    // store for a configuration without elements).
    std::vector<bool> Covered(Store->Size, Elements.empty());
    for (const BlockElement &Element : Elements) {
      for (uint64_t I = Element.Offset; I < Element.Offset + Element.Width && I < Store->Size; I++) {
        Covered[size_t(I)] = true;
      }
    }
    std::u16string Out;
    for (EFI_DEFAULT_ID Id : Ids) {
      StoreDefaults Defaults = CollectDefaults(FormSet, *Store, Id);
      std::u16string Body;
      size_t I = 0;
      while (I < Defaults.Set.size()) {
        if (!Defaults.Set[I] || !Covered[I]) {
          I++;
          continue;
        }
        size_t Run = I;
        while (Run < Defaults.Set.size() && Defaults.Set[Run] && Covered[Run]) {
          Run++;
        }
        Body += EncodeElement(I, Defaults.Bytes.data() + I, Run - I);
        I = Run;
      }
      if (Body.empty()) {
        continue;
      }
      static constexpr char16_t Hex[] = u"0123456789abcdef";
      Out += u'&';
      Out += HeaderText;
      Out += u"&ALTCFG=";
      for (int Shift = 12; Shift >= 0; Shift -= 4) {
        Out.push_back(Hex[(Id >> Shift) & 0xF]);
      }
      Out += Body;
    }
    return Out;
  }
  return {};
}

EFI_STATUS HiiConfigRouting::Dispatch(std::u16string_view One, const CHAR16 *At, EFI_STRING *Progress,
                                      EFI_HANDLE *Target, EFI_HII_CONFIG_ACCESS_PROTOCOL **Access) const
{
  ConfigHeader Header;
  size_t HeaderEnd = 0;
  size_t ErrorAt = 0;
  if (!ParseHeader(One, &Header, &HeaderEnd, &ErrorAt)) {
    *Progress = const_cast<EFI_STRING>(At + ErrorAt);
    return EFI_INVALID_PARAMETER;
  }
  *Target = FindTarget(Header.Path);
  *Access = *Target == nullptr ? nullptr : AccessOf(*Target);
  if (*Access == nullptr) {
    *Progress = const_cast<EFI_STRING>(At);
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

namespace {

// Each configuration of Resp followed by its ALTCFG blocks.
std::u16string WithAltResponses(const HiiConfigRouting &Routing, EFI_HANDLE Target, const std::u16string &Resp)
{
  std::u16string Out;
  std::u16string_view All(Resp);
  for (auto [Start, End] : SplitConfigs(All)) {
    std::u16string_view One = All.substr(Start, End - Start);
    if (!Out.empty()) {
      Out += u'&';
    }
    Out += One;
    if (AltCfgId(One) < 0) {
      Out += Routing.AltResponses(Target, One);
    }
  }
  return Out;
}

}  // namespace

EFI_STATUS HiiConfigRouting::ExtractConfig(const CHAR16 *Request, EFI_STRING *Progress, EFI_STRING *Results)
{
  if (Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Results = nullptr;
  *Progress = const_cast<EFI_STRING>(Request);
  size_t Length = BoundedLength(Request);
  if (Request == nullptr || Length == std::u16string_view::npos) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string_view All = View(Request, Length);
  if (!StartsWith(All, 0, u"GUID=")) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Out;
  for (auto [Start, End] : SplitConfigs(All)) {
    std::u16string_view One = All.substr(Start, End - Start);
    EFI_HANDLE Target = nullptr;
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
    EFI_STATUS Found = Dispatch(One, Request + Start, Progress, &Target, &Access);
    if (EFI_ERROR(Found)) {
      return Found;
    }
    std::u16string Copy(One);
    EFI_STRING DriverProgress = nullptr;
    EFI_STRING DriverResults = nullptr;
    EFI_STATUS Status = Access->ExtractConfig(Access, reinterpret_cast<EFI_STRING>(Copy.data()), &DriverProgress,
                                              &DriverResults);
    std::u16string Resp = TakeDriverString(DriverResults);
    if (EFI_ERROR(Status)) {
      *Progress = MapProgress(Request + Start, Copy, DriverProgress);
      return Status;
    }
    if (!Out.empty()) {
      Out += u'&';
    }
    Out += WithAltResponses(*this, Target, Resp);
  }
  *Results = PoolString(Out);
  if (*Results == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Progress = const_cast<EFI_STRING>(Request + Length);
  return EFI_SUCCESS;
}

EFI_STATUS HiiConfigRouting::ExportConfig(EFI_STRING *Results)
{
  if (Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Results = nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  std::u16string Out;
  if (St_->BootServices->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count,
                                            &Handles) == EFI_SUCCESS) {
    for (UINTN I = 0; I < Count; I++) {
      EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = AccessOf(Handles[I]);
      if (Access == nullptr) {
        continue;
      }
      EFI_STRING DriverProgress = nullptr;
      EFI_STRING DriverResults = nullptr;
      EFI_STATUS Status = Access->ExtractConfig(Access, nullptr, &DriverProgress, &DriverResults);
      std::u16string Resp = TakeDriverString(DriverResults);
      // A driver that cannot answer leaves its stores out of the export.
      if (EFI_ERROR(Status) || Resp.empty()) {
        continue;
      }
      if (!Out.empty()) {
        Out += u'&';
      }
      Out += WithAltResponses(*this, Handles[I], Resp);
    }
    St_->BootServices->FreePool(Handles);
  }
  *Results = PoolString(Out);
  return *Results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS HiiConfigRouting::RouteConfig(const CHAR16 *Configuration, EFI_STRING *Progress)
{
  if (Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = const_cast<EFI_STRING>(Configuration);
  size_t Length = BoundedLength(Configuration);
  if (Configuration == nullptr || Length == std::u16string_view::npos) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string_view All = View(Configuration, Length);
  if (!StartsWith(All, 0, u"GUID=")) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto [Start, End] : SplitConfigs(All)) {
    std::u16string_view One = All.substr(Start, End - Start);
    // Alternative configurations describe defaults; they are not settings
    // to store.
    if (AltCfgId(One) >= 0) {
      continue;
    }
    EFI_HANDLE Target = nullptr;
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
    EFI_STATUS Found = Dispatch(One, Configuration + Start, Progress, &Target, &Access);
    if (EFI_ERROR(Found)) {
      return Found;
    }
    std::u16string Copy(One);
    EFI_STRING DriverProgress = nullptr;
    EFI_STATUS Status = Access->RouteConfig(Access, reinterpret_cast<EFI_STRING>(Copy.data()), &DriverProgress);
    if (EFI_ERROR(Status)) {
      *Progress = MapProgress(Configuration + Start, Copy, DriverProgress);
      return Status;
    }
  }
  *Progress = const_cast<EFI_STRING>(Configuration + Length);
  return EFI_SUCCESS;
}

EFI_STATUS HiiConfigRouting::BlockToConfig(const CHAR16 *ConfigRequest, const UINT8 *Block, UINTN BlockSize,
                                           EFI_STRING *Config, EFI_STRING *Progress)
{
  if (Progress == nullptr || Config == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = const_cast<EFI_STRING>(ConfigRequest);
  *Config = nullptr;
  size_t Length = BoundedLength(ConfigRequest);
  if (ConfigRequest == nullptr || Block == nullptr || Length == std::u16string_view::npos) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Out;
  size_t ErrorAt = 0;
  EFI_STATUS Status = HiiConfig::BlockToConfig(View(ConfigRequest, Length), Block, BlockSize, &Out, &ErrorAt);
  if (EFI_ERROR(Status)) {
    *Progress = const_cast<EFI_STRING>(ConfigRequest + ErrorAt);
    return Status;
  }
  *Config = PoolString(Out);
  if (*Config == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Progress = const_cast<EFI_STRING>(ConfigRequest + Length);
  return EFI_SUCCESS;
}

EFI_STATUS HiiConfigRouting::ConfigToBlock(const CHAR16 *ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                           EFI_STRING *Progress)
{
  if (Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = const_cast<EFI_STRING>(ConfigResp);
  size_t Length = BoundedLength(ConfigResp);
  if (ConfigResp == nullptr || BlockSize == nullptr || Length == std::u16string_view::npos) {
    return EFI_INVALID_PARAMETER;
  }
  size_t Size = *BlockSize;
  size_t ErrorAt = 0;
  size_t Stop = 0;
  EFI_STATUS Status = HiiConfig::ConfigToBlock(View(ConfigResp, Length), Block, &Size, &ErrorAt, &Stop);
  *BlockSize = Size;
  *Progress = const_cast<EFI_STRING>(ConfigResp + (EFI_ERROR(Status) ? ErrorAt : Stop));
  return Status;
}

EFI_STATUS HiiConfigRouting::GetAltConfig(const CHAR16 *ConfigResp, const EFI_GUID *Guid, const CHAR16 *Name,
                                          const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const UINT16 *AltCfgId,
                                          EFI_STRING *AltCfgResp)
{
  if (AltCfgResp == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *AltCfgResp = nullptr;
  size_t Length = BoundedLength(ConfigResp);
  size_t NameLength = Name == nullptr ? 0 : BoundedLength(Name);
  if (ConfigResp == nullptr || Length == std::u16string_view::npos || NameLength == std::u16string_view::npos) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t> Path;
  if (DevicePath != nullptr) {
    size_t Size = DevicePathSize(DevicePath);
    if (Size == 0) {
      return EFI_INVALID_PARAMETER;
    }
    const auto *Bytes = reinterpret_cast<const uint8_t *>(DevicePath);
    Path.assign(Bytes, Bytes + Size);
  }
  std::u16string_view All = View(ConfigResp, Length);
  for (auto [Start, End] : SplitConfigs(All)) {
    std::u16string_view One = All.substr(Start, End - Start);
    ConfigHeader Header;
    size_t HeaderEnd = 0;
    size_t ErrorAt = 0;
    if (!ParseHeader(One, &Header, &HeaderEnd, &ErrorAt)) {
      continue;
    }
    if ((Guid != nullptr && !SameGuid(Header.Guid, *Guid)) ||
        (Name != nullptr && Header.Name != View(Name, NameLength)) || (DevicePath != nullptr && Header.Path != Path)) {
      continue;
    }
    int Id = HiiConfig::AltCfgId(One);
    if (AltCfgId == nullptr ? Id >= 0 : Id != int(*AltCfgId)) {
      continue;
    }
    std::u16string Out(One.substr(0, HeaderEnd));
    Out += One.substr(HeaderEnd + (AltCfgId == nullptr ? 0 : AltCfgElementLength));
    *AltCfgResp = PoolString(Out);
    return *AltCfgResp == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace Dxe
