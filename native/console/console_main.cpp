// The console companion of the Windows program (built as quillan-desktop.com beside
// quillan-desktop.exe). The program is a window program: started from a console it returns at
// once and its output goes nowhere. A console looks for the .com before the .exe, so typing
// `quillan-desktop ...` runs this companion, which starts the .exe with the same arguments, hands
// it this console's standard handles and waits for it, so the console sees the program's output
// and its exit status.
//
// Ctrl+C and Ctrl+Break are left to the program (it can attach to this console, the parent's,
// with AttachConsole(ATTACH_PARENT_PROCESS)): the companion ignores them and keeps waiting so the
// status it returns is the program's. Closing the console ends the companion, not the program.
#ifndef _WIN32
#error "The console companion is a Windows program"
#endif

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// What follows the program name on a command line, exactly as typed: the arguments are passed
// on without being split and quoted again, so the program parses them as if it had been started
// directly. The program name ends at the closing quote when it starts with one, else at the first
// space or tab (how the C runtime reads argv[0]).
const wchar_t* argumentsAfterProgramName(const wchar_t* line) {
  const wchar_t* p = line;
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  return p;  // keeps the separating blank, if any
}

void printError(const wchar_t* what, const std::wstring& subject, DWORD code) {
  wchar_t* message = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::fwprintf(stderr, L"quillan-desktop: %ls %ls: %ls\n", what, subject.c_str(), message ? message : L"");
  if (message) LocalFree(message);
}

BOOL WINAPI ignoreInterrupt(DWORD type) {
  return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
}

}  // namespace

int wmain() {
  // The window program lives beside the companion, under the same name.
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) {
      printError(L"cannot find", L"its own path", GetLastError());
      return 1;
    }
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  const size_t dot = self.find_last_of(L'.');
  const size_t slash = self.find_last_of(L"\\/");
  std::wstring program = (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
                             ? self.substr(0, dot) + L".exe"
                             : self + L".exe";

  std::wstring commandLine = L"\"" + program + L"\"" + argumentsAfterProgramName(GetCommandLineW());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  // The application name is given, so the command line's first word is never searched for.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    printError(L"cannot start", program, GetLastError());
    return 1;
  }
  CloseHandle(process.hThread);
  SetConsoleCtrlHandler(ignoreInterrupt, TRUE);

  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  if (!GetExitCodeProcess(process.hProcess, &status)) status = 1;
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
