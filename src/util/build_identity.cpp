/*
 * Finds the build id by searching the objects loaded into the running process. engine_build_id
 * hands its own address to dl_iterate_phdr, whose callback visit_object looks for the object with
 * that address in a loadable segment and passes its note segments to build_id_in_notes. A Search
 * carries the address in and the id out.
 */
#include "util/build_identity.hpp"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace quarvel::util {
namespace {

struct Search {
    uintptr_t address = 0;
    std::optional<std::string> id;
};

// Rounds up to a multiple of 4, as note names and descriptors are padded: 5 gives 8, 4 stays 4.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The GNU build-id note among the notes of one segment.
std::optional<std::string> build_id_in_notes(const unsigned char* p, size_t size) {
    size_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, p + at, sizeof header);
        const size_t name_at = at + sizeof header;
        const size_t desc_at = name_at + align4(header.n_namesz);
        const size_t next = desc_at + align4(header.n_descsz);
        // Keeps the reads below inside the segment and the loop moving forward; a note that runs
        // past the end yields no id.
        if (next > size || next <= at) return std::nullopt;
        // The name size counts the closing NUL, so the four compared bytes include it.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(p + name_at, "GNU", 4) == 0 &&
            header.n_descsz > 0) {
            static constexpr char HEX[] = "0123456789abcdef";
            std::string out;
            for (size_t i = 0; i < header.n_descsz; ++i) {
                const unsigned char b = p[desc_at + i];
                out.push_back(HEX[b >> 4]);
                out.push_back(HEX[b & 15]);
            }
            return out;
        }
        at = next;
    }
    return std::nullopt;
}

int visit_object(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !holds; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        // Header addresses are relative to where the object was loaded, hence the added base.
        const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        holds = search->address >= begin && search->address < begin + ph.p_memsz;
    }
    // Zero tells dl_iterate_phdr to go on to the next object.
    if (!holds) return 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
        if (auto id = build_id_in_notes(notes, ph.p_memsz)) {
            search->id = std::move(id);
            break;
        }
    }
    return 1;  // the object holding the engine was found: stop
}

}  // namespace

const std::optional<std::string>& engine_build_id() {
    static const std::optional<std::string> id = [] {
        Search search;
        search.address = reinterpret_cast<uintptr_t>(&engine_build_id);
        dl_iterate_phdr(&visit_object, &search);
        return search.id;
    }();
    return id;
}

}  // namespace quarvel::util
