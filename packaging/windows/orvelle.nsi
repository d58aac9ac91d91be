; The Windows installer of orvelle-agent: a per-user installation that needs no administrator.
;
;   makensis -DVERSION=0.1.0 -DSTAGE=<cmake --install prefix> -DICON=<build>/orvelle.ico
;            -DOUTFILE=<setup.exe> orvelle.nsi
;
; (scripts/package does this; the .ico is the mark at the sizes the build puts into
; orvelle-agent.exe.) It installs into %LOCALAPPDATA%\Programs\orvelle with the layout of
; `cmake --install` (bin\orvelle-agent.exe, the plugins in lib\orvelle\, Tcl/Tk beside them), adds
; a Start-menu entry, starts the agent at every sign-in (HKCU ...\Run) and registers an
; uninstaller with Apps & Features. The uninstaller removes all of that and nothing of the user's
; own: the settings (%APPDATA%\orvelle) and the buffer and screenshots (%LOCALAPPDATA%\orvelle)
; stay.
;
; The organisation's server: `setup.exe /SERVER=https://track.example.org` (also with /S, the
; silent install), or a defaults.toml beside setup.exe, becomes
; %LOCALAPPDATA%\Programs\orvelle\defaults.toml, which the agent reads before the user's settings.

; A 64-bit installer for the 64-bit program: it sees the real system folders and registry, and
; Wine's 64-bit loader runs it in the tests.
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION | STAGE | ICON | OUTFILE
  !error "define VERSION, STAGE, ICON and OUTFILE (see the top of this file)"
!endif

!define APP "orvelle-agent"
!define DISPLAY_NAME "Orvelle Agent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define EXE "$INSTDIR\bin\orvelle-agent.exe"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\orvelle"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${DISPLAY_NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${DISPLAY_NAME} installer"
VIAddVersionKey "LegalCopyright" "the orvelle-agent developers"

; The installer and the uninstaller show the program's own icon, the mark.
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "${EXE}"
!define MUI_FINISHPAGE_RUN_PARAMETERS "run"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${DISPLAY_NAME} now"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; A reinstall replaces the program's folders whole, so nothing of an older version lingers.
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\lib"
  RMDir /r "$INSTDIR\share"
  File /r "${STAGE}/*"

  ; The organisation's server, from /SERVER= or a defaults.toml handed out with the installer.
  ; (GetOptions would end the value at the first "/" of "https://": the value is the word after
  ; "/SERVER=" instead.)
  ${GetParameters} $0
  ClearErrors
  ${WordFind} "$0" "/SERVER=" "E+1}" $1
  ${IfNot} ${Errors}
    ${WordFind} "$1" " " "+1" $1
  ${EndIf}
  ${IfNot} ${Errors}
  ${AndIf} $1 != ""
    FileOpen $2 "$INSTDIR\defaults.toml" w
    FileWrite $2 "[agent]$\r$\nserver_url = $\"$1$\"$\r$\n"
    FileClose $2
  ${ElseIf} ${FileExists} "$EXEDIR\defaults.toml"
    CopyFiles /SILENT "$EXEDIR\defaults.toml" "$INSTDIR\defaults.toml"
  ${EndIf}

  ; The shortcut and Apps & Features show the icon inside the program (its first, index 0).
  CreateShortCut "$SMPROGRAMS\${DISPLAY_NAME}.lnk" "${EXE}" "run" "${EXE}" 0
  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"${EXE}" run'

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "orvelle"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  Delete "$SMPROGRAMS\${DISPLAY_NAME}.lnk"
  ; Only what the installer put there: the folder may be one the user chose and holds more.
  RMDir /r /REBOOTOK "$INSTDIR\bin"
  RMDir /r /REBOOTOK "$INSTDIR\lib"
  RMDir /r /REBOOTOK "$INSTDIR\share"
  Delete "$INSTDIR\defaults.toml"
  Delete "$INSTDIR\defaults.toml.example"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
