// The C library's allocator backs its heap with transparent huge pages only
// when told so as the process starts (GLIBC_TUNABLES). Every question loads the
// index and the embedding model into hundreds of megabytes of fresh heap; with
// 4 KiB pages that is a fault per page, which costs more than the load itself
// on machines where faults are dear.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell {

// The GLIBC_TUNABLES value that turns huge pages on for the heap, from the
// current value (null when unset) and the kernel's transparent-huge-page mode
// (the text of /sys/kernel/mm/transparent_hugepage/enabled); none when there
// is nothing to change: the kernel gives huge pages only on request ("madvise")
// and the tunable is not set already, by us or by the user.
std::optional<std::string> tunables_with_huge_page_heap(const char* current,
                                                        std::string_view thp_mode);

// Starts this executable again, once, with the tunable added to its
// environment. Returns when nothing is to change or the restart fails; the
// program then runs on with small pages.
void use_huge_page_heap(char** argv);

// Whether this process was started with the tunable on.
bool huge_page_heap();

}  // namespace vell
