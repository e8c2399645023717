// PE headers: a DOS header naming where the PE header starts, the PE signature, the file header
// with the machine, and the magic that opens the optional header (PE32+ for 64-bit machines).
#include "support/executable_image.h"

#include <windows.h>

#include <cstring>

namespace support {

std::string ExecutableImage(Machine machine) {
  IMAGE_DOS_HEADER dos{};
  dos.e_magic = IMAGE_DOS_SIGNATURE;
  dos.e_lfanew = sizeof dos;
  IMAGE_FILE_HEADER file{};
  file.Machine = machine == Machine::kX64   ? IMAGE_FILE_MACHINE_AMD64
                 : machine == Machine::kX86 ? IMAGE_FILE_MACHINE_I386
                                            : IMAGE_FILE_MACHINE_ARM64;
  file.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE;
  file.SizeOfOptionalHeader = machine == Machine::kX86 ? sizeof(IMAGE_OPTIONAL_HEADER32) : sizeof(IMAGE_OPTIONAL_HEADER64);
  const WORD magic = machine == Machine::kX86 ? IMAGE_NT_OPTIONAL_HDR32_MAGIC : IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  std::string image(reinterpret_cast<const char*>(&dos), sizeof dos);
  const DWORD signature = IMAGE_NT_SIGNATURE;
  image.append(reinterpret_cast<const char*>(&signature), sizeof signature);
  image.append(reinterpret_cast<const char*>(&file), sizeof file);
  image.append(reinterpret_cast<const char*>(&magic), sizeof magic);
  return image;
}

}  // namespace support
