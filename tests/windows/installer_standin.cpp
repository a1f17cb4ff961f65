// Stands in for quillmesh.exe in the installer test's own installer: notes
// how it was started, one line "[arguments]" in started.txt beside itself,
// then runs until the file "stop" appears beside it (at most ten minutes), so
// that the installer finds it running and has to end it.

#include <windows.h>

#include <shellapi.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  std::wstring folder(exe, n);
  folder.resize(folder.find_last_of(L'\\') + 1);

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string line = "[";
  for (int i = 1; argv != nullptr && i < argc; ++i) {
    if (i > 1) line += ' ';
    for (const wchar_t* c = argv[i]; *c; ++c) line += static_cast<char>(*c < 128 ? *c : '?');
  }
  line += "]\r\n";
  const HANDLE file = CreateFileW((folder + L"started.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
  }
  const std::wstring stop = folder + L"stop";
  for (int i = 0; i < 6000 && GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
  return 0;
}
