// Entry of the main program.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "mcp") {
    // Serves until the host closes standard input.
    int c;
    while ((c = std::getchar()) != EOF) {
    }
    return 0;
  }
  std::fputs("用法：artifact <命令>\n", stderr);
  return 2;
}
