// Builders of the platform-facts records from a board description: the
// platform information and memory map HOBs, the platform data block and the
// IIO facts, laid out exactly as the drivers read them.  A description that
// the records cannot express (too many sockets, controllers, channels,
// DIMMs or ranks, sizes off the 64 MB grid) is refused with
// std::invalid_argument naming the offending part.
#pragma once
#include "BoardDescription.h"

#include <Guid/MemoryMapHob.h>
#include <Guid/PlatformInfoHob.h>
#include <Protocol/IioSystem.h>
#include <Protocol/PlatformData.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace Dxe {
class HobListBuilder;
}

namespace PlatformFacts {

// Checks everything the builders rely on; throws std::invalid_argument.
void ValidateBoard(const BoardDescription &Board);

PlatformInfoHob BuildPlatformInfoHob(const BoardDescription &Board);
PlatformData BuildPlatformData(const BoardDescription &Board);
IioSystemData BuildIioSystemData(const BoardDescription &Board);
MemoryMapHob BuildMemoryMapHob(const BoardDescription &Board);

// Top of system memory in 64 MB units: the end of the last node's range,
// with the hole between top of low memory and 4 GB counted in.
uint32_t TopOfMemoryUnits(const BoardDescription &Board);

template <typename Record>
std::vector<uint8_t> RecordBytes(const Record &Value)
{
  std::vector<uint8_t> Bytes(sizeof(Record));
  std::memcpy(Bytes.data(), &Value, sizeof(Record));
  return Bytes;
}

// The data of one GUID HOB, in the order the HOB list carries them.
struct GuidHobData {
  EFI_GUID Name;
  std::vector<uint8_t> Data;
};

// The platform information HOB and the memory map HOB of the board.
std::vector<GuidHobData> BuildPlatformFactsHobs(const BoardDescription &Board);

// Adds those HOBs to a HOB list being built; returns their records as
// placed in the list.
struct PlacedPlatformFactsHobs {
  const PlatformInfoHob *Info;
  const MemoryMapHob *MemoryMap;
};
PlacedPlatformFactsHobs AddPlatformFactsHobs(Dxe::HobListBuilder &Hobs, const BoardDescription &Board);

// The platform data block and the IIO facts with the two protocol
// interfaces that carry their addresses, ready to be installed.  The
// storage comes from Allocate when one is given (for example pool memory of
// the simulated machine, which then owns it), else from the host heap, held
// as long as this object lives.
class PlatformFactsProtocols {
public:
  using Allocator = std::function<void *(std::size_t Size)>;

  explicit PlatformFactsProtocols(const BoardDescription &Board, const Allocator &Allocate = nullptr);
  PlatformFactsProtocols(const PlatformFactsProtocols &) = delete;
  PlatformFactsProtocols &operator=(const PlatformFactsProtocols &) = delete;

  PlatformDataProtocol *PlatformDataInterface() { return mPlatformDataProtocol; }
  IioSystemProtocol *IioSystemInterface() { return mIioSystemProtocol; }
  PlatformData *Data() { return mPlatformDataProtocol->Data; }
  IioSystemData *Iio() { return mIioSystemProtocol->Data; }

private:
  std::vector<std::unique_ptr<uint8_t[]>> mOwned;
  PlatformDataProtocol *mPlatformDataProtocol = nullptr;
  IioSystemProtocol *mIioSystemProtocol = nullptr;
};

}  // namespace PlatformFacts
