#!/bin/sh
# What the Windows programs say of themselves to the system, read from the
# built executables: the Windows version they need in the PE header (Vista,
# 6.0, whose calls they import), the application manifest as resource 1
# of type RT_MANIFEST, with the settings the programs rely on, and the
# version resource (RT_VERSION) with VERSION, the one of project().
#
#   windows_executables_test.sh BUILD_WINDOWS_DIR VERSION
set -eu
dir=$1
version=$2
status=0
for exe in tulstore.exe zipnt.exe; do
  path=$dir/$exe
  [ -f "$path" ] || { echo "$path is missing: build it with the windows preset"; exit 1; }
  header=$(x86_64-w64-mingw32-objdump -p "$path")
  for field in MajorSubsystemVersion:6 MinorSubsystemVersion:0 MajorOSystemVersion:6 MinorOSystemVersion:0; do
    name=${field%:*} want=${field#*:}
    got=$(printf '%s\n' "$header" | awk -v n="$name" '$1 == n { print $2 }')
    if [ "$got" != "$want" ]; then
      echo "$exe: $name is $got, not $want"
      status=1
    fi
  done
  python3 - "$path" "$version" <<'PY' || status=1
import struct, sys
import xml.etree.ElementTree as ET

path = sys.argv[1]
data = open(path, 'rb').read()
pe = struct.unpack_from('<I', data, 0x3c)[0]
sections, optional = struct.unpack_from('<H', data, pe + 6)[0], struct.unpack_from('<H', data, pe + 20)[0]
# The resource table is data directory 2 of a PE32+ optional header.
rva = struct.unpack_from('<I', data, pe + 24 + 112 + 2 * 8)[0]
table = pe + 24 + optional
def offset_of(address):
    for i in range(sections):
        at = table + 40 * i
        size, virtual, raw_size, raw = struct.unpack_from('<IIII', data, at + 8)
        if virtual <= address < virtual + max(size, raw_size):
            return raw + address - virtual
    sys.exit(f'{path}: address {address:#x} in no section')
if rva == 0:
    sys.exit(f'{path}: no resources')
root = offset_of(rva)
def entries(directory):
    named, numbered = struct.unpack_from('<HH', data, root + directory + 12)
    for i in range(named + numbered):
        key, target = struct.unpack_from('<II', data, root + directory + 16 + 8 * i)
        yield key, target
def child(directory, wanted):
    for key, target in entries(directory):
        if key == wanted:
            return target & 0x7fffffff
    sys.exit(f'{path}: no resource {wanted} under {directory:#x}')
by_id = child(child(0, 24), 1)          # RT_MANIFEST, resource 1
leaf = next(entries(by_id))[1]          # its one language
address, size = struct.unpack_from('<II', data, root + leaf)
manifest = data[offset_of(address):offset_of(address) + size]
ns = {'v1': 'urn:schemas-microsoft-com:asm.v1', 'v3': 'urn:schemas-microsoft-com:asm.v3',
      'c': 'urn:schemas-microsoft-com:compatibility.v1',
      'ws16': 'http://schemas.microsoft.com/SMI/2016/WindowsSettings',
      'ws19': 'http://schemas.microsoft.com/SMI/2019/WindowsSettings'}
doc = ET.fromstring(manifest)
checks = {
    'long paths': doc.findtext('v3:application/v3:windowsSettings/ws16:longPathAware', None, ns) == 'true',
    'UTF-8 code page': doc.findtext('v3:application/v3:windowsSettings/ws19:activeCodePage', None, ns) == 'UTF-8',
    'Windows 10': any(o.get('Id') == '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'
                      for o in doc.iterfind('c:compatibility/c:application/c:supportedOS', ns)),
    'Vista': any(o.get('Id') == '{e2011457-1546-43c5-a5fe-008deee3d3f0}'
                 for o in doc.iterfind('c:compatibility/c:application/c:supportedOS', ns)),
    'as invoker': doc.find('v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel'
                           "[@level='asInvoker']", ns) is not None,
}
missing = [what for what, ok in checks.items() if not ok]
if missing:
    sys.exit(f'{path}: the manifest lacks: ' + ', '.join(missing))
print(f'{path}: manifest of {size} bytes: ' + ', '.join(checks))

# RT_VERSION (16), resource 1: VS_FIXEDFILEINFO (signature 0xFEEF04BD, then
# the file and product versions as MS, LS words) and the string table's
# FileVersion and ProductVersion, both the version of project().
version = sys.argv[2]
parts = [int(p) for p in version.split('.')] + [0] * 4
leaf = next(entries(child(child(0, 16), 1)))[1]
address, size = struct.unpack_from('<II', data, root + leaf)
info = data[offset_of(address):offset_of(address) + size]
at = info.find(struct.pack('<I', 0xFEEF04BD))
if at < 0:
    sys.exit(f'{path}: the version resource has no fixed part')
file_ms, file_ls, product_ms, product_ls = struct.unpack_from('<IIII', info, at + 8)
want_ms, want_ls = parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]
if (file_ms, file_ls, product_ms, product_ls) != (want_ms, want_ls, want_ms, want_ls):
    sys.exit(f'{path}: the version resource says {file_ms:#x} {file_ls:#x}, not {version}')
for key in ('FileVersion', 'ProductVersion'):
    text = key.encode('utf-16-le') + b'\0\0'
    where = info.find(text)
    if where < 0:
        sys.exit(f'{path}: the version resource has no {key}')
    value = info[(where + len(text) + 3) & ~3:].decode('utf-16-le', 'replace').split('\0')[0]
    if value != version:
        sys.exit(f'{path}: {key} is {value!r}, not {version}')
print(f'{path}: version resource {version}')
PY
done
exit $status
