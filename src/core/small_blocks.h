#pragma once
// Small blocks recycled per thread, for containers that allocate a few
// small nodes per request and free them all when it ends (an answer's
// header fields: ten or so per answer). The C library's per-thread cache
// holds seven blocks of a size; past that a free goes to its slower bins,
// and a burst of answers on one thread went there for most of its fields.
//
// Blocks come in four sizes (64 to 512 bytes); anything larger goes to
// operator new as usual. Each size class keeps at most kKeep free blocks
// per thread; a block freed on another thread than the one that took it
// joins that thread's list (every block is a plain operator new block of
// its class size, so any thread may reuse or release it).

#include <cstddef>
#include <new>

namespace core {

class SmallBlocks {
 public:
  static void* Take(std::size_t bytes) {
    int c = sizeClass(bytes);
    if (c < 0) return ::operator new(bytes);
    List& l = lists()[c];
    if (l.count > 0) return l.blocks[--l.count];
    return ::operator new(kSizes[c]);
  }

  static void Give(void* p, std::size_t bytes) noexcept {
    int c = sizeClass(bytes);
    if (c >= 0) {
      List& l = lists()[c];
      if (l.count < kKeep) {
        l.blocks[l.count++] = p;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kSizes[] = {64, 128, 256, 512};
  static constexpr int kClasses = 4;
  static constexpr int kKeep = 128;

  struct List {
    void* blocks[kKeep];
    int count = 0;
    ~List() {
      while (count > 0) ::operator delete(blocks[--count]);
    }
  };

  static int sizeClass(std::size_t bytes) {
    for (int c = 0; c < kClasses; ++c)
      if (bytes <= kSizes[c]) return c;
    return -1;
  }

  static List* lists() {
    thread_local List l[kClasses];
    return l;
  }
};

// A standard allocator over SmallBlocks; stateless, so any two compare equal.
template <class T>
struct SmallBlockAllocator {
  using value_type = T;

  SmallBlockAllocator() noexcept = default;
  template <class U>
  SmallBlockAllocator(const SmallBlockAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned types are not pooled");
    return static_cast<T*>(SmallBlocks::Take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { SmallBlocks::Give(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const SmallBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace core
