#include "core/vector_list.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace vell {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;
// Below this a block comes from malloc: the system call and the alignment
// waste would cost more than the faults they save.
constexpr std::size_t kSystemBlock = std::size_t{8} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void* allocate_block(std::size_t bytes) {
  if (bytes < kSystemBlock) {
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
  }
  const std::size_t size = round_up(bytes, kHuge);
  // Over-map by one huge page, then give back the unaligned head and the tail.
  void* raw =
      mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(begin, kHuge);
  if (aligned > begin) munmap(raw, aligned - begin);
  const std::uintptr_t end = begin + size + kHuge;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
#ifdef MADV_HUGEPAGE
  // Only advice: without huge pages the block still works.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void free_block(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kSystemBlock) {
    std::free(p);
    return;
  }
  munmap(p, round_up(bytes, kHuge));
}

}  // namespace vell
