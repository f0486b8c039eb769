#!/usr/bin/env python3
"""The device build's check: what each PE module imports and exports, and what the program's
resource section holds, against the lists and the host's resources.

  device_check.py BUILD_DIR SOURCE_DIR

- every module is a 32-bit x86 PE file (PE32, i386) with no static constructors (no .ctors,
  .dtors or .CRT section, no TLS directory);
- it imports only from its allowed libraries, and only names their lists hold: coredll.dll and
  usbd.dll by cmake/device/*.def, lynusb.dll by its export list;
- it exports exactly its export list (the host build's exports.map; the program less its
  resource script, which is the resource section on the device);
- the .def files of the platform's libraries list exactly the names of docs/platform_api.md,
  each module imports only rows that the table says it calls, and every row is imported by a
  module it names;
- the program's dialogs, strings and icons, read from its resource section, are those of the
  host's resource data (make_rc dump).
Prints one line per finding and exits 1 when there is any.
"""
import os
import re
import struct
import subprocess
import sys

OBJDUMP = os.environ.get("LYN_OBJDUMP", "i686-w64-mingw32-objdump")

# module: (file, exports.map, names left out of the exports, libraries it may import from)
MODULES = {
    "lynusb": ("lynusb.dll", "lynusb/exports.map", set(), {"coredll.dll", "usbd.dll"}),
    "lyncom": ("lyncom.dll", "lyncom/exports.map", set(), {"coredll.dll", "lynusb.dll"}),
    "lyncfg": ("lyncfg.exe", "lyncfg/exports.map", {"ResourceScript"}, {"coredll.dll"}),
}
PLATFORM_LIBRARIES = ("coredll", "usbd")

findings = []


def fail(text):
    findings.append(text)
    print("device check: " + text)


def read_map(path):
    text = open(path, encoding="utf-8").read()
    m = re.search(r"global:(.*?)local:", text, re.S)
    return [n.strip() for n in m.group(1).split(";") if n.strip()] if m else []


def read_def(path):
    names, in_exports = [], False
    for line in open(path, encoding="utf-8"):
        line = line.split(";")[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            in_exports = True
        elif in_exports:
            names.append(line.split()[0])
    return names


def read_table(path):
    """The platform table's import rows: | library | `function` | declared in | called by | ...
    Returns {(library, name): set(modules that call it)}."""
    rows = {}
    for line in open(path, encoding="utf-8"):
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 4 or not re.fullmatch(r"[A-Za-z0-9_]+\.dll", cells[0]):
            continue
        name = re.fullmatch(r"`([A-Za-z_][A-Za-z0-9_]*)`", cells[1])
        if name:
            rows[(cells[0].lower(), name.group(1))] = set(cells[3].replace(",", " ").split())
    return rows


def objdump(path):
    return subprocess.run([OBJDUMP, "-p", path], check=True, capture_output=True, text=True).stdout


def imports_of(dump):
    imports, lib = {}, None
    section = dump.split("The Import Tables", 1)
    if len(section) < 2:
        return imports
    for line in section[1].splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            lib = m.group(1).lower()
            imports.setdefault(lib, set())
            continue
        if line.startswith("The Export Tables") or line.startswith("PE File Base Relocations"):
            break
        m = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)\s*$", line)
        if lib and m:
            imports[lib].add(m.group(1))
    return imports


def exports_of(dump):
    section = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(section) < 2:
        return set()
    names = set()
    for line in section[1].splitlines()[1:]:
        m = re.match(r"\s+\[\s*\d+\]\s+(\S+)", line)
        if not m:
            break
        names.add(m.group(1))
    return names


# ---- the PE file and its resource section ---------------------------------------------------
class Pe:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        self.machine, nsect, _, _, _, optsize, self.characteristics = struct.unpack_from("<HHIIIHH", d, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", d, opt)[0]
        ndirs = struct.unpack_from("<I", d, opt + 92)[0]
        self.dirs = [struct.unpack_from("<II", d, opt + 96 + 8 * i) for i in range(ndirs)]
        self.sections = []
        s = opt + optsize
        for i in range(nsect):
            name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", d, s + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), va, max(vsize, rawsize), rawptr))

    def at(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("address %x outside the sections" % rva)

    def resources(self):
        """{(type, name): bytes}, type and name each an int or a string (the first language)."""
        rva, size = self.dirs[2] if len(self.dirs) > 2 else (0, 0)
        if not rva:
            return {}
        base = self.at(rva)
        d = self.data

        def entries(off):
            named, ids = struct.unpack_from("<HH", d, base + off + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", d, base + off + 16 + 8 * i)
                if key & 0x80000000:
                    n = struct.unpack_from("<H", d, base + (key & 0x7FFFFFFF))[0]
                    start = base + (key & 0x7FFFFFFF) + 2
                    key = d[start:start + 2 * n].decode("utf-16-le")
                yield key, target

        out = {}
        for rtype, t in entries(0):
            for name, n in entries(t & 0x7FFFFFFF):
                for _, leaf in entries(n & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from("<II", d, base + leaf)
                    start = self.at(data_rva)
                    out[(rtype, name)] = d[start:start + data_size]
                    break
        return out


def shown(text):
    return (text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
            .replace("\t", "\\t").replace('"', '\\"'))


def shown_name(name):
    return str(name) if isinstance(name, int) else name.upper()


class Reader:
    def __init__(self, data):
        self.d, self.p = data, 0

    def word(self):
        v = struct.unpack_from("<H", self.d, self.p)[0]
        self.p += 2
        return v

    def dword(self):
        v = struct.unpack_from("<I", self.d, self.p)[0]
        self.p += 4
        return v

    def short(self):
        v = struct.unpack_from("<h", self.d, self.p)[0]
        self.p += 2
        return v

    def sz(self):
        end = self.p
        while self.d[end:end + 2] != b"\0\0":
            end += 2
        s = self.d[self.p:end].decode("utf-16-le")
        self.p = end + 2
        return s

    def sz_or_ord(self):
        if self.d[self.p:self.p + 2] == b"\xff\xff":
            self.p += 2
            return self.word()
        return self.sz()

    def align(self, n):
        self.p = (self.p + n - 1) // n * n


CLASS_ATOMS = {0x80: "BUTTON", 0x81: "EDIT", 0x82: "STATIC", 0x83: "LISTBOX", 0x84: "SCROLLBAR", 0x85: "COMBOBOX"}
DS_SETFONT = 0x40


def dump_dialog(name, data):
    r = Reader(data)
    style, exstyle, count = r.dword(), r.dword(), r.word()
    x, y, cx, cy = r.short(), r.short(), r.short(), r.short()
    r.sz_or_ord()  # menu
    r.sz_or_ord()  # class
    caption = r.sz()
    point, face = 0, ""
    if style & DS_SETFONT:
        point, face = r.word(), r.sz()
    lines = ['dialog %s style=%08X exstyle=%08X at=%d,%d,%d,%d caption="%s" font=%u,"%s" controls=%u'
             % (shown_name(name), style, exstyle, x, y, cx, cy, shown(caption), point, shown(face), count)]
    for _ in range(count):
        r.align(4)
        cstyle, cexstyle = r.dword(), r.dword()
        x, y, cx, cy = r.short(), r.short(), r.short(), r.short()
        cid = r.word()
        cls = r.sz_or_ord()
        cls = CLASS_ATOMS.get(cls, "#%d" % cls) if isinstance(cls, int) else cls.upper()
        text = r.sz_or_ord()
        text = "#%d" % text if isinstance(text, int) else text
        extra = r.word()
        r.p += extra
        lines.append('  control %s id=%u style=%08X exstyle=%08X at=%d,%d,%d,%d text="%s"'
                     % (cls, cid, cstyle, cexstyle, x, y, cx, cy, shown(text)))
    return lines


def dump_icon(name, group, images):
    r = Reader(group)
    r.word()
    r.word()
    count = r.word()
    lines = ["icon %s images=%u" % (shown_name(name), count)]
    for _ in range(count):
        w, h, colours, _, planes, bits, size, nid = struct.unpack_from("<BBBBHHIH", group, r.p)
        r.p += 14
        im = images.get(nid)
        if im is None:
            lines.append("  image %d missing" % nid)
            continue
        hsize, bw, bh, _, bbits = struct.unpack_from("<IiiHH", im, 0)
        ncol = 1 << bbits
        pal = [struct.unpack_from("<BBBB", im, hsize + 4 * i) for i in range(ncol)]
        palette = ",".join("%02X%02X%02X" % (p[2], p[1], p[0]) for p in pal)
        lines.append("  image %ux%u bits=%u palette=%s" % (w, h, bbits, palette))
        xor_row = (bw * bbits + 31) // 32 * 4
        and_row = (bw + 31) // 32 * 4
        xs = hsize + 4 * ncol
        ands = xs + xor_row * (bh // 2)
        for y in range(bh // 2):
            line = bh // 2 - 1 - y
            row = ""
            for x in range(bw):
                if im[ands + line * and_row + x // 8] & (0x80 >> (x % 8)):
                    row += "."
                else:
                    bit = x * bbits
                    v = (im[xs + line * xor_row + bit // 8] >> (8 - bbits - bit % 8)) & (ncol - 1)
                    row += "%X" % v
            lines.append("    " + row)
    return lines


def dump_resources(res):
    lines = []
    for (rtype, name), data in res.items():
        if rtype == 5:
            lines += dump_dialog(name, data)
    strings = []
    for (rtype, name), data in res.items():
        if rtype == 6:
            r = Reader(data)
            for i in range(16):
                n = r.word()
                text = data[r.p:r.p + 2 * n].decode("utf-16-le")
                r.p += 2 * n
                if n:
                    strings.append(((name - 1) * 16 + i, text))
    lines += ['string %u "%s"' % (i, shown(t)) for i, t in sorted(strings)]
    icons = {name: data for (rtype, name), data in res.items() if rtype == 3}
    for (rtype, name), data in res.items():
        if rtype == 14:
            lines += dump_icon(name, data, icons)
    return lines


def sort_key(block):
    return block[0]


def blocks(lines):
    """The dump as blocks (a top line and its indented lines), in a stable order: the resource
    section orders entries by name, the script by its own order."""
    out = []
    for line in lines:
        if line.startswith(" ") and out:
            out[-1].append(line)
        else:
            out.append([line])
    kinds = {"dialog": 0, "string": 1, "icon": 2}
    return sorted(out, key=lambda b: (kinds.get(b[0].split()[0], 3), b[0]))


def check_resources(build, exe):
    tool = os.path.join(build, "lyncfg", "lyncfg_rc", "make_rc")
    host = subprocess.run([tool, "dump"], check=True, capture_output=True, text=True).stdout.splitlines()
    device = dump_resources(Pe(exe).resources())
    want, got = blocks(host), blocks(device)
    if want == got:
        return
    for w in want:
        if w not in got:
            fail("lyncfg.exe: the host's resource is not in the resource section as it is: " + w[0])
            match = [g for g in got if g[0].split()[:2] == w[0].split()[:2]]
            for g in match:
                for a, b in zip(w, g):
                    if a != b:
                        fail("  host:   " + a.strip())
                        fail("  device: " + b.strip())
                        break
    for g in got:
        if g not in want:
            fail("lyncfg.exe: the resource section holds what the host's resources do not: " + g[0])


def main():
    build, src = sys.argv[1], sys.argv[2]
    dev = os.path.join(src, "cmake", "device")
    lists = {lib + ".dll": set(read_def(os.path.join(dev, lib + ".def"))) for lib in PLATFORM_LIBRARIES}
    lists["lynusb.dll"] = set(read_map(os.path.join(src, "lynusb", "exports.map")))

    table_path = os.path.join(src, "docs", "platform_api.md")
    table = read_table(table_path) if os.path.exists(table_path) else None
    if table is None:
        fail("docs/platform_api.md is missing")
    else:
        for lib in PLATFORM_LIBRARIES + ("lynusb",):
            listed = lists[lib + ".dll"]
            tabled = {n for (l, n) in table if l == lib + ".dll"}
            what = "%s.def" % lib if lib in PLATFORM_LIBRARIES else "lynusb/exports.map"
            for n in sorted(tabled - listed):
                fail("docs/platform_api.md gives %s to %s.dll, which %s does not list" % (n, lib, what))
            if lib in PLATFORM_LIBRARIES:
                for n in sorted(listed - tabled):
                    fail("%s lists %s, which docs/platform_api.md does not give to %s.dll" % (what, n, lib))

    # The linker folds constructor tables into .text, so the objects are looked at: a static
    # constructor or destructor puts an entry in one of these sections.
    objects = [os.path.join(d, f) for d, _, fs in os.walk(build) for f in fs if f.endswith(".obj")]
    if not objects:
        fail("no object files under %s" % build)
    out = subprocess.run([OBJDUMP, "-h"] + sorted(objects), check=True, capture_output=True, text=True).stdout
    current = None
    for line in out.splitlines():
        m = re.match(r"^(\S+\.obj):\s+file format", line)
        if m:
            current = m.group(1)
            continue
        m = re.match(r"^\s+\d+\s+(\S+)\s", line)
        if m and re.match(r"\.(ctors|dtors|init_array|fini_array|tls|CRT)", m.group(1)):
            fail("%s has a %s section: a static constructor, destructor or thread-local data"
                 % (os.path.relpath(current, build), m.group(1)))

    used = {lib: set() for lib in lists}
    imported_rows = set()
    for module, (file, exports_map, dropped, allowed) in MODULES.items():
        path = os.path.join(build, file)
        if not os.path.exists(path):
            fail("%s was not built" % file)
            continue
        pe = Pe(path)
        if pe.machine != 0x14C or pe.magic != 0x10B:
            fail("%s is not a 32-bit x86 PE file (machine %x, magic %x)" % (file, pe.machine, pe.magic))
        for name, *_ in pe.sections:
            if name in (".ctors", ".dtors", ".CRT", ".tls") or name.startswith(".init_array"):
                fail("%s has a %s section: static constructors or thread-local data" % (file, name))
        if len(pe.dirs) > 9 and pe.dirs[9][0]:
            fail("%s has a TLS directory" % file)
        dump = objdump(path)
        for lib, names in sorted(imports_of(dump).items()):
            if lib not in allowed:
                fail("%s imports from %s: %s" % (file, lib, " ".join(sorted(names))))
                continue
            used[lib] |= names
            for n in sorted(names - lists[lib]):
                fail("%s imports %s from %s, which its list does not hold" % (file, n, lib))
        if table is not None:
            got_imports = {(lib, n) for lib, names in imports_of(dump).items() for n in names}
            want_imports = {key for key, callers in table.items() if module in callers}
            for lib, n in sorted(got_imports - want_imports):
                fail("%s imports %s from %s; docs/platform_api.md does not say it calls it" % (file, n, lib))
            imported_rows.update(got_imports & want_imports)
        want = set(read_map(os.path.join(src, exports_map))) - dropped
        got = exports_of(dump)
        for n in sorted(want - got):
            fail("%s does not export %s" % (file, n))
        for n in sorted(got - want):
            fail("%s exports %s, which its export list does not hold" % (file, n))
        if module == "lyncfg":
            check_resources(build, path)

    for lib in PLATFORM_LIBRARIES:
        for n in sorted(lists[lib + ".dll"] - used[lib + ".dll"]):
            fail("%s.def lists %s, which no module imports" % (lib, n))
    # A row may name a module that links the code calling it without needing that code (a
    # function of common/ that the module never calls is not linked in); but some module it
    # names must import it.
    if table is not None:
        for key in sorted(set(table) - imported_rows):
            fail("docs/platform_api.md says %s calls %s of %s; none of them imports it"
                 % (" ".join(sorted(table[key])), key[1], key[0]))

    if findings:
        print("device check: %d findings" % len(findings))
        return 1
    print("device check: %s match their lists and the host's resources" %
          ", ".join(m[0] for m in MODULES.values()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
