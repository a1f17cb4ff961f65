// A small Windows program for the installer test, run under Wine:
//   file_tool hold FILE UNTIL   holds FILE open the way a loaded driver holds
//                               its file (reading shared, writing and deleting
//                               not) until the file UNTIL exists (at most 300 s);
//                               prints "held" once it has it
//   file_tool rights PATH       prints the owner and access list of PATH as SDDL

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

int hold(const wchar_t* file, const wchar_t* until) {
  const HANDLE h =
      CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("cannot open: %lu\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (int i = 0; i < 3000 && GetFileAttributesW(until) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
  CloseHandle(h);
  return 0;
}

int rights(const wchar_t* path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    std::printf("cannot read: %lu\n", error);
    return 1;
  }
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    std::printf("cannot convert: %lu\n", GetLastError());
    LocalFree(descriptor);
    return 1;
  }
  std::printf("%ls\n", text);
  LocalFree(text);
  LocalFree(descriptor);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  const std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"hold" && argc == 4) return hold(argv[2], argv[3]);
  if (what == L"rights" && argc == 3) return rights(argv[2]);
  std::printf("usage: file_tool hold FILE UNTIL | file_tool rights PATH\n");
  return 2;
}
