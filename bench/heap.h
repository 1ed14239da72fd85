// The benchmarks run with the heap the application gives itself at start-up
// (app/huge_page_heap.h). VELL_BENCH_SMALL_PAGES=1 measures without it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/huge_page_heap.h"

namespace vell::bench {

inline void start_heap_as_the_application(char** argv) {
  const char* small = std::getenv("VELL_BENCH_SMALL_PAGES");
  if (!small || std::strcmp(small, "1") != 0) use_huge_page_heap(argv);
  std::printf("heap: %s\n", huge_page_heap()
                                ? "transparent huge pages, as the application"
                                : "small pages (VELL_BENCH_SMALL_PAGES=1 or not offered)");
}

}  // namespace vell::bench
