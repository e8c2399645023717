// Made and run on the build machine when the Windows program is built: reads the canonical zone
// names (one per line) and writes those whose zone the date library loads from the machine's IANA
// database, and "UTC" when it loads, one per line: exactly the names the Linux build accepts.
#include <date/tz.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <string>

namespace {

bool Loads(const std::string& name) {
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zone_list_generator <canonical names> <output>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::ofstream out(argv[2], std::ios::binary);
  if (!in || !out) {
    std::cerr << "zone_list_generator: cannot open the files\n";
    return 1;
  }
  if (Loads("UTC")) out << "UTC\n";
  for (std::string name; std::getline(in, name);) {
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty() && Loads(name)) out << name << '\n';
  }
  out.close();
  return out ? 0 : 1;
}
