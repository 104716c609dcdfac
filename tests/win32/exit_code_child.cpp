// Stands in for a product's uninstaller that crashed or was ended: it removes nothing and exits
// with the code that exit-code.txt beside it holds, as Windows reports such an end (0xC0000005
// for an access violation, 0xC000013A for a console closed with Ctrl+C).
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int /*argc*/, char** argv) {
  std::string code;
  std::ifstream(std::filesystem::path(argv[0]).parent_path() / "exit-code.txt") >> code;
  ExitProcess(static_cast<UINT>(std::strtoul(code.c_str(), nullptr, 0)));
}
