// A list of registered handlers whose handle is the entry's address.
//
// Handlers run with the list unlocked and may register or unregister
// handlers (themselves included) while the list is walked: a removed entry
// is only marked during a walk and dropped once the last walk ends.
#pragma once

#include <Uefi/UefiBaseType.h>

#include <list>
#include <mutex>

namespace Smm {

template <typename T>
class HandlerList {
 public:
  EFI_HANDLE Add(T Value)
  {
    std::lock_guard<std::recursive_mutex> Guard(Lock_);
    Entries_.push_back(Entry{std::move(Value), false});
    return &Entries_.back();
  }

  // False when Handle is not a live entry of this list.
  bool Remove(EFI_HANDLE Handle)
  {
    std::lock_guard<std::recursive_mutex> Guard(Lock_);
    for (auto It = Entries_.begin(); It != Entries_.end(); ++It) {
      if (&*It == Handle && !It->Removed) {
        if (Walkers_ == 0) {
          Entries_.erase(It);
        } else {
          It->Removed = true;
        }
        return true;
      }
    }
    return false;
  }

  // Calls Fn(Handle, Value) for each live entry in registration order until
  // Fn returns false.  Entries added during the walk are visited too.
  template <typename Fn>
  void ForEach(Fn &&Visit)
  {
    std::unique_lock<std::recursive_mutex> Guard(Lock_);
    Walkers_++;
    for (auto It = Entries_.begin(); It != Entries_.end(); ++It) {
      if (It->Removed) {
        continue;
      }
      Guard.unlock();
      bool More = Visit(static_cast<EFI_HANDLE>(&*It), It->Value);
      Guard.lock();
      if (!More) {
        break;
      }
    }
    if (--Walkers_ == 0) {
      Entries_.remove_if([](const Entry &E) { return E.Removed; });
    }
  }

  // The live entry with this handle, or null.
  T *Find(EFI_HANDLE Handle)
  {
    std::lock_guard<std::recursive_mutex> Guard(Lock_);
    for (auto &E : Entries_) {
      if (&E == Handle && !E.Removed) {
        return &E.Value;
      }
    }
    return nullptr;
  }

  template <typename Pred>
  bool Any(Pred &&Match)
  {
    std::lock_guard<std::recursive_mutex> Guard(Lock_);
    for (auto &E : Entries_) {
      if (!E.Removed && Match(E.Value)) {
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    T Value;
    bool Removed;
  };
  std::recursive_mutex Lock_;
  std::list<Entry> Entries_;
  int Walkers_ = 0;
};

}  // namespace Smm
