// ELF headers.
#include "support/executable_image.h"

#include <elf.h>

#include <cstring>

namespace support {

std::string ExecutableImage(Machine machine) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_type = ET_DYN;
  header.e_machine = machine == Machine::kX64 ? EM_X86_64 : machine == Machine::kX86 ? EM_386 : EM_AARCH64;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

}  // namespace support
