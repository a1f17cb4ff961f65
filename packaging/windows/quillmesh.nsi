; The Windows installer, Quillmesh-Setup.exe. Built by makensis with:
;   /DVERSION=1.1.0 /DPROGRAM=<quillmesh.exe> /DICON=<quillmesh.ico>
;   /DOUTFILE=<Quillmesh-Setup.exe> [/DDRIVER_DIR=<folder with WinDivert.dll and WinDivert64.sys>]
;
; Switches (the self-update passes all four):
;   /VERYSILENT         no window at all
;   /SUPPRESSMSGBOXES   every question takes its default answer
;   /NORESTART          never restart Windows, even when a driver file waits for it
;   /CLOSEAPPLICATIONS  end a Quillmesh running from the install folder first,
;                       and start the program again once installed
; The uninstaller keeps config.json unless asked, or given /REMOVECONFIG.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

!define PRODUCT "Quillmesh"
!define PUBLISHER "Ostvalen"
!define EXE "quillmesh.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmesh"
; Names the program itself gives to what it makes in Windows.
!define AUTOSTART_TASK "Corvanel Autostart"
!define FIREWALL_RULE "Quillmesh"
; How long a running program gets to end by itself (the self-update quits
; right after starting us) before it is ended.
!define CLOSE_WAIT_MS 10000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An update goes where the user put the program the first time.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "© ${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

Var NoBoxes       ; 1: questions take their default answers
Var NoRestart     ; 1: never restart Windows
Var CloseApps     ; 1: end a running program without asking, start it afterwards
Var RemoveConfig  ; uninstaller: 1 when config.json goes too

; ---- shared by the installer and the uninstaller ----

; $R0 = process id of a quillmesh.exe that runs from $INSTDIR, 0 when none.
!macro FIND_RUNNING un
Function ${un}FindRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $R0 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'
  ${If} $1 P<> -1
    ; PROCESSENTRY32W: dwSize, cntUsage, th32ProcessID, ... (568 bytes on x64)
    System::Alloc 568
    Pop $2
    System::Call '*$2(i 568)'
    System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
    ${DoWhile} $3 <> 0
      System::Call '*$2(i, i, i .r4)'
      ; PROCESS_QUERY_LIMITED_INFORMATION
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r4) p .r5'
      ${If} $5 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r5, i 0, w .r3, *i ${NSIS_MAX_STRLEN}) i .r0'
        System::Call 'kernel32::CloseHandle(p r5)'
        ${If} $0 <> 0
        ${AndIf} $3 == "$INSTDIR\${EXE}"
          StrCpy $R0 $4
          ${Break}
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
    ${Loop}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro FIND_RUNNING ""
!insertmacro FIND_RUNNING "un."

; Ends every quillmesh.exe running from $INSTDIR: each gets the milliseconds
; on the stack to end by itself, then it is ended. The program has no way to
; be asked to quit (closing its window only hides it); its driver handles
; close with it, so traffic goes on unrouted.
!macro CLOSE_RUNNING un
Function ${un}CloseRunning
  Exch $R2
  Push $R0
  Push $0
  Push $1
  Push $2
  ${ForEach} $2 1 10 + 1
    Call ${un}FindRunning
    ${If} $R0 = 0
      ${Break}
    ${EndIf}
    ; SYNCHRONIZE | PROCESS_TERMINATE
    System::Call 'kernel32::OpenProcess(i 0x100001, i 0, i R0) p .r1'
    ${If} $1 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r1, i R2) i .r0'
      ${If} $0 <> 0
        DetailPrint "Завершаю работающий ${PRODUCT} (процесс $R0)"
        System::Call 'kernel32::TerminateProcess(p r1, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p r1, i 5000)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
  ${Next}
  Pop $2
  Pop $1
  Pop $0
  Pop $R0
  Pop $R2
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

; Reads the switches; NSIS itself knows only /S and /D=.
!macro READ_SWITCHES
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  StrCpy $NoBoxes 0
  ${If} ${Silent}
    StrCpy $NoBoxes 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SUPPRESSMSGBOXES" $R1
  ${IfNot} ${Errors}
    StrCpy $NoBoxes 1
  ${EndIf}
  StrCpy $NoRestart 0
  ClearErrors
  ${GetOptions} $R0 "/NORESTART" $R1
  ${IfNot} ${Errors}
    StrCpy $NoRestart 1
  ${EndIf}
  StrCpy $CloseApps 0
  ClearErrors
  ${GetOptions} $R0 "/CLOSEAPPLICATIONS" $R1
  ${IfNot} ${Errors}
    StrCpy $CloseApps 1
  ${EndIf}
!macroend

; ---- installer ----

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} работает только в 64-разрядной Windows." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  SetRegView 64
  !insertmacro READ_SWITCHES
FunctionEnd

; A running program holds its files: it is ended first, with /CLOSEAPPLICATIONS
; without a question; otherwise the user is asked, and the default answer
; (silent, or no message boxes) is to leave it alone and install nothing.
Function CloseOrStop
  Call FindRunning
  ${If} $R0 = 0
    Return
  ${EndIf}
  ${If} $CloseApps = 0
    ${If} $NoBoxes = 1
    ${OrIfNot} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION "${PRODUCT} сейчас работает. Закрыть его и продолжить установку?" IDYES`
      DetailPrint "${PRODUCT} работает: установка отменена"
      SetErrorLevel 5
      Quit
    ${EndIf}
  ${EndIf}
  Push ${CLOSE_WAIT_MS}
  Call CloseRunning
FunctionEnd

Section "${PRODUCT}"
  SetShellVarContext all
  Call CloseOrStop
  SetOutPath "$INSTDIR"
  ; config.json and corvanel.log are the user's: never shipped, never touched.
  File "/oname=${EXE}" "${PROGRAM}"
!ifdef DRIVER_DIR
  File "${DRIVER_DIR}/WinDivert.dll"
  ; A loaded driver keeps its file: the new one takes its place at the next
  ; start of Windows.
  File "/oname=WinDivert64.sys.new" "${DRIVER_DIR}/WinDivert64.sys"
  Delete /REBOOTOK "$INSTDIR\WinDivert64.sys"
  Rename /REBOOTOK "$INSTDIR\WinDivert64.sys.new" "$INSTDIR\WinDivert64.sys"
!endif
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInstSuccess
  ${If} ${RebootFlag}
    ; Restarting is what a silent run does unless told not to; otherwise the
    ; user is asked. Until then the old driver stays, so the program is not
    ; started again.
    ${If} $NoRestart = 0
      ${If} ${Silent}
        Reboot
      ${ElseIf} $NoBoxes = 0
      ${AndIf} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION "Новый драйвер заработает после перезагрузки. Перезагрузить компьютер сейчас?" IDYES`
        Reboot
      ${EndIf}
    ${EndIf}
    Return
  ${EndIf}
  ${If} $CloseApps = 1
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
FunctionEnd

; ---- uninstaller ----

Function un.onInit
  SetRegView 64
  !insertmacro READ_SWITCHES
  StrCpy $RemoveConfig 0
  ClearErrors
  ${GetOptions} $R0 "/REMOVECONFIG" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveConfig 1
  ${ElseIf} $NoBoxes = 0
  ${AndIf} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Удалить и настройки программы (config.json)?" IDYES`
    StrCpy $RemoveConfig 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  ; Nobody asked the program to quit here: no use waiting for it.
  Push 0
  Call un.CloseRunning
  ; What the program made in Windows: its autostart task and its firewall
  ; rule (only the one for this copy of the program). Either may be absent.
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN "${AUTOSTART_TASK}" /F'
  Pop $0
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}" program="$INSTDIR\${EXE}"'
  Pop $0

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WinDivert.dll"
  Delete /REBOOTOK "$INSTDIR\WinDivert64.sys"
  Delete "$INSTDIR\corvanel.log"
  ${If} $RemoveConfig = 1
    Delete "$INSTDIR\config.json"
  ${EndIf}
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: a helper the user put into xray\, or a kept config.json,
  ; stays with its folder.
  RMDir "$INSTDIR\xray"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
