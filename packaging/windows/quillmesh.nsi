; The Windows installer, Quillmesh-Setup.exe. Built by makensis with:
;   /DVERSION=1.1.0 /DPROGRAM=<quillmesh.exe> /DICON=<quillmesh.ico>
;   /DOUTFILE=<Quillmesh-Setup.exe> [/DDRIVER_DIR=<folder with WinDivert.dll and WinDivert64.sys>]
;
; Switches (the self-update passes all four):
;   /VERYSILENT         no window at all
;   /SUPPRESSMSGBOXES   every question takes its default answer
;   /NORESTART          accepted; nothing here ever needs Windows restarted
;   /CLOSEAPPLICATIONS  end a Quillmesh running from the install folder first
; A Quillmesh that was running (or that started this update and has quit
; since, see private\ below) is started again once installed, hidden in the
; tray when it ran so; otherwise the program is left not running.
; The uninstaller keeps config.json unless asked, or given /REMOVECONFIG.
;
; The program's word for us, in $INSTDIR\private (a folder only SYSTEM and
; Administrators can write, made by the elevated program):
;   launch.txt            "--tray" when the program runs hidden in the tray
;   updates\restart-after-update  beside the downloaded installer: the program
;                         started this update and quits, start it again
; What this run did goes to install.log beside the program.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"
!include "WordFunc.nsh"

!define PRODUCT "Quillmesh"
!define PUBLISHER "Ostvalen"
!define EXE "quillmesh.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmesh"
; Names the program itself gives to what it makes in Windows.
!define AUTOSTART_TASK "Corvanel Autostart"
!define FIREWALL_RULE "Quillmesh"
; The relay's port when config.json names none (its listen_port default).
!define RELAY_PORT 34567
; The program's private folder and its word for us (paths.h, updates.h).
!define PRIVATE_DIR "private"
!define LAUNCH_FILE "launch.txt"
!define RESTART_FILE "updates\restart-after-update"
; The packet driver's service, loaded by the program's first start.
!define DRIVER_SERVICE "WinDivert"
!define SETUP_LOG "install.log"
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
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION LaunchFromFinishPage

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

Var NoBoxes       ; 1: questions take their default answers
Var CloseApps     ; 1: end a running program without asking
Var WasRunning    ; 1: start the program again once done
Var RunHidden     ; 1: and hidden in the tray
Var LogFile       ; install.log while it is open, else empty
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

; Stops the packet driver's service, which keeps the driver loaded (and its
; file in use) after the program has ended. $R3 = 1 when it still runs
; afterwards, 0 when it stopped or was not there.
!macro STOP_DRIVER un
Function ${un}StopDriverService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $R3 0
  ; SC_MANAGER_CONNECT
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r1'
  ${If} $1 P<> 0
    ; SERVICE_STOP | SERVICE_QUERY_STATUS
    System::Call 'advapi32::OpenServiceW(p r1, w "${DRIVER_SERVICE}", i 0x24) p .r2'
    ${If} $2 P<> 0
      ; SERVICE_STATUS: seven DWORDs, the state second
      System::Alloc 28
      Pop $3
      System::Call 'advapi32::QueryServiceStatus(p r2, p r3) i .r0'
      System::Call '*$3(i, i .r4)'
      ${If} $0 <> 0
      ${AndIf} $4 <> 1
        DetailPrint "Останавливаю службу драйвера ${DRIVER_SERVICE}"
        System::Call 'advapi32::ControlService(p r2, i 1, p r3) i .r0'
        ${ForEach} $5 1 50 + 1
          System::Call 'advapi32::QueryServiceStatus(p r2, p r3) i .r0'
          System::Call '*$3(i, i .r4)'
          ${If} $4 = 1
            ${Break}
          ${EndIf}
          Sleep 200
        ${Next}
        ${If} $4 <> 1
          StrCpy $R3 1
        ${EndIf}
      ${EndIf}
      System::Free $3
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!ifdef DRIVER_DIR
!insertmacro STOP_DRIVER ""
!endif
!insertmacro STOP_DRIVER "un."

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

; One line for the details view and for install.log.
!macro LOG text
  DetailPrint "${text}"
  ${If} $LogFile != ""
    FileWriteUTF16LE $LogFile "${text}$\r$\n"
  ${EndIf}
!macroend
!define LOG "!insertmacro LOG"

; Whether to start the program again when done, and how: it runs now, or it
; left word that it started this update; hidden when it said it runs so.
Function NoteRunning
  StrCpy $WasRunning 0
  StrCpy $RunHidden 0
  Call FindRunning
  ${If} $R0 <> 0
    StrCpy $WasRunning 1
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${PRIVATE_DIR}\${RESTART_FILE}"
    StrCpy $WasRunning 1
    Delete "$INSTDIR\${PRIVATE_DIR}\${RESTART_FILE}"
  ${EndIf}
  ${If} $WasRunning = 1
    ClearErrors
    FileOpen $0 "$INSTDIR\${PRIVATE_DIR}\${LAUNCH_FILE}" r
    ${IfNot} ${Errors}
      FileRead $0 $1
      FileClose $0
      ${If} $1 == "--tray"
        StrCpy $RunHidden 1
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

; Starts the program again when it ran before, unless a copy runs already.
Function StartAgain
  ${If} $WasRunning <> 1
    Return
  ${EndIf}
  Call FindRunning
  ${If} $R0 <> 0
    Return
  ${EndIf}
  ${If} $RunHidden = 1
    Exec '"$INSTDIR\${EXE}" --tray'
  ${Else}
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
FunctionEnd

Function LaunchFromFinishPage
  Call FindRunning
  ${If} $R0 = 0
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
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

; The program runs elevated from here: a folder outside Program Files gets
; Program Files' rights instead of its parent's (which often let every user
; write): SYSTEM and Administrators everything, users read and run, handed
; down to what is inside, nothing inherited from above.
Function SecureFolder
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrLen $0 "$PROGRAMFILES64\"
  StrCpy $1 "$INSTDIR\" $0
  ${If} $1 == "$PROGRAMFILES64\"
    Goto done
  ${EndIf}
  StrLen $0 "$PROGRAMFILES32\"
  StrCpy $1 "$INSTDIR\" $0
  ${If} $1 == "$PROGRAMFILES32\"
    Goto done
  ${EndIf}
  ; 0x1200a9: read, list and run
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", i 1, *p .r2, p 0) i .r0'
  ${If} $0 = 0
    ${LOG} "Права на папку $INSTDIR не выставлены: описание прав не разобрано"
    Goto done
  ${EndIf}
  System::Call 'advapi32::GetSecurityDescriptorOwner(p r2, *p .r3, *i .r4) i .r0'
  System::Call 'advapi32::GetSecurityDescriptorDacl(p r2, *i .r4, *p .r5, *i .r4) i .r0'
  ; SE_FILE_OBJECT; OWNER | DACL | PROTECTED_DACL; handed down to what is inside
  System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000005, p r3, p 0, p r5, p 0) i .r0'
  ${If} $0 = 0
    ${LOG} "Права на папку $INSTDIR: изменять могут только администраторы"
  ${Else}
    ${LOG} "Права на папку $INSTDIR не выставлены (код $0)"
  ${EndIf}
  System::Call 'kernel32::LocalFree(p r2)'
done:
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R1 = the relay's port: listen_port of config.json when it names one.
Function RelayPort
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $R1 ${RELAY_PORT}
  ClearErrors
  FileOpen $0 "$INSTDIR\config.json" r
  ${If} ${Errors}
    Goto done
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $0 $1
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${WordFind} $1 '"listen_port":' "E+1}" $2
    ${If} ${Errors}
      ${Continue}
    ${EndIf}
    ; " 8123,": the number after the spaces
    ${Do}
      StrCpy $3 $2 1
      ${If} $3 != " "
        ${Break}
      ${EndIf}
      StrCpy $2 $2 "" 1
    ${Loop}
    IntOp $3 $2 + 0
    ${If} $3 > 0
    ${AndIf} $3 < 65536
      StrCpy $R1 $3
    ${EndIf}
    ${Break}
  ${Loop}
  FileClose $0
done:
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; One allow rule of the pair; the protocol on the stack, the port in $R1.
Function AddFirewallRuleFor
  Exch $2
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\${EXE}" protocol=$2 localport=$R1 profile=any enable=yes description="Quillmesh: перехваченные соединения приходят к приёмнику программы как входящие"'
  Pop $0
  ${If} $0 == 0
    ${LOG} "Правило брандмауэра «${FIREWALL_RULE}»: входящие $2 на порт $R1 для $INSTDIR\${EXE}"
  ${Else}
    ${LOG} "Правило брандмауэра «${FIREWALL_RULE}» для $2 не создано (netsh: $0); программа создаст его при запуске"
  ${EndIf}
  Pop $2
FunctionEnd

; Every redirected connection and UDP flow reaches the relay as an inbound
; one: the program's allow rules exist before it first listens, so Windows
; never asks (a cancelled question leaves block rules behind).
Function AddFirewallRule
  Call RelayPort
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}" program="$INSTDIR\${EXE}"'
  Pop $0
  Push TCP
  Call AddFirewallRuleFor
  Push UDP
  Call AddFirewallRuleFor
FunctionEnd

!ifdef DRIVER_DIR
; $R0 = 1 when the two files on the stack (the second pushed on top) hold the same bytes.
Function SameBytes
  Exch $1
  Exch
  Exch $0
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  StrCpy $R0 0
  ClearErrors
  FileOpen $2 $0 r
  ${If} ${Errors}
    Goto done
  ${EndIf}
  FileOpen $3 $1 r
  ${If} ${Errors}
    FileClose $2
    Goto done
  ${EndIf}
  FileSeek $2 0 END $4
  FileSeek $3 0 END $5
  ${If} $4 = $5
    FileSeek $2 0 SET
    FileSeek $3 0 SET
    System::Alloc 65536
    Pop $6
    System::Alloc 65536
    Pop $7
    StrCpy $R0 1
    ${Do}
      System::Call 'kernel32::ReadFile(p r2, p r6, i 65536, *i .r8, p 0) i .r9'
      System::Call 'kernel32::ReadFile(p r3, p r7, i 65536, *i .r4, p 0) i .r9'
      ${If} $8 <> $4
        StrCpy $R0 0
        ${Break}
      ${EndIf}
      ${If} $8 = 0
        ${Break}
      ${EndIf}
      System::Call 'ntdll::RtlCompareMemory(p r6, p r7, p r8) p .r9'
      ${If} $9 <> $8
        StrCpy $R0 0
        ${Break}
      ${EndIf}
    ${Loop}
    System::Free $6
    System::Free $7
  ${EndIf}
  FileClose $2
  FileClose $3
done:
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $0
  Pop $1
FunctionEnd

; Puts the two old driver files back after a failed replacement.
!macro RESTORE_DRIVER
  Delete "$INSTDIR\WinDivert64.sys"
  Delete "$INSTDIR\WinDivert.dll"
  Rename "$INSTDIR\WinDivert64.sys.old" "$INSTDIR\WinDivert64.sys"
  Rename "$INSTDIR\WinDivert.dll.old" "$INSTDIR\WinDivert.dll"
!macroend

; The packet driver's two files, as a pair (the library must match the
; driver it talks to), and never by a restart of Windows: left alone when
; unchanged; else replaced once the driver's service has stopped; the old
; pair is kept, and said so, when the service does not stop or a file stays
; in use. The program then goes on with the old driver until the next update.
Function InstallDriver
  InitPluginsDir
  SetOutPath "$PLUGINSDIR\driver"
  File "${DRIVER_DIR}/WinDivert.dll"
  File "${DRIVER_DIR}/WinDivert64.sys"
  SetOutPath "$INSTDIR"
  Push "$PLUGINSDIR\driver\WinDivert64.sys"
  Push "$INSTDIR\WinDivert64.sys"
  Call SameBytes
  StrCpy $R2 $R0
  Push "$PLUGINSDIR\driver\WinDivert.dll"
  Push "$INSTDIR\WinDivert.dll"
  Call SameBytes
  ${If} $R0 = 1
  ${AndIf} $R2 = 1
    ${LOG} "Драйвер WinDivert не изменился: его файлы оставлены как есть"
    Return
  ${EndIf}
  Call StopDriverService
  ${If} $R3 = 1
    ${LOG} "Служба драйвера ${DRIVER_SERVICE} не остановилась (им пользуется другая программа?): оставлены прежние WinDivert.dll и WinDivert64.sys, новые встанут при следующем обновлении"
    Return
  ${EndIf}
  Delete "$INSTDIR\WinDivert64.sys.old"
  Delete "$INSTDIR\WinDivert.dll.old"
  ; Moving a file aside fails while someone holds it without letting it be deleted.
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\WinDivert64.sys"
    Rename "$INSTDIR\WinDivert64.sys" "$INSTDIR\WinDivert64.sys.old"
  ${EndIf}
  ${If} ${Errors}
    ${LOG} "WinDivert64.sys занят: оставлены прежние WinDivert.dll и WinDivert64.sys, новые встанут при следующем обновлении"
    Return
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\WinDivert.dll"
    Rename "$INSTDIR\WinDivert.dll" "$INSTDIR\WinDivert.dll.old"
  ${EndIf}
  ${If} ${Errors}
    Rename "$INSTDIR\WinDivert64.sys.old" "$INSTDIR\WinDivert64.sys"
    ${LOG} "WinDivert.dll занят: оставлены прежние WinDivert.dll и WinDivert64.sys, новые встанут при следующем обновлении"
    Return
  ${EndIf}
  CopyFiles /SILENT "$PLUGINSDIR\driver\WinDivert64.sys" "$INSTDIR\WinDivert64.sys"
  CopyFiles /SILENT "$PLUGINSDIR\driver\WinDivert.dll" "$INSTDIR\WinDivert.dll"
  ${If} ${Errors}
    !insertmacro RESTORE_DRIVER
    ${LOG} "Новые файлы драйвера не записались: оставлены прежние WinDivert.dll и WinDivert64.sys"
    Return
  ${EndIf}
  Delete "$INSTDIR\WinDivert64.sys.old"
  Delete "$INSTDIR\WinDivert.dll.old"
  ${LOG} "Драйвер WinDivert записан"
FunctionEnd
!endif

Section "${PRODUCT}"
  SetShellVarContext all
  Call NoteRunning
  Call CloseOrStop
  CreateDirectory "$INSTDIR"
  ClearErrors
  FileOpen $LogFile "$INSTDIR\${SETUP_LOG}" w
  ${If} ${Errors}
    StrCpy $LogFile ""
  ${Else}
    FileWriteUTF16LE /BOM $LogFile "${PRODUCT} ${VERSION}: установка в $INSTDIR$\r$\n"
  ${EndIf}
  Call SecureFolder
  SetOutPath "$INSTDIR"
  ; config.json and corvanel.log are the user's: never shipped, never touched.
  File "/oname=${EXE}" "${PROGRAM}"
!ifdef DRIVER_DIR
  Call InstallDriver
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

  Call AddFirewallRule
  ${If} $WasRunning = 1
    ${LOG} "Программа запускается снова"
  ${EndIf}
  ${If} $LogFile != ""
    FileClose $LogFile
    StrCpy $LogFile ""
  ${EndIf}
  Call StartAgain
SectionEnd

; A failed install never leaves the program stopped that was running.
Function .onInstFailed
  ${If} $LogFile != ""
    FileClose $LogFile
    StrCpy $LogFile ""
  ${EndIf}
  Call StartAgain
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
  ; The driver stays loaded after the program: stopped, its file can go.
  Call un.StopDriverService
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
  Delete "$INSTDIR\${SETUP_LOG}"
  RMDir /r "$INSTDIR\${PRIVATE_DIR}"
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
