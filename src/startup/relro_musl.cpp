// Start-up in the static program linked with musl: the relocations made read-only once bound,
// as a dynamic loader and glibc's static start-up do, since musl's static start-up leaves the
// GNU_RELRO pages writable. Linked into that program only.
#include <elf.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include <cstdint>

// The program's own ELF header, where the linker placed it in the first loaded segment.
extern "C" [[gnu::visibility("hidden")]] const Elf64_Ehdr __ehdr_start;

namespace {

// Runs from the start-up's initialisers: after musl's start code has applied every relocation
// (all at once: the program is linked with -z now) and before main. From then on, nothing
// writes to the segment: the GOT, .init_array, .fini_array and .data.rel.ro are only read.
[[gnu::constructor]] void protect_relocations() {
    const auto* const header = &__ehdr_start;
    const auto* const segments = reinterpret_cast<const Elf64_Phdr*>(
        reinterpret_cast<const unsigned char*>(header) + header->e_phoff);
    // Where the program was loaded: the header's address less its address in the link.
    std::uintptr_t load_bias = 0;
    for (int i = 0; i < header->e_phnum; ++i) {
        if (segments[i].p_type == PT_LOAD && segments[i].p_offset == 0) {
            load_bias = reinterpret_cast<std::uintptr_t>(header) - segments[i].p_vaddr;
        }
    }
    // The kernel's page size, as it told the start-up (sysconf() would link in far more).
    const std::uintptr_t page = getauxval(AT_PAGESZ);
    for (int i = 0; i < header->e_phnum; ++i) {
        if (segments[i].p_type != PT_GNU_RELRO) continue;
        // Only whole pages: the segment's last page goes on with data that stays writable.
        const std::uintptr_t start = (load_bias + segments[i].p_vaddr) & ~(page - 1);
        const std::uintptr_t end = (load_bias + segments[i].p_vaddr + segments[i].p_memsz) & ~(page - 1);
        if (end > start) mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ);
    }
}

}  // namespace
