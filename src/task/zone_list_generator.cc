// Made and run on the build machine when the Windows program is built: reads the canonical zone
// names (one per line) and writes those whose zone loads from the machine's IANA database, and
// "UTC" when it loads, one per line: exactly the names the Linux build accepts (zone_database.cc
// reads the same files with the same test).
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "task/tzif.h"

namespace {

bool Loads(const std::string& name) {
  std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
  if (!in) return false;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return !in.bad() && task::WholeTzif(bytes);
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
