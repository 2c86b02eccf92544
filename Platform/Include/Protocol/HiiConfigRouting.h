// EFI_HII_CONFIG_ROUTING_PROTOCOL: moves configuration strings between the
// callers and the drivers' configuration-access protocols, and converts
// between configuration strings and binary blocks.
//
// A configuration string starts with its routing header
//   GUID=<32 hex digits>&NAME=<4 hex digits per UCS-2 char>&PATH=<hex bytes>
// (each part the bytes of the GUID, name or device path in memory order,
// two hex digits a byte, four per character of the name) followed by
// &OFFSET=<hex>&WIDTH=<hex>[&VALUE=<hex>] elements; a VALUE holds the
// block's bytes as one number, most significant (last) byte first.
#pragma once
#include <Protocol/DevicePath.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#define EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID \
  { 0x587E72D7, 0xCC50, 0x4F79, { 0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F } }
inline EFI_GUID gEfiHiiConfigRoutingProtocolGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;

typedef struct _EFI_HII_CONFIG_ROUTING_PROTOCOL EFI_HII_CONFIG_ROUTING_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HII_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                   const EFI_STRING Request, EFI_STRING *Progress,
                                                   EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_EXPORT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                  EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTE_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                 const EFI_STRING Configuration, EFI_STRING *Progress);
typedef EFI_STATUS(EFIAPI *EFI_HII_BLOCK_TO_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const EFI_STRING ConfigRequest, const UINT8 *Block,
                                                    const UINTN BlockSize, EFI_STRING *Config,
                                                    EFI_STRING *Progress);
typedef EFI_STATUS(EFIAPI *EFI_HII_CONFIG_TO_BLOCK)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const EFI_STRING ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                                    EFI_STRING *Progress);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                const EFI_STRING ConfigResp, const EFI_GUID *Guid,
                                                const EFI_STRING Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                const UINT16 *AltCfgId, EFI_STRING *AltCfgResp);

struct _EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};
