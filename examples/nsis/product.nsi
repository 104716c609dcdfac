; A Norvo product that takes one hold on the maker's shared key when it is installed and
; releases it, through runrelease, when its uninstall really removed it.
; Build: makensis -DPRODUCT=Alpha -DRUNRELEASE_EXE=path\to\runrelease.exe -DTAKEHOLD_EXE=path\to\takehold.exe -DOUTFILE=alpha-setup.exe product.nsi
; Install silently: alpha-setup.exe /S /D=C:\Program Files (x86)\Norvo\Alpha

!ifndef PRODUCT
  !define PRODUCT "App"
!endif
!ifndef OUTFILE
  !define OUTFILE "norvo-${PRODUCT}-setup.exe"
!endif
!ifndef RUNRELEASE_EXE
  !error "RUNRELEASE_EXE must name the released runrelease.exe"
!endif
!ifndef TAKEHOLD_EXE
  !error "TAKEHOLD_EXE must name the released takehold.exe"
!endif
; The uninstall entry's key name, which names the product's holder too.
!define ENTRY_NAME "Norvo ${PRODUCT}"
; takehold records the holder here, in the 32-bit view, with the watched file's final path.
!define HOLDER_KEY "Software\Norvo\Common\Holders\${ENTRY_NAME}"
; The maker's helpers, shared by every Norvo product and never removed by one: a running
; runrelease.exe cannot be deleted, and a deletion left for the next restart would take the
; helper of a product installed again before that restart.
!define HELPER_DIR "$COMMONFILES32\Norvo"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${ENTRY_NAME}"
; The uninstall entry. runrelease starts cmd.exe, which runs the uninstaller in place (_?= last)
; and waits for it. Once it has ended with exit code 0, nothing runs it any more: cmd removes it,
; then the folder when empty. An if takes every command after it on the line, so a failed
; uninstall keeps its uninstaller for another try. A crashed or ended one exits with a code such
; as 0xC0000005, below 0 as cmd reads it, so "not errorlevel 1" alone would take it for success.
; rem hides the watched-file switch from cmd. Its letter h gives back only the hold recorded for
; this entry, never an anonymous one.
; /s makes cmd drop the quote after /c and the switch's closing quote, so the tail still ends in
; that quote.
!define UNINSTALL_STRING '"${HELPER_DIR}\runrelease.exe" "$SYSDIR\cmd.exe" /d /s /c ""$INSTDIR\uninstall.exe" /S _?=$INSTDIR& if errorlevel 0 if not errorlevel 1 del "$INSTDIR\uninstall.exe" & rmdir "$INSTDIR" & rem -h"$INSTDIR\app.dat"'

Unicode true
Target x86-unicode
Name "Norvo ${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Norvo\${PRODUCT}"
; Installed again, the product goes where it is, unless /D= or the folder page names another.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
; The shared key and the Uninstall entry live under HKEY_LOCAL_MACHINE.
RequestExecutionLevel admin

Page directory "" "" LeaveDirectoryPage
Page instfiles
UninstPage instfiles

; The characters an install folder may not hold. A dash before the watched-file switch makes
; runrelease watch another path, so the hold would never be released. cmd.exe, which runs the
; uninstall entry, reads & and ^ outside quotes, and a pair of % names a variable.
!define REFUSED_CHARACTERS "-&^%"
!define REFUSED_MESSAGE "The install folder must not contain any of these characters: - & ^ %"
!define CODE_PAGE_MESSAGE "The install folder must be written in characters of this system's ANSI code page only."
; The longest folder, in bytes with its NUL, whose app.dat path fits runrelease's 258 bytes.
!define LONGEST_FOLDER 251
; The longest entry that NSIS, which cuts its strings to NSIS_MAX_STRLEN with the NUL, surely
; keeps whole.
!define /math LONGEST_ENTRY ${NSIS_MAX_STRLEN} - 2
!define TOO_LONG_MESSAGE "The install folder is too long."
!define OCCUPIED_MESSAGE "The install folder holds another installation's uninstall.exe or app.dat. Choose another folder."
!define HOLD_REFUSED_MESSAGE "Norvo ${PRODUCT} could not take its hold on the key that Norvo's products share, so it was not installed."

; Sets $0 to why the product cannot be installed in $INSTDIR, or to "" when it can.
Function CheckInstallFolder
  ; runrelease reads its command line in the ANSI code page, where Windows maps a character the
  ; page lacks to a look-alike (a fullwidth & becomes &, an Omega O), and starts cmd.exe with
  ; what it read. The folder has to come back from that page unchanged.
  StrCpy $1 $INSTDIR
  StrCpy $3 ""
  System::Alloc ${NSIS_MAX_STRLEN}
  Pop $4
  System::Call 'kernel32::WideCharToMultiByte(i 0, i 0, w r1, i -1, p r4, i ${NSIS_MAX_STRLEN}, p 0, p 0) i .r2'
  IntCmp $2 0 +2 +2
    System::Call 'kernel32::MultiByteToWideChar(i 0, i 0, p r4, i -1, w .r3, i ${NSIS_MAX_STRLEN}) i'
  System::Free $4
  StrCpy $0 "${CODE_PAGE_MESSAGE}"
  StrCmpS $3 $INSTDIR 0 done
  StrCpy $0 "${TOO_LONG_MESSAGE}"
  IntCmp $2 ${LONGEST_FOLDER} 0 0 done
  StrCpy $8 '${UNINSTALL_STRING}'
  StrLen $8 $8
  IntCmp $8 ${LONGEST_ENTRY} 0 0 done
  StrCpy $0 "${REFUSED_MESSAGE}"
  StrCpy $5 "${REFUSED_CHARACTERS}"
  System::Call 'shlwapi::StrCSpnW(w r3, w r5) i .r6'
  StrLen $7 $3
  IntCmp $6 $7 0 done done
  ; One product, one entry and one hold: another folder would get a second hold, and its entry
  ; would take the place of the first folder's.
  StrCpy $0 ""
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  StrCmp $1 "" vacant
  StrCmp $1 $INSTDIR done
    StrCpy $0 "Norvo ${PRODUCT} is installed in $1. Install it there again, or uninstall it first."
    Goto done
  ; A folder that holds another product's uninstaller or watched file is that product's: this
  ; install would overwrite its uninstaller and share its watched file. One whose app.dat this
  ; product's holder names is what an install of it left when killed after its take: installed
  ; there again, it takes the same hold again.
  vacant:
  ReadRegStr $1 HKLM "${HOLDER_KEY}" "Path"
  StrCmp $1 "$INSTDIR\app.dat" done
  IfFileExists "$INSTDIR\uninstall.exe" taken
  IfFileExists "$INSTDIR\app.dat" taken done
  taken:
    StrCpy $0 "${OCCUPIED_MESSAGE}"
  done:
FunctionEnd

Function .onInit
  ; runrelease is a 32-bit program: it sees the 32-bit registry view.
  SetRegView 32
  ; A silent install shows no folder page, and NSIS calls no .onVerifyInstDir for it: /D= is
  ; checked here, before anything is written.
  IfSilent 0 checked
    Call CheckInstallFolder
    StrCmp $0 "" checked
      MessageBox MB_ICONSTOP "$0" /SD IDOK
      SetErrorLevel 2
      Abort
  checked:
FunctionEnd

Function LeaveDirectoryPage
  Call CheckInstallFolder
  StrCmp $0 "" +3
    MessageBox MB_ICONSTOP "$0"
    Abort
FunctionEnd

; Takes the product's hold on the maker's shared key with takehold, which reads and writes the
; count as runrelease does, under the lock runrelease's releases take, and records the holder by
; its entry and watched file: the count goes up only for a holder not recorded yet, so every
; install, repair and upgrade runs it. Sets $0 to 0 when the hold is taken or its record
; refreshed, to takehold's refusal code otherwise, when the registry is left as it was. takehold
; is needed only while installing, so it runs from the installer's own temporary folder.
Function TakeHold
  InitPluginsDir
  File "/oname=$PLUGINSDIR\takehold.exe" "${TAKEHOLD_EXE}"
  ClearErrors
  ExecWait '"$PLUGINSDIR\takehold.exe" "${ENTRY_NAME}" -h"$INSTDIR\app.dat"' $0
  IfErrors 0 +2
    StrCpy $0 "takehold could not be started"
FunctionEnd

Section "Install"
  ; Installed again into its folder, a refused take must leave the product as it was.
  StrCpy $9 "new"
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  StrCmp $1 $INSTDIR 0 +2
    StrCpy $9 "installed"

  SetOutPath "${HELPER_DIR}"
  ; Every product brings runrelease.exe, and the newest stays: an older one may lack what the
  ; entries of products installed since need.
  GetDLLVersionLocal "${RUNRELEASE_EXE}" $R0 $R1
  ClearErrors
  GetDLLVersion "${HELPER_DIR}\runrelease.exe" $R2 $R3
  IfErrors helper_older
  IntCmpU $R2 $R0 0 helper_older helper_kept
  IntCmpU $R3 $R1 helper_kept helper_older helper_kept
  helper_older:
    File "/oname=runrelease.exe" "${RUNRELEASE_EXE}"
  helper_kept:
  SetOutPath "$INSTDIR"
  FileOpen $0 "$INSTDIR\notes.txt" w
  FileWrite $0 "Norvo ${PRODUCT}$\r$\n"
  FileClose $0
  FileOpen $0 "$INSTDIR\app.dat" w
  FileWrite $0 "Norvo ${PRODUCT} data$\r$\n"
  FileClose $0
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Files first, then the hold, then the entry that releases it. takehold refuses a watched file
  ; that is not there.
  Call TakeHold
  StrCmp $0 0 entry
    StrCmp $9 "installed" refused
      ; Nothing of this install is left: no watched file, no entry, no files.
      Delete "$INSTDIR\app.dat"
      Delete "$INSTDIR\notes.txt"
      Delete "$INSTDIR\uninstall.exe"
      ; RMDir cannot remove the working folder, which SetOutPath made $INSTDIR.
      SetOutPath "$TEMP"
      RMDir "$INSTDIR"
    refused:
    MessageBox MB_ICONSTOP "${HOLD_REFUSED_MESSAGE}" /SD IDOK
    SetErrorLevel 2
    Abort
  entry:

  ; The entry comes last: only an entry runs runrelease, so no hold is released that was not
  ; taken. An install cut short after the take leaves its files, the hold and its record, and no
  ; entry: installed again there it takes the same hold, and removed by hand it is found gone.
  ; The quiet line is the same line, so that a tool that wants a silent removal runs runrelease
  ; too, and appends nothing after the watched-file switch.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Norvo ${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '${UNINSTALL_STRING}'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '${UNINSTALL_STRING}'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetRegView 32
  ; An install folder that does not hold this uninstaller is a wrong one, such as a _?= that
  ; took more of the line than the folder: nothing is removed.
  IfFileExists "$INSTDIR\uninstall.exe" +4
    MessageBox MB_ICONSTOP "Norvo ${PRODUCT} is not installed in $INSTDIR." /SD IDOK
    SetErrorLevel 2
    Abort
FunctionEnd

Section "Uninstall"
  ; Every other file of the product goes before the watched file, so a removal that stops part
  ; way leaves app.dat and releases no hold. The Uninstall entry goes after it: an uninstall
  ; that failed can be run again.
  ClearErrors
  Delete "$INSTDIR\notes.txt"
  IfErrors failed
  Delete "$INSTDIR\app.dat"
  IfErrors failed
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Return
  failed:
    SetErrorLevel 2
    Abort "Norvo ${PRODUCT} could not be removed completely."
SectionEnd
