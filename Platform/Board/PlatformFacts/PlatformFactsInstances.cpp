// The built records as GUID HOB data and as installed protocol instances.
#include "PlatformFactsBuilder.h"

#include "HobListBuilder.h"

#include <new>

namespace PlatformFacts {

std::vector<GuidHobData> BuildPlatformFactsHobs(const BoardDescription &Board)
{
  std::vector<GuidHobData> Hobs;
  Hobs.push_back({gPlatformInfoHobGuid, RecordBytes(BuildPlatformInfoHob(Board))});
  Hobs.push_back({gMemoryMapHobGuid, RecordBytes(BuildMemoryMapHob(Board))});
  return Hobs;
}

PlacedPlatformFactsHobs AddPlatformFactsHobs(Dxe::HobListBuilder &Hobs, const BoardDescription &Board)
{
  // Both records are built before either is added: a refused board leaves
  // the list as it was.
  std::vector<GuidHobData> Records = BuildPlatformFactsHobs(Board);
  PlacedPlatformFactsHobs Placed{};
  Placed.Info = static_cast<const PlatformInfoHob *>(
    Hobs.AddGuidHob(Records[0].Name, Records[0].Data.data(), Records[0].Data.size()));
  Placed.MemoryMap = static_cast<const MemoryMapHob *>(
    Hobs.AddGuidHob(Records[1].Name, Records[1].Data.data(), Records[1].Data.size()));
  return Placed;
}

PlatformFactsProtocols::PlatformFactsProtocols(const BoardDescription &Board, const Allocator &Allocate)
{
  auto Storage = [&](std::size_t Size) -> void * {
    void *Memory = nullptr;
    if (Allocate) {
      Memory = Allocate(Size);
      if (Memory == nullptr) {
        throw std::bad_alloc();
      }
    } else {
      mOwned.push_back(std::make_unique<uint8_t[]>(Size));
      Memory = mOwned.back().get();
    }
    return Memory;
  };
  // Build first, so that a refused board leaves nothing allocated.
  PlatformData Data = BuildPlatformData(Board);
  IioSystemData Iio = BuildIioSystemData(Board);

  auto *DataCopy = static_cast<PlatformData *>(Storage(sizeof(PlatformData)));
  std::memcpy(DataCopy, &Data, sizeof(Data));
  auto *IioCopy = static_cast<IioSystemData *>(Storage(sizeof(IioSystemData)));
  std::memcpy(IioCopy, &Iio, sizeof(Iio));

  mPlatformDataProtocol = static_cast<PlatformDataProtocol *>(Storage(sizeof(PlatformDataProtocol)));
  mPlatformDataProtocol->Data = DataCopy;
  mIioSystemProtocol = static_cast<IioSystemProtocol *>(Storage(sizeof(IioSystemProtocol)));
  mIioSystemProtocol->Data = IioCopy;
}

}  // namespace PlatformFacts
