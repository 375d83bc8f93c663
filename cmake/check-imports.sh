#!/bin/sh
# check-imports.sh OBJDUMP PROGRAM... - fails when a Windows program imports a DLL that is not
# part of Windows itself (a mingw runtime such as libstdc++ or libwinpthread, for example).
set -eu
objdump=$1
shift
status=0
for exe in "$@"; do
  dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  echo "$(basename "$exe"): $(echo $dlls)"
  for dll in $dlls; do
    case $(echo "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll | advapi32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | ntdll.dll | \
      user32.dll | shell32.dll | bcrypt.dll) ;;
    *)
      echo "  $dll is not a Windows system DLL: link it statically"
      status=1
      ;;
    esac
  done
done
exit $status
