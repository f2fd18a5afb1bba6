// A window program standing in for quillan-desktop.exe in the installer test: it writes the
// arguments it received, one per line, to the standard output it was handed, and exits with
// the status given as "--exit N" (0 otherwise).
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int status = 0;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"--exit") == 0 && i + 1 < argc) status = _wtoi(argv[i + 1]);
    char utf8[1024];
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8, nullptr, nullptr);
    if (n > 0) out += std::string(utf8, n - 1) + "\n";
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  LocalFree(argv);
  return status;
}
