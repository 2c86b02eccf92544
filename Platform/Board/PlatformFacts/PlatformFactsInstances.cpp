// The built records as GUID HOB data and as installed protocol instances.
#include "PlatformFactsBuilder.h"

#include <new>

namespace PlatformFacts {

std::vector<GuidHobData> BuildPlatformFactsHobs(const BoardDescription &Board)
{
  std::vector<GuidHobData> Hobs;
  Hobs.push_back({gPlatformInfoHobGuid, RecordBytes(BuildPlatformInfoHob(Board))});
  Hobs.push_back({gMemoryMapHobGuid, RecordBytes(BuildMemoryMapHob(Board))});
  return Hobs;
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
