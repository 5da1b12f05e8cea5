; The Windows installer of the Velpadro agent, built with makensis by
; scripts/build-windows:
;
;   makensis -DVERSION=<v> -DAGENT=<velpadro-agent.exe> [-DSUMATRA=<SumatraPDF.exe>]
;            -DOUTFILE=<Velpadro-Setup-<v>.exe> packaging/windows/velpadro.nsi
;
; It installs the agent (and the print program, when the build is given
; one) into Program Files\Velpadro, pairs the computer when given a code,
; registers and starts the service through "velpadro-agent install", starts
; the tray at every sign-in, and registers an uninstaller. Over an installed
; version it first stops the service "Velpadro" and ends every process of
; the agent's image, so that the programs can be replaced; "install" then
; starts the service again, and when "install" fails the installer starts it
; itself. Settings and logs (ProgramData\Velpadro) are never touched, on
; install or uninstall.
;
; Switches: /S, /VERYSILENT or /SILENT (no window), /SUPPRESSMSGBOXES and
; /NORESTART (accepted: it asks nothing and never restarts the computer),
; /LOG=<path> (what it does, line by line, appended to that file; the path
; may be quoted) and /PAIR=<code>. The uninstaller takes /S and /LOG= too.
; A failed install step makes the exit code 2.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef AGENT
  !error "AGENT (the path of velpadro-agent.exe) is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "Velpadro-Setup-${VERSION}.exe"
!endif

!include "FileFunc.nsh"
!include "TextFunc.nsh"
!include "WordFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velpadro"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "Velpadro"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Velpadro"
ShowInstDetails show
ShowUninstDetails show

Var LogPath
Var PairCode
Var Failed

; Appends one line to the log file, when there is one, and shows it.
!macro Log text
  Push "${text}"
  Call LogLine
!macroend
!macro UnLog text
  Push "${text}"
  Call un.LogLine
!macroend

!macro LogLineBody
  Exch $0
  Push $1
  DetailPrint "$0"
  ${If} $LogPath != ""
    ClearErrors
    FileOpen $1 "$LogPath" a
    ${IfNot} ${Errors}
      FileSeek $1 0 END
      FileWrite $1 "$0$\r$\n"
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
!macroend
Function LogLine
  !insertmacro LogLineBody
FunctionEnd
Function un.LogLine
  !insertmacro LogLineBody
FunctionEnd

; The value of switch $1 (such as "/LOG=") in the command line; "" when
; absent. Double quotes are dropped first, so a switch quoted whole
; ("/LOG=C:\a b\install.log", as programs quote an argument with a space)
; reads like one quoted after its "=" or not at all: a value runs to the next
; " /".
!macro OptionBody
  Push $2
  ${GetParameters} $2
  ${WordReplace} $2 '"' '' '+' $2
  ClearErrors
  ${GetOptions} $2 $1 $0
  ${If} ${Errors}
    StrCpy $0 ""
  ${EndIf}
  Pop $2
!macroend
Function Option
  !insertmacro OptionBody
FunctionEnd
Function un.Option
  !insertmacro OptionBody
FunctionEnd

; Whether switch $1 is present: $0 is "1" or "".
!macro HasSwitchBody
  Push $2
  ${GetParameters} $2
  ClearErrors
  ${GetOptions} $2 $1 $0
  ${If} ${Errors}
    StrCpy $0 ""
  ${Else}
    StrCpy $0 "1"
  ${EndIf}
  Pop $2
!macroend
Function HasSwitch
  !insertmacro HasSwitchBody
FunctionEnd

; Runs the command line $1, waits, and logs it with its exit code and
; output; $0 is the exit code ("error" when it could not start).
!macro RunBody Logger
  nsExec::ExecToStack $1
  Pop $0
  Exch $2
  ${TrimNewLines} $2 $2
  Push "$1: exit $0 $2"
  Call ${Logger}
  Pop $2
!macroend
Function Run
  !insertmacro RunBody LogLine
FunctionEnd
Function un.Run
  !insertmacro RunBody un.LogLine
FunctionEnd

Function .onInit
  SetRegView 64
  StrCpy $Failed ""
  StrCpy $1 "/LOG="
  Call Option
  StrCpy $LogPath $0
  StrCpy $1 "/PAIR="
  Call Option
  StrCpy $PairCode $0
  ${ForEach} $3 1 2 + 1
    ${If} $3 == 1
      StrCpy $1 "/VERYSILENT"
    ${Else}
      StrCpy $1 "/SILENT"
    ${EndIf}
    Call HasSwitch
    ${If} $0 == "1"
      SetSilent silent
    ${EndIf}
  ${Next}
  ${IfNot} ${RunningX64}
    !insertmacro Log "Velpadro needs 64-bit Windows"
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Section "Velpadro"
  SetRegView 64
  !insertmacro Log "Installing Velpadro ${VERSION} into $INSTDIR"
  ${If} ${FileExists} "$INSTDIR\velpadro-agent.exe"
    !insertmacro Log "A version is installed: stopping the service Velpadro"
    StrCpy $1 '"$SYSDIR\net.exe" stop Velpadro'
    Call Run
    StrCpy $1 '"$SYSDIR\taskkill.exe" /f /im velpadro-agent.exe'
    Call Run
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  File "/oname=velpadro-agent.exe" "${AGENT}"
!ifdef SUMATRA
  File "/oname=SumatraPDF.exe" "${SUMATRA}"
!endif
  ${If} ${Errors}
    !insertmacro Log "The programs could not be put in place"
    StrCpy $Failed "1"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Velpadro"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Velpadro"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velpadro-agent.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; The tray at every sign-in, in each user's session.
  WriteRegStr HKLM "${RUN_KEY}" "Velpadro" '"$INSTDIR\velpadro-agent.exe" tray'

  ${If} $PairCode != ""
    StrCpy $1 '"$INSTDIR\velpadro-agent.exe" pair "$PairCode"'
    Call Run
    ${If} $0 != "0"
      ; Pairing can still be done from the settings page.
      !insertmacro Log "Pairing failed; pair from the settings page"
    ${EndIf}
  ${EndIf}

  StrCpy $1 '"$INSTDIR\velpadro-agent.exe" install'
  Call Run
  ${If} $0 != "0"
    StrCpy $Failed "1"
    ; "install" ends at its first failed step, which may come before it
    ; starts the service. A service registered before (or by it) must not
    ; stay stopped: an upgrade stopped it above, and printing waits for it.
    StrCpy $1 '"$SYSDIR\net.exe" start Velpadro'
    Call Run
  ${EndIf}

  ${If} $Failed == "1"
    !insertmacro Log "Velpadro ${VERSION} is not fully installed"
    SetErrorLevel 2
  ${Else}
    !insertmacro Log "Velpadro ${VERSION} is installed"
  ${EndIf}
SectionEnd

Function un.onInit
  SetRegView 64
  StrCpy $1 "/LOG="
  Call un.Option
  StrCpy $LogPath $0
FunctionEnd

Section "Uninstall"
  SetRegView 64
  !insertmacro UnLog "Removing Velpadro from $INSTDIR"
  StrCpy $1 '"$INSTDIR\velpadro-agent.exe" uninstall'
  Call un.Run
  StrCpy $1 '"$SYSDIR\taskkill.exe" /f /im velpadro-agent.exe'
  Call un.Run
  DeleteRegValue HKLM "${RUN_KEY}" "Velpadro"
  Delete "$INSTDIR\velpadro-agent.exe"
  Delete "$INSTDIR\SumatraPDF.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: nothing but our own files is removed.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  !insertmacro UnLog "Velpadro is removed; its settings and logs stay"
SectionEnd
