; The host's installer for Windows, appserver-host-setup.exe, built by
; cmake/Win32.Installer.cmake with makensis. It installs what bin/ ships into
; a folder of its own under Program Files, which inherits the rights Program
; Files gives (Administrators, SYSTEM and TrustedInstaller full control,
; Users read and execute), so that the host's location check accepts its
; packages; adds a Start menu shortcut to the service manager window; and
; registers an uninstaller under "Apps and features", which stops and removes
; every service the host installed from that folder before it removes the
; files. Silent with /S; /D=<folder> (last, unquoted) picks the folder.
;   makensis -DBIN_DIR=<bin> -DFILES=<Shipped.Files.nsh> -DOUTFILE=<exe> -DVERSION=<x.y.z> AppServer.Host.Setup.nsi

Unicode true
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!define PRODUCT "Varn Application Server"
!define HOST "appserver-host.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VarnAppServer"
!define SERVICES_KEY "SYSTEM\CurrentControlSet\Services"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; A 32-bit program: on 64-bit Windows this is Program Files (x86).
InstallDir "$PROGRAMFILES\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

!include LogicLib.nsh
!include MUI2.nsh

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  !macro ShippedFile aName
    File "${BIN_DIR}/${aName}"
  !macroend
  !include "${FILES}"
  !macroundef ShippedFile
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ; /a: the window, also while the service runs.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${HOST}" "/a" "$INSTDIR\${HOST}" 0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Varn"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${HOST}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Stops the service named on the stack, waits for its process to end (so
; that its files can go), and deletes it.
Function un.RemoveService
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $0
  Push $1
  Push $2
  ; SC_MANAGER_CONNECT; SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE.
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x1) p.R1'
  System::Call 'advapi32::OpenServiceW(p R1, w R0, i 0x10024) p.R2'
  ${If} $R2 <> 0
    ; SERVICE_STATUS_PROCESS: its state is the second field, the process
    ; id the eighth.
    System::Call '*(&i36) p.R3'
    System::Call 'advapi32::QueryServiceStatusEx(p R2, i 0, p R3, i 36, *i .r1) i.r0'
    System::Call '*$R3(i, i .r1, i, i, i, i, i, i .r2, i)'
    ${If} $0 <> 0
    ${AndIf} $1 <> 1
      DetailPrint "Stopping service $R0"
      ; SYNCHRONIZE, to wait for the process; SERVICE_CONTROL_STOP.
      System::Call 'kernel32::OpenProcess(i 0x100000, i 0, i r2) p.R4'
      System::Call 'advapi32::ControlService(p R2, i 1, p R3) i.r0'
      ${If} $R4 <> 0
        System::Call 'kernel32::WaitForSingleObject(p R4, i 30000) i.r0'
        System::Call 'kernel32::CloseHandle(p R4)'
      ${EndIf}
    ${EndIf}
    System::Free $R3
    System::Call 'advapi32::DeleteService(p R2) i.r0'
    DetailPrint "Removed service $R0"
    System::Call 'advapi32::CloseServiceHandle(p R2)'
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p R1)'
  Pop $2
  Pop $1
  Pop $0
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Every service whose program is this folder's host, whatever its name
; (AppServerService, VarnAppServer_<instance>): collected first, on the
; stack above a marker, since deleting a key would shift the enumeration.
Function un.RemoveServices
  StrCpy $3 '"$INSTDIR\${HOST}"'
  StrLen $4 $3
  Push "|"
  StrCpy $0 0
  ${Do}
    EnumRegKey $1 HKLM "${SERVICES_KEY}" $0
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    ReadRegStr $2 HKLM "${SERVICES_KEY}\$1" "ImagePath"
    StrCpy $2 $2 $4
    ; StrCmp, which == is, ignores case, as Windows paths do.
    ${If} $2 == $3
      Push $1
    ${EndIf}
    IntOp $0 $0 + 1
  ${Loop}
  ${Do}
    Pop $1
    ${If} $1 == "|"
      ${Break}
    ${EndIf}
    Push $1
    Call un.RemoveService
  ${Loop}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.RemoveServices
  !macro ShippedFile aName
    Delete "$INSTDIR\${aName}"
  !macroend
  !include "${FILES}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: what a user added (packages, appserver.json) stays.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
